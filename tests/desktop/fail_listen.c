// Preloaded into the program (LD_PRELOAD) to make every listen() fail as a socket does that
// lost its port between the bind and the listen: the start-up check of the port binds alone
// and passes, and the document's listener then cannot listen.

#include <errno.h>
#include <sys/socket.h>

int listen(int fd, int backlog) {
  (void)fd;
  (void)backlog;
  errno = EADDRINUSE;
  return -1;
}
