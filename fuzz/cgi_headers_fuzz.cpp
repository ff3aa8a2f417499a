// The relay of a CGI program's header block: whatever the program wrote, the answer starts
// with one status line of printable characters, its header block ends with the one blank
// line, and no header line carries a bare CR or LF.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/engine.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "platform/event_loop.h"

namespace {

struct Context : ServerContext {
  void AddRequest(CRequest*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("cgi-output", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  static platform::EventLoop loop;
  static BodyBudget bodies;
  static Engine engine(loop, bodies);
  Context context;
  auto* connection = new CRequestSocket(&context, engine);
  bool body = connection->RelayProgramOutput(platform::UniqueFd(fd));
  std::string out(connection->answer().data(), connection->answer().pending());
  if (out.compare(0, 9, "HTTP/1.0 ") != 0) std::abort();
  // The status line holds printable ASCII only, whatever the program's "Status" said.
  for (std::size_t i = 0; i < out.find("\r\n"); ++i)
    if (out[i] < 0x20 || out[i] > 0x7E) std::abort();
  // The header block, and after it the body when the output was small enough to be read
  // whole with it: then the answer ends as the output does.
  std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  const std::size_t held = out.size() - (end + 4);
  if (held > 0 &&
      (!body || held > size ||
       out.compare(end + 4, held, reinterpret_cast<const char*>(data) + size - held, held) != 0))
    std::abort();
  for (std::size_t i = 0; i < end; ++i) {
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) std::abort();
    if (out[i] == '\r' && out[i + 1] != '\n') std::abort();
  }
  if (body && !connection->bodyFromFile()) std::abort();
  connection->Release();
  return 0;
}
