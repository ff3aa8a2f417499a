#pragma once

// The environment of a CGI program (RFC 3875, section 4.1): NAME=value entries kept in one
// sorted list, and the block handed to the program, which is its whole environment.

#include <string>
#include <string_view>
#include <vector>

class CCgiEnvironment {
 public:
  // Adds "name=value" to the list, which is kept in ascending order: the entry goes before
  // the first entry that compares greater, and after any it equals. The comparison is over the
  // whole entry text with the ASCII letters folded to lower case, bytes compared unsigned.
  // An entry that holds a NUL byte is not added: in the block it would read as two entries.
  void Add(std::string_view name, std::string_view value);

  // The entries in list order, each followed by a NUL byte, then one more NUL byte; the block
  // is blockSize() bytes long, which leaves one spare NUL byte at its end.
  std::vector<char> BuildBlock() const;

  const std::vector<std::string>& entries() const;
  int blockSize() const { return blockSize_; }

 private:
  // The order is made when the list is read: one stable sort gives the same list as sorted
  // insertion, without a walk through the list for every entry a request brings.
  mutable std::vector<std::string> entries_;
  mutable bool sorted_ = true;
  int blockSize_ = 2;
};

// Turns a request header name into its CGI variable name (RFC 3875, section 4.1.18): upper
// case, every "-" made "_", and "HTTP_" in front. "user-agent" becomes "HTTP_USER_AGENT".
void MakeCgiHeaderName(std::string& name);

// True when the text is an HTTP token (RFC 7230, section 3.2.6): one or more of the letters,
// digits and "!#$%&'*+-.^_`|~". A header whose name is no token is not handed to a program.
bool IsHttpToken(std::string_view text);
