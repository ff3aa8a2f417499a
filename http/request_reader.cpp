#include "http/request_reader.h"

#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "http/request.h"
#include "platform/ascii.h"

namespace {

std::string_view StripLeading(std::string_view text) {
  while (!text.empty() && platform::IsSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view StripTrailing(std::string_view text) {
  while (!text.empty() && platform::IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A line that lies whole in the bytes from the position on, with no CR but one just before its
// line feed: a view of it, without the copy that ExtractLine makes, and the position moved
// past it. False, and nothing moved, for any other line.
bool WholeLine(const char* bytes, std::size_t count, std::size_t& position,
               std::string_view& line) {
  const char* const begin = bytes + position;
  const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', count - position));
  if (!feed) return false;
  const char* end = feed;
  if (end > begin && end[-1] == '\r') --end;
  if (std::memchr(begin, '\r', static_cast<std::size_t>(end - begin))) return false;
  line = std::string_view(begin, static_cast<std::size_t>(end - begin));
  position = static_cast<std::size_t>(feed + 1 - bytes);
  return true;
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
  // The line is taken in pieces between its CR bytes (mostly one, before the line feed)
  // rather than a byte at a time: every request's head passes through here.
  const char* const begin = bytes + position;
  const std::size_t length = count - position;
  const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', length));
  const char* const stop = feed ? feed : begin + length;
  for (const char* at = begin; at < stop;) {
    const auto* cr = static_cast<const char*>(std::memchr(at, '\r', stop - at));
    const char* const pieceEnd = cr ? cr : stop;
    line.append(at, pieceEnd);
    at = cr ? cr + 1 : stop;
  }
  position = static_cast<std::size_t>((feed ? feed + 1 : stop) - bytes);
  return feed != nullptr;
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
      // A line that came whole in this receive is read where it lies; one that began in an
      // earlier receive, or holds stray CR bytes, is put together in lineBuffer.
      std::string_view line;
      bool done = lineBuffer.empty() && WholeLine(bytes, count, position, line);
      if (!done) {
        done = ExtractLine(lineBuffer, bytes, count, position);
        line = lineBuffer;
      }
      headBytes_ += position - start;
      // The head's bound is checked at the end of a line only, so that a line cut by the end
      // of a receive is judged as it would be whole: which bound a long last line passes
      // first must not depend on where the client's bytes were split.
      if (line.size() > limits_.maxLine)
        limit_ = LimitExceeded::kLine;
      else if (done && headBytes_ > limits_.maxHead)
        limit_ = LimitExceeded::kHead;
      if (limit_ != LimitExceeded::kNone) {
        unread_ = count - position;
        return;
      }
      if (!done) break;
      // A blank line ends the header block whatever came before it, in state 0 as in 1.
      if (line.empty()) {
        parseState = kParseBody;
        break;
      }
      ProcessLine(request, line);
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

void RequestReader::ProcessLine(CRequest& request) { ProcessLine(request, lineBuffer); }

void RequestReader::ProcessLine(CRequest& request, std::string_view line) {
  if (parseState == kParseRequestLine) {
    // RFC 1945, 5.1: Request-Line = Method SP Request-URI SP HTTP-Version. The words are
    // cut at single blanks; a line without one is no request line.
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      request.method.assign(line.substr(0, space));
      const std::string_view rest = StripLeading(line.substr(space + 1));
      std::size_t second = rest.find(' ');
      std::string_view url;
      if (second == std::string_view::npos) {
        url = StripTrailing(rest);
      } else {
        url = rest.substr(0, second);
        request.version.assign(StripLeading(rest.substr(second + 1)));
      }
      std::size_t query = url.find('?');
      if (query != std::string_view::npos) {
        request.queryString.assign(url.substr(query + 1));
        url = url.substr(0, query);
        request.runKind = kRunQuery;
      }
      // Decoded after the split: an escaped "%3F" in the path starts no query.
      request.url = UrlDecode(url, false);
    }
  } else {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Of repeated headers the last one wins.
      std::string name = platform::LowerAscii(line.substr(0, colon));
      if (name == "range") ++request.rangeLines;
      request.headers.insert_or_assign(std::move(name), StripLeading(line.substr(colon + 1)));
    }
  }
  lineBuffer.clear();
  parseState = kParseHeaders;
}

bool RequestReader::ReadContentLength(CRequest& request) {
  const std::string* value = request.FindHeader("content-length");
  if (!value || value->empty()) return false;
  request.contentLength = LeadingNumber(*value);
  return true;
}

void RequestReader::AppendBody(CRequest& request, const char* bytes, std::size_t count,
                               std::size_t position) {
  if (position < count) {
    // Cannot wrap: the body never grows past contentLength. With length 10 and 7 bytes held, 5
    // arriving bytes give 3 taken and 2 unread.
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
