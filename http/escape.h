#pragma once

#include <string>

// Writes bytes below 32 and 127 as "%XX" (uppercase hexadecimal) and leaves every other byte
// as it is, so that text taken from a request or a file name cannot end or split a header or
// log line, nor reach a terminal as an escape sequence.
std::string EscapeControlBytes(const std::string& text);
