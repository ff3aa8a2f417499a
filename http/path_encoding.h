#pragma once

// How a file's path becomes the path of a URL that names it: RFC 3986, section 3.3, lets a
// path segment carry the unreserved characters, the sub-delims, ':' and '@'; '/' separates
// the segments. Every other byte, '%' included, is percent-encoded, so that a browser asks
// for exactly the name on disk: a blank, '?' or '#' would otherwise cut the path short, and
// CR or LF would end a header line.

#include <array>
#include <string>
#include <string_view>

namespace path_encoding {

constexpr std::array<bool, 256> MakePathTable() {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/")) table[static_cast<unsigned char>(c)] = true;
  return table;
}

inline constexpr std::array<bool, 256> kMayStandInPath = MakePathTable();

}  // namespace path_encoding

inline bool MayStandInPath(unsigned char byte) { return path_encoding::kMayStandInPath[byte]; }

// Appends "%XX" (uppercase hexadecimal) for the byte.
void AppendPercentByte(std::string& out, unsigned char byte);

// The path with every byte it may not carry as it is percent-encoded.
std::string PercentEncodePath(std::string_view path);
