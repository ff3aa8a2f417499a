#include "http/response_builder.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <utility>

#include "http/http_date.h"
#include "platform/ascii.h"
#include "resources/strings.h"

namespace {

// The buffer of a small answer is kept by its thread for the next one: without it every
// connection would allocate one, and give it back once its answer is out.
constexpr std::size_t kKeptBuffer = 64 * 1024;

struct KeptBuffer {
  char* bytes = nullptr;
  std::size_t capacity = 0;
  bool gone = false;  // the thread is ending: nothing more is kept
  ~KeptBuffer() {
    delete[] bytes;
    bytes = nullptr;
    gone = true;
  }
};

thread_local KeptBuffer kept;

void Put(char* at, std::string_view text) { std::memcpy(at, text.data(), text.size()); }

// "name: value" and its CR LF.
std::size_t HeaderLineLength(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}
char* PutHeaderLine(char* at, std::string_view name, std::string_view value) {
  for (std::string_view piece : {name, std::string_view(": "), value, std::string_view("\r\n")}) {
    Put(at, piece);
    at += piece.size();
  }
  return at;
}

// Text appended grows the buffer in whole KiB.
std::size_t StepFor(std::size_t length) { return (length / 1024 + 1) * 1024; }

}  // namespace

char* ResponseBuilder::Reserve(std::size_t count, std::size_t step) {
  const std::size_t pending = static_cast<std::size_t>(pending_);
  if (start_ + pending + count > capacity_) {
    if (!buffer_ && kept.bytes) {
      buffer_.reset(std::exchange(kept.bytes, nullptr));
      capacity_ = std::exchange(kept.capacity, 0);
    }
    if (start_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + start_, pending);
      start_ = 0;
    }
    if (pending + count > capacity_) {
      const std::size_t capacity = pending + step;
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (pending > 0) std::memcpy(grown.get(), buffer_.get(), pending);
      buffer_ = std::move(grown);
      capacity_ = capacity;
    }
  }
  return buffer_.get() + start_ + pending;
}

void ResponseBuilder::Append(std::string_view text) {
  std::size_t length = text.size();
  if (length == 0) return;
  Put(Reserve(length, StepFor(length)), text);
  pending_ += static_cast<int>(length);
}

void ResponseBuilder::WriteStatusLine(std::string_view statusText) {
  // The status line and the two headers of every answer are written in one step.
  const char* found = resources::FindString(resources::kServerToken);
  const std::string_view token = found ? found : "";
  const std::string_view date = HttpDateNow();
  constexpr std::string_view kStart = "HTTP/1.0 ", kEnd = "\r\n";
  std::size_t length =
      kStart.size() + statusText.size() + kEnd.size() + HeaderLineLength("Date", date);
  if (!token.empty()) length += HeaderLineLength("Server", token);
  char* at = Reserve(length, StepFor(length));
  for (std::string_view piece : {kStart, statusText, kEnd}) {
    Put(at, piece);
    at += piece.size();
  }
  if (!token.empty()) at = PutHeaderLine(at, "Server", token);
  PutHeaderLine(at, "Date", date);
  pending_ += static_cast<int>(length);
}

void ResponseBuilder::AddHeader(std::string_view name, std::string_view value) {
  const std::size_t length = HeaderLineLength(name, value);
  PutHeaderLine(Reserve(length, StepFor(length)), name, value);
  pending_ += static_cast<int>(length);
}

void ResponseBuilder::AddNumberHeader(std::string_view name, long long number) {
  char digits[24];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), number);
  AddHeader(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

namespace {

constexpr std::string_view kBlockEnd = "\r\n\r\n";

}  // namespace

void ResponseBuilder::HeaderValues(std::span<const std::string_view> names,
                                   std::span<std::optional<std::string_view>> values) const {
  for (auto& value : values) value.reset();
  const std::string_view pending(data(), static_cast<std::size_t>(pending_));
  const std::size_t end = pending.find(kBlockEnd);
  if (end == std::string_view::npos) return;
  // The status line comes first; each header line after it ends with CR LF.
  std::size_t at = pending.find("\r\n");
  while (at < end) {
    at += 2;
    const std::size_t lineEnd = pending.find("\r\n", at);
    const std::string_view line = pending.substr(at, lineEnd - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (!values[i] && platform::SameIgnoringCase(name, names[i]))
          values[i] = platform::TrimBlanks(line.substr(colon + 1));
    }
    at = lineEnd;
  }
}

void ResponseBuilder::InsertHeader(std::string_view name, std::string_view value) {
  const std::size_t end =
      std::string_view(data(), static_cast<std::size_t>(pending_)).find(kBlockEnd);
  if (end == std::string_view::npos) return;
  const std::size_t length = HeaderLineLength(name, value);
  Reserve(length, length);
  // What follows the last header line (its blank line and a body held behind it) moves back
  // to make room for the new line.
  char* at = buffer_.get() + start_ + end + 2;
  std::memmove(at + length, at, static_cast<std::size_t>(pending_) - end - 2);
  PutHeaderLine(at, name, value);
  pending_ += static_cast<int>(length);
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

char* ResponseBuilder::Room(std::size_t count) { return Reserve(count, count); }

void ResponseBuilder::Clear() {
  if (buffer_ && capacity_ <= kKeptBuffer && capacity_ > kept.capacity && !kept.gone) {
    delete[] kept.bytes;
    kept.bytes = buffer_.release();
    kept.capacity = capacity_;
  }
  buffer_.reset();
  capacity_ = 0;
  start_ = 0;
  pending_ = 0;
}
