#include "http/escape.h"

#include <cstddef>
#include <cstdint>

namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence of two or more bytes at text[at], with its code
// point, or 0 when the bytes there are no such sequence (RFC 3629, section 4).
std::size_t SequenceAt(const std::string& text, std::size_t at, std::uint32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  std::uint32_t lowest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, lowest = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, lowest = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, lowest = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;  // a continuation byte, C0, C1 (always overlong) or F5..FF
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if (!IsContinuation(next)) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (codePoint < lowest || codePoint > 0x10FFFF) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;  // surrogates are no characters
  return length;
}

bool IsHiddenControl(std::uint32_t codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9F) || (codePoint >= 0x202A && codePoint <= 0x202E) ||
         (codePoint >= 0x2066 && codePoint <= 0x2069);
}

}  // namespace

std::string EscapeControlBytes(const std::string& text) {
  std::string out;
  AppendControlBytesEscaped(out, text);
  return out;
}

void AppendControlBytesEscaped(std::string& out, const std::string& text) {
  // Most texts are plain printable ASCII: they are copied whole.
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 32 || byte >= 127) break;
    ++at;
  }
  out.append(text, 0, at);
  if (at == text.size()) return;
  out.reserve(out.size() + text.size() - at + 8);
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte < 32 || byte == 127)
        AppendEscaped(out, byte);
      else
        out += text[at];
      ++at;
      continue;
    }
    std::uint32_t codePoint = 0;
    const std::size_t length = SequenceAt(text, at, codePoint);
    if (length == 0) {
      // Only this byte is escaped; what follows it is looked at afresh, so that one bad byte
      // costs no valid character after it.
      AppendEscaped(out, byte);
      ++at;
      continue;
    }
    for (std::size_t i = 0; i < length; ++i) {
      const auto part = static_cast<unsigned char>(text[at + i]);
      if (IsHiddenControl(codePoint))
        AppendEscaped(out, part);
      else
        out += text[at + i];
    }
    at += length;
  }
}
