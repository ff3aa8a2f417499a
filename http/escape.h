#pragma once

#include <string>

// Makes text taken from a request or a file name safe to print on one line of a terminal, a
// log or a header: it can neither end or split the line nor reach a terminal as an escape
// sequence, nor turn the text around on screen. Written as "%XX" (uppercase hexadecimal), one
// per byte, are:
// - bytes below 32 and 127;
// - every byte that is not part of a valid UTF-8 sequence (a stray continuation byte, a
//   truncated sequence, an overlong form, a surrogate, a code point above U+10FFFF);
// - the C1 controls U+0080..U+009F and the bidirectional controls U+202A..U+202E and
//   U+2066..U+2069, although valid UTF-8, since terminals and text views obey them.
// Every other byte stays as it is, "%" included, so that "Ä" or "€" reads as itself.
std::string EscapeControlBytes(const std::string& text);
// The same, appended to `out`: a line put together from several texts needs no copy of each.
void AppendControlBytesEscaped(std::string& out, const std::string& text);
