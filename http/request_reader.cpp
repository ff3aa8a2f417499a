#include "http/request_reader.h"

#include <climits>
#include <utility>

#include "http/request.h"
#include "platform/ascii.h"

namespace {

std::string StripLeading(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && platform::IsSpace(text[i])) ++i;
  return text.substr(i);
}

std::string StripTrailing(std::string text) {
  while (!text.empty() && platform::IsSpace(text.back())) text.pop_back();
  return text;
}

}  // namespace

long long LeadingNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && platform::IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value > (LLONG_MAX - digit) / 10) {
      value = LLONG_MAX;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

bool RequestReader::ExtractLine(std::string& line, const char* bytes, std::size_t count,
                                std::size_t& position) {
  while (position < count) {
    char c = bytes[position++];
    if (c == '\n') return true;
    if (c != '\r') line += c;
  }
  return false;
}

void RequestReader::Feed(CRequest& request, const char* bytes, std::size_t count) {
  unread_ = 0;
  if (limit_ != LimitExceeded::kNone || parseState == kParseComplete) {
    unread_ = count;
    return;
  }
  std::size_t position = 0;
  if (parseState == kParseRequestLine || parseState == kParseHeaders) {
    for (;;) {
      std::size_t start = position;
      bool done = ExtractLine(lineBuffer, bytes, count, position);
      headBytes_ += position - start;
      // The head's bound is checked at the end of a line only, so that a line cut by the end
      // of a receive is judged as it would be whole: which bound a long last line passes
      // first must not depend on where the client's bytes were split.
      if (lineBuffer.size() > limits_.maxLine)
        limit_ = LimitExceeded::kLine;
      else if (done && headBytes_ > limits_.maxHead)
        limit_ = LimitExceeded::kHead;
      if (limit_ != LimitExceeded::kNone) {
        unread_ = count - position;
        return;
      }
      if (!done) break;
      // A blank line ends the header block whatever came before it, in state 0 as in 1.
      if (lineBuffer.empty()) {
        parseState = kParseBody;
        break;
      }
      ProcessLine(request);
    }
    if (parseState == kParseBody) {
      if (!ReadContentLength(request)) {
        parseState = kParseComplete;
      } else if (request.contentLength > limits_.maxBody) {
        // Refused at the blank line, before any of the body is read.
        limit_ = LimitExceeded::kBody;
      } else {
        AppendBody(request, bytes, count, position);
        return;
      }
    }
    unread_ = count - position;
    return;
  }
  AppendBody(request, bytes, count, 0);
}

long long RequestReader::BodyLeft(const CRequest& request) const {
  if (parseState != kParseBody || request.contentLength <= 0) return 0;
  return request.contentLength - static_cast<long long>(request.body.size());
}

void RequestReader::ProcessLine(CRequest& request) {
  if (parseState == kParseRequestLine) {
    // RFC 1945, 5.1: Request-Line = Method SP Request-URI SP HTTP-Version. The words are
    // cut at single blanks; a line without one is no request line.
    std::size_t space = lineBuffer.find(' ');
    if (space != std::string::npos) {
      request.method = lineBuffer.substr(0, space);
      std::string rest = StripLeading(lineBuffer.substr(space + 1));
      std::size_t second = rest.find(' ');
      if (second == std::string::npos) {
        request.url = StripTrailing(rest);
      } else {
        request.url = rest.substr(0, second);
        request.version = StripLeading(rest.substr(second + 1));
      }
      std::size_t query = request.url.find('?');
      if (query != std::string::npos) {
        request.queryString = request.url.substr(query + 1);
        request.url.erase(query);
        request.runKind = kRunQuery;
      }
      // Decoded after the split: an escaped "%3F" in the path starts no query.
      request.url = UrlDecode(request.url, false);
    }
  } else {
    std::size_t colon = lineBuffer.find(':');
    if (colon != std::string::npos) {
      // Of repeated headers the last one wins.
      std::string name = platform::LowerAscii(std::string_view(lineBuffer).substr(0, colon));
      if (name == "range") ++request.rangeLines;
      request.headers[std::move(name)] = StripLeading(lineBuffer.substr(colon + 1));
    }
  }
  lineBuffer.clear();
  parseState = kParseHeaders;
}

bool RequestReader::ReadContentLength(CRequest& request) {
  std::string value = request.GetHeader("Content-Length");
  if (value.empty()) return false;
  request.contentLength = LeadingNumber(value);
  return true;
}

void RequestReader::AppendBody(CRequest& request, const char* bytes, std::size_t count,
                               std::size_t position) {
  if (position < count) {
    std::size_t wanted = request.contentLength > 0
                             ? static_cast<std::size_t>(request.contentLength) - request.body.size()
                             : 0;
    std::size_t take = std::min(wanted, count - position);
    request.body.append(bytes + position, take);
    if (bodies_) request.HoldBody(static_cast<long long>(take), *bodies_);
    unread_ = count - position - take;
  }
  if (request.contentLength <= 0 ||
      request.body.size() >= static_cast<std::size_t>(request.contentLength))
    parseState = kParseComplete;
}
