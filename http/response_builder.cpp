#include "http/response_builder.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "http/http_date.h"
#include "platform/ascii.h"
#include "resources/strings.h"

void ResponseBuilder::Reserve(std::size_t count, std::size_t step) {
  const std::size_t pending = static_cast<std::size_t>(pending_);
  if (start_ + pending + count <= buffer_.size()) return;
  if (start_ > 0) {
    std::copy(buffer_.begin() + start_, buffer_.begin() + start_ + pending, buffer_.begin());
    start_ = 0;
  }
  if (pending + count > buffer_.size()) buffer_.resize(pending + step);
}

void ResponseBuilder::Append(std::string_view text) {
  std::size_t length = text.size();
  Reserve(length, (length / 1024 + 1) * 1024);
  std::copy(text.begin(), text.end(), buffer_.begin() + start_ + pending_);
  pending_ += static_cast<int>(length);
}

void ResponseBuilder::WriteStatusLine(std::string_view statusText) {
  Append("HTTP/1.0 ");
  Append(statusText);
  Append("\r\n");
  std::string token = resources::LoadString(resources::kServerToken);
  if (!token.empty()) AddHeader("Server", token);
  AddHeader("Date", FormatHttpDate(platform::Now()));
}

void ResponseBuilder::AddHeader(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + value.size() + 4);
  line.append(name).append(": ").append(value).append("\r\n");
  Append(line);
}

void ResponseBuilder::AddNumberHeader(std::string_view name, long long number) {
  char digits[24];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), number);
  AddHeader(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

namespace {

constexpr std::string_view kBlockEnd = "\r\n\r\n";

}  // namespace

std::optional<std::string_view> ResponseBuilder::HeaderValue(std::string_view name) const {
  const std::string_view pending(data(), static_cast<std::size_t>(pending_));
  const std::size_t end = pending.find(kBlockEnd);
  if (end == std::string_view::npos) return std::nullopt;
  // The status line comes first; each header line after it ends with CR LF.
  std::size_t at = pending.find("\r\n");
  while (at < end) {
    at += 2;
    const std::size_t lineEnd = pending.find("\r\n", at);
    const std::string_view line = pending.substr(at, lineEnd - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && platform::SameIgnoringCase(line.substr(0, colon), name))
      return platform::TrimBlanks(line.substr(colon + 1));
    at = lineEnd;
  }
  return std::nullopt;
}

void ResponseBuilder::InsertHeader(std::string_view name, std::string_view value) {
  const std::string_view pending(data(), static_cast<std::size_t>(pending_));
  const std::size_t end = pending.find(kBlockEnd);
  if (end == std::string_view::npos) return;
  std::string line;
  line.append(name).append(": ").append(value).append("\r\n");
  const auto at = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + end + 2);
  buffer_.insert(at, line.begin(), line.end());
  pending_ += static_cast<int>(line.size());
}

long long ResponseBuilder::HeldBody() const {
  const std::string_view pending(data(), static_cast<std::size_t>(pending_));
  const std::size_t end = pending.find(kBlockEnd);
  if (end == std::string_view::npos) return 0;
  return static_cast<long long>(pending.size() - end - kBlockEnd.size());
}

void ResponseBuilder::Consume(int count) {
  // Only the offset moves: the bytes behind it are moved once, when room is wanted, instead of
  // on every partial send.
  start_ += static_cast<std::size_t>(count);
  pending_ -= count;
  if (pending_ == 0) start_ = 0;
}

char* ResponseBuilder::Room(std::size_t count) {
  Reserve(count, count);
  return buffer_.data() + start_ + pending_;
}

void ResponseBuilder::Clear() {
  std::vector<char>().swap(buffer_);
  start_ = 0;
  pending_ = 0;
}
