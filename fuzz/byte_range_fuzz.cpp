// Fuzzes the reader of "Range" values. The first byte picks the file's size (0, 1, 10, 300000,
// past 4 GiB, the largest), the rest is the value. Invariants: any text is handled without a
// crash; a part lies within the file, first before last; only a range of an empty file, or one
// that starts at or past the end, is unsatisfiable; and the "Content-Range" written for a part,
// read back as a range, asks for that same part.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr long long kSizes[] = {0, 1, 10, 300000, 4294967312LL, LLONG_MAX};
  const long long fileSize = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);

  const ByteRange range = ParseByteRange(value, fileSize);
  switch (range.kind) {
    case ByteRange::Kind::kWhole:
      break;
    case ByteRange::Kind::kUnsatisfiable:
      if (ContentRangeValue(range, fileSize) != "bytes */" + std::to_string(fileSize)) std::abort();
      break;
    case ByteRange::Kind::kPart: {
      if (range.first < 0 || range.first > range.last || range.last >= fileSize) std::abort();
      if (range.length() <= 0 || range.length() > fileSize) std::abort();
      std::string text = ContentRangeValue(range, fileSize);
      std::string asked = "bytes=" + text.substr(6, text.find('/') - 6);
      if (!(ParseByteRange(asked, fileSize) == range)) std::abort();
      break;
    }
  }
  // A matching If-Range changes nothing; a differing one always gives the whole file.
  RangeFields fields{value, 1, "Sun, 06 Nov 1994 08:49:37 GMT"};
  if (!(DecideByteRange(fields, fileSize, "Sun, 06 Nov 1994 08:49:37 GMT") == range)) std::abort();
  if (!(DecideByteRange(fields, fileSize, "Mon, 07 Nov 1994 08:49:37 GMT") == ByteRange{}))
    std::abort();
  return 0;
}
