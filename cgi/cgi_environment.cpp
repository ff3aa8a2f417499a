#include "cgi/cgi_environment.h"

#include <algorithm>
#include <cstring>

#include "platform/ascii.h"

namespace {

// True when a sorts before b without regard to ASCII letter case.
bool FoldedLess(const std::string& a, const std::string& b) {
  return platform::CompareIgnoringCase(a, b) < 0;
}

}  // namespace

void CCgiEnvironment::Add(std::string_view name, std::string_view value) {
  if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos)
    return;
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  blockSize_ += static_cast<int>(entry.size()) + 1;
  if (sorted_ && !entries_.empty() && FoldedLess(entry, entries_.back())) sorted_ = false;
  entries_.push_back(std::move(entry));
}

const std::vector<std::string>& CCgiEnvironment::entries() const {
  if (!sorted_) {
    std::stable_sort(entries_.begin(), entries_.end(), FoldedLess);
    sorted_ = true;
  }
  return entries_;
}

std::vector<char> CCgiEnvironment::BuildBlock() const {
  std::vector<char> block(static_cast<std::size_t>(blockSize_), '\0');
  std::size_t at = 0;
  for (const std::string& entry : entries()) {
    std::memcpy(block.data() + at, entry.data(), entry.size());
    at += entry.size() + 1;  // the NUL is already there
  }
  return block;
}

void MakeCgiHeaderName(std::string& name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (c == '-') c = '_';
  }
  name.insert(0, "HTTP_");
}

bool IsHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && (c == '\0' || !std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  }
  return true;
}
