#include "http/request.h"

#include <cctype>

namespace {
long long bodiesReserved = 0;  // the loop's thread only, as every record
}  // namespace

CRequest::CRequest() : startTime(platform::Now()) {}

CRequest::~CRequest() { bodiesReserved -= bodyReservation_; }

bool CRequest::ReserveBody(long long size, long long budget) {
  if (size <= 0) return true;
  if (bodiesReserved + size > budget) return false;
  bodiesReserved += size;
  bodyReservation_ += size;
  return true;
}

long long CRequest::BodiesReserved() { return bodiesReserved; }

int CRequest::Release() {
  int count = --refCount;
  if (count == 0) delete this;
  return count;
}

std::string CRequest::GetHeader(std::string_view name) const {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UrlDecode(std::string_view text, bool plusToSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusToSpace) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';  // "%%" is a literal percent; the second one starts no escape
      ++i;
    } else if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;  // a "%" without two hexadecimal digits stays as it is
    }
  }
  return out;
}
