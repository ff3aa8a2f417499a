#include "http/request.h"

#include "platform/ascii.h"

CRequest::CRequest() : startTime(platform::Now()) {}

CRequest::~CRequest() {
  if (budget_) budget_->Return(bodyReservation_);
}

bool CRequest::ReserveBody(long long size, BodyBudget& budget) {
  if (size <= 0) return true;
  // One record reserves in one budget only: its connection's.
  if (budget_ && budget_ != &budget) return false;
  if (!budget.Reserve(size)) return false;
  budget_ = &budget;
  bodyReservation_ += size;
  return true;
}

int CRequest::Release() {
  int count = --refCount;
  if (count == 0) delete this;
  return count;
}

std::string CRequest::GetHeader(std::string_view name) const {
  auto it = headers.find(platform::LowerAscii(name));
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
