#pragma once

// The answer as it is composed before sending starts (RFC 1945, section 6): the status line
// with the standard headers, header lines, and what follows them, in the one send buffer it
// owns. Sending takes bytes off its front; a file's content is read straight into its room.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

class ResponseBuilder {
 public:
  ResponseBuilder() = default;
  ~ResponseBuilder() { Clear(); }
  ResponseBuilder(const ResponseBuilder&) = delete;
  ResponseBuilder& operator=(const ResponseBuilder&) = delete;

  // Appends the text; the buffer grows in steps of 1 KiB at least.
  void Append(std::string_view text);
  // "HTTP/1.0 " and the text, then the "Server" and "Date" headers every answer carries.
  void WriteStatusLine(std::string_view statusText);
  void AddHeader(std::string_view name, std::string_view value);
  void AddNumberHeader(std::string_view name, long long number);
  // Once the header block is closed by its blank line and before sending starts: for each name,
  // the value of the first header of that name, matched without regard to case, without its
  // surrounding blanks, or nothing when there is none; all of them in one pass over the block.
  void HeaderValues(std::span<const std::string_view> names,
                    std::span<std::optional<std::string_view>> values) const;
  // Adds a header line at the end of the closed header block, before its blank line.
  void InsertHeader(std::string_view name, std::string_view value);
  // Before sending starts: the bytes of the body held behind the closed header block (a page
  // with the live reload script put in); 0 when the block is not closed.
  long long HeldBody() const;

  // The bytes still to be sent.
  const char* data() const { return buffer_.get() + start_; }
  int pending() const { return pending_; }
  // Takes the first `count` pending bytes off, once the socket has taken them.
  void Consume(int count);
  // Room for at least `count` bytes behind the pending ones, for content read straight in;
  // Commit then counts what was put there.
  char* Room(std::size_t count);
  void Commit(std::size_t count) { pending_ += static_cast<int>(count); }
  // Forgets everything composed so far, and gives the buffer's memory back. The thread keeps
  // one buffer of a small answer for the next builder that needs one: every connection
  // composes an answer, and most answers are small.
  void Clear();

 private:
  // Makes the buffer hold at least `count` bytes behind the pending ones, moving those to the
  // front first when sending has taken bytes off it; it grows by `step` at least. The pending
  // bytes' end.
  char* Reserve(std::size_t count, std::size_t step);

  std::unique_ptr<char[]> buffer_;  // not initialised: only the pending bytes are ever read
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // sent bytes before the pending ones, dropped when room is needed
  int pending_ = 0;
};
