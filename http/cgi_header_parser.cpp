#include "http/cgi_header_parser.h"

#include "http/request_reader.h"
#include "platform/ascii.h"
#include "resources/strings.h"

namespace {

std::string Trim(const std::string& text) {
  const char* white = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(white);
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of(white);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

void CgiHeaderParser::Feed(const char* bytes, std::size_t count) {
  if (state_ != State::kHeaders) return;
  std::size_t position = 0;
  while (RequestReader::ExtractLine(line_, bytes, count, position)) {
    if (line_.empty()) {
      bodyOffset_ = fed_ + position;  // the body starts right after the blank line
      state_ = State::kComplete;
      return;
    }
    TakeLine();
  }
  fed_ += count;
  if (fed_ > kMaxBlock) state_ = State::kTooLong;
}

void CgiHeaderParser::TakeLine() {
  std::size_t colon = line_.find(':');
  bool pass = true;
  if (colon != std::string::npos) {
    std::string name = Trim(line_.substr(0, colon));
    if (platform::SameIgnoringCase(name, "Status")) {
      statusText_ = Trim(line_.substr(colon + 1));
      pass = false;
    } else if (platform::SameIgnoringCase(name, "Location")) {
      statusText_ = resources::LoadString(302);
    }
  }
  if (pass) headers_.append(line_).append("\r\n");
  line_.clear();
}
