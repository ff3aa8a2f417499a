#pragma once

// Programs left running after their run was cancelled. Each one is watched on the event loop
// through its pidfd and reaped as soon as it ends, so that no zombie is left behind; no
// SIGCHLD handler and no thread is needed for it.

#include <sys/types.h>

namespace platform {

class ChildReaper {
 public:
  // Takes over the pidfd of a running child. On the loop's thread.
  static void Adopt(pid_t pid, int pidfd);

  // Children adopted and not reaped yet.
  static int Count();

  // At shutdown: stops watching. The programs run on; once the server has exited the system
  // reaps them.
  static void CloseAll();
};

}  // namespace platform
