#pragma once

// Byte ranges of a file (RFC 9110, section 14): which part of a file a GET asks for, decided
// from the text of its "Range" and "If-Range" fields and from the file's size and date. The
// steps take text and numbers and return the decision, so that tables and fuzzers call them
// without a connection; the file response only sends what they chose.

#include <optional>
#include <string>
#include <string_view>

class CRequest;

struct ByteRange {
  enum class Kind {
    kWhole,          // no range, or one that is ignored: the whole file with 200
    kPart,           // the bytes first through last, both within the file: 206
    kUnsatisfiable,  // the range starts past the end, or the file is empty: 416
  };
  Kind kind = Kind::kWhole;
  long long first = 0;
  long long last = -1;

  long long length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

// What a "Range" field value asks of a file of `size` bytes. Only one range of the "bytes"
// unit is served; several ranges, another unit and text that is no range (a last position
// before the first, a number too large to hold) give the whole file, as a server that knew
// no ranges would send.
ByteRange ParseByteRange(std::string_view value, long long size);

// The fields of a request that choose the part of a file it gets.
struct RangeFields {
  std::optional<std::string_view> range = std::nullopt;    // the "Range" value, if any
  int rangeLines = 0;                                      // how many "Range" lines the request had
  std::optional<std::string_view> ifRange = std::nullopt;  // the "If-Range" value, if any
};

// The whole decision for a GET of a file of `size` bytes whose "Last-Modified" text is
// `lastModified` (empty when the file has none). Several "Range" lines are several ranges. An
// "If-Range" that is not exactly the file's date means the client's copy is another one, and
// it gets the whole file (RFC 9110, 13.1.5).
ByteRange DecideByteRange(const RangeFields& fields, long long size, std::string_view lastModified);

// The same decision for a request record: a method other than GET gets the whole file.
ByteRange ByteRangeOfRequest(const CRequest& request, long long size,
                             std::string_view lastModified);

// The "Content-Range" value of an answer: "bytes A-B/SIZE" for a part, "bytes */SIZE" for an
// unsatisfiable range.
std::string ContentRangeValue(const ByteRange& range, long long size);
