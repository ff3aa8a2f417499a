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

// RFC 3875, section 6.3.3: Status = status-code SP reason-phrase, a status-code of three
// digits and a reason-phrase of printable characters (section 2.2: US-ASCII, no controls).
// The reason may be left out with its blank, as "Status: 404" commonly is.
bool IsStatusValue(const std::string& value) {
  if (value.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (value[i] < '0' || value[i] > '9') return false;
  if (value.size() == 3) return true;
  if (value[3] != ' ') return false;
  for (std::size_t i = 4; i < value.size(); ++i) {
    auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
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

void CgiHeaderParser::Finish() {
  if (state_ == State::kHeaders && !line_.empty()) TakeLine();
}

void CgiHeaderParser::TakeLine() {
  std::size_t colon = line_.find(':');
  bool pass = true;
  if (colon != std::string::npos) {
    std::string name = Trim(line_.substr(0, colon));
    if (platform::SameIgnoringCase(name, "Status")) {
      statusText_ = Trim(line_.substr(colon + 1));
      statusMalformed_ = !IsStatusValue(statusText_);
      pass = false;
    } else if (platform::SameIgnoringCase(name, "Location")) {
      statusText_ = resources::LoadString(302);
      statusMalformed_ = false;
    }
  }
  if (pass) headers_.append(line_).append("\r\n");
  line_.clear();
}
