/*
 * Builds URL paths in one pass, escaping each byte the header's table rejects.
 */
#include "http/path_encoding.h"

void AppendPercentByte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // High digit first: 0xE9 splits into 14 and 9, giving "%E9".
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

std::string PercentEncodePath(std::string_view path) {
  std::string out;
  // Only a minimum: an escaped byte takes three characters.
  out.reserve(path.size());
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (MayStandInPath(byte))
      out += c;
    else
      AppendPercentByte(out, byte);
  }
  return out;
}
