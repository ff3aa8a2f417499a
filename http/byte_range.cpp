#include "http/byte_range.h"

#include <algorithm>
#include <climits>

#include "http/request.h"
#include "platform/ascii.h"

namespace {

using Kind = ByteRange::Kind;

// 1*DIGIT. False for no digits, any other byte, or a number that does not fit.
bool ReadPosition(std::string_view text, long long& out) {
  if (text.empty()) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    if (value > (LLONG_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// One range-spec (RFC 9110, 14.1.1): "A-B", "A-" or "-N". Empty when it is none of them.
std::optional<ByteRange> ReadRangeSpec(std::string_view spec, long long size) {
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view before = spec.substr(0, dash);
  std::string_view after = spec.substr(dash + 1);
  ByteRange unsatisfiable{Kind::kUnsatisfiable};
  if (before.empty()) {
    // A suffix: the last N bytes, all of them when the file is shorter.
    long long count = 0;
    if (!ReadPosition(after, count)) return std::nullopt;
    if (count == 0 || size <= 0) return unsatisfiable;
    return ByteRange{Kind::kPart, std::max(0LL, size - count), size - 1};
  }
  long long first = 0;
  long long last = LLONG_MAX;
  if (!ReadPosition(before, first)) return std::nullopt;
  if (!after.empty() && !ReadPosition(after, last)) return std::nullopt;
  if (last < first) return std::nullopt;
  if (first >= size) return unsatisfiable;
  return ByteRange{Kind::kPart, first, std::min(last, size - 1)};
}

}  // namespace

ByteRange ParseByteRange(std::string_view value, long long size) {
  // Optional white space around field values and list elements (RFC 9110, 5.6.3).
  value = platform::TrimBlanks(value);
  std::size_t equals = value.find('=');
  if (equals == std::string_view::npos ||
      !platform::SameIgnoringCase(value.substr(0, equals), "bytes"))
    return {};
  // The set is a list, whose empty elements count for nothing (RFC 9110, 5.6.1).
  std::string_view set = value.substr(equals + 1);
  std::optional<std::string_view> only;
  for (;;) {
    std::size_t comma = set.find(',');
    std::string_view element = platform::TrimBlanks(set.substr(0, comma));
    if (!element.empty()) {
      if (only) return {};  // several ranges: the whole file
      only = element;
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!only) return {};
  return ReadRangeSpec(*only, size).value_or(ByteRange{});
}

ByteRange DecideByteRange(const RangeFields& fields, long long size,
                          std::string_view lastModified) {
  if (!fields.range || fields.rangeLines > 1) return {};
  if (fields.ifRange &&
      (lastModified.empty() || platform::TrimBlanks(*fields.ifRange) != lastModified))
    return {};
  return ParseByteRange(*fields.range, size);
}

ByteRange ByteRangeOfRequest(const CRequest& request, long long size,
                             std::string_view lastModified) {
  if (!platform::SameIgnoringCase(request.method, "GET")) return {};
  RangeFields fields;
  fields.rangeLines = request.rangeLines;
  if (const std::string* range = request.FindHeader("range")) fields.range = *range;
  if (const std::string* ifRange = request.FindHeader("if-range")) fields.ifRange = *ifRange;
  return DecideByteRange(fields, size, lastModified);
}

std::string ContentRangeValue(const ByteRange& range, long long size) {
  std::string text = "bytes ";
  if (range.kind == Kind::kPart)
    text += std::to_string(range.first) + '-' + std::to_string(range.last);
  else
    text += '*';
  return text + '/' + std::to_string(size);
}
