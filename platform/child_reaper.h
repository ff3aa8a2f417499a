#pragma once

// Programs whose run ended early: their client went away, their time was up, or their output
// went past its limit. Each one's process group gets SIGTERM when it is adopted and SIGKILL
// kStopGrace later if any of it is still there; the program itself is watched on one event
// loop through its pidfd and reaped as soon as it ends, so that no zombie is left behind and
// nothing it started outlives its reader. No SIGCHLD handler and no thread is needed for it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "platform/unique_fd.h"

namespace platform {

class EventLoop;

class ChildReaper {
 public:
  // How long a stopped group has to end after SIGTERM before it gets SIGKILL.
  static constexpr std::chrono::seconds kStopGrace{5};
  // How long the exit waits for the groups it stops before it kills them.
  static constexpr std::chrono::seconds kExitGrace{2};

  explicit ChildReaper(EventLoop& loop);
  ~ChildReaper();  // as CloseAll
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Takes over the pidfd of a child that leads its own process group (StartProcess) and
  // stops the group. On the loop's thread.
  void Adopt(pid_t pid, UniqueFd pidfd);

  // Children adopted whose group is not gone yet.
  int Count() const { return static_cast<int>(orphans_.size()); }
  // When set, also counts them, together with whatever else counts in it (the programs of
  // every loop's engine); read from any thread.
  std::atomic<int>* counter = nullptr;

  // At shutdown: every group still there has had its SIGTERM; it is given at most kExitGrace
  // to end, then gets SIGKILL, and every program is reaped before this returns.
  void CloseAll();

 private:
  class Orphan;
  void Forget(Orphan* orphan);
  EventLoop& loop_;
  std::map<Orphan*, std::unique_ptr<Orphan>> orphans_;
};

}  // namespace platform
