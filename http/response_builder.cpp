#include "http/response_builder.h"

#include <algorithm>

#include "http/http_date.h"
#include "resources/strings.h"

void ResponseBuilder::Append(std::string_view text) {
  std::size_t length = text.size();
  std::size_t needed = static_cast<std::size_t>(pending_) + length;
  if (needed > buffer_.size()) buffer_.resize(pending_ + (length / 1024 + 1) * 1024);
  std::copy(text.begin(), text.end(), buffer_.begin() + pending_);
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
  AddHeader(name, std::to_string(number));
}

void ResponseBuilder::Consume(int count) {
  buffer_.erase(buffer_.begin(), buffer_.begin() + count);
  pending_ -= count;
}

char* ResponseBuilder::Room(std::size_t count) {
  std::size_t wanted = static_cast<std::size_t>(pending_) + count;
  if (buffer_.size() < wanted) buffer_.resize(wanted);
  return buffer_.data() + pending_;
}

void ResponseBuilder::Clear() {
  buffer_.clear();
  pending_ = 0;
}
