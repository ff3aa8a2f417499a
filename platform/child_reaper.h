#pragma once

// Programs whose run ended early: their client went away, their time was up, or their output
// went past its limit. Each one's process group gets SIGTERM when it is adopted and SIGKILL
// kStopGrace later if any of it is still there; the program itself is watched on the event
// loop through its pidfd and reaped as soon as it ends, so that no zombie is left behind and
// nothing it started outlives its reader. No SIGCHLD handler and no thread is needed for it.

#include <sys/types.h>

#include <chrono>

namespace platform {

class ChildReaper {
 public:
  // How long a stopped group has to end after SIGTERM before it gets SIGKILL.
  static constexpr std::chrono::seconds kStopGrace{5};
  // How long the exit waits for the groups it stops before it kills them.
  static constexpr std::chrono::seconds kExitGrace{2};

  // Takes over the pidfd of a child that leads its own process group (StartProcess) and
  // stops the group. On the loop's thread.
  static void Adopt(pid_t pid, int pidfd);

  // Children adopted whose group is not gone yet.
  static int Count();

  // At shutdown: every group still there has had its SIGTERM; it is given at most kExitGrace
  // to end, then gets SIGKILL, and every program is reaped before this returns.
  static void CloseAll();
};

}  // namespace platform
