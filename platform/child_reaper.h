#pragma once

// The process groups of programs whose run is over: a program that ended (what it left
// running in its group, a "sleep 600 &" say, is stopped with it), or one whose client went
// away, whose time was up or whose output went past its limit. Each group gets SIGTERM when it
// is adopted and SIGKILL kStopGrace later if any of it is still there; the program itself is
// watched on one event loop through its pidfd and reaped as soon as it ends, and the group is
// looked at again every 100 ms until it is empty, so that no zombie is left behind, nothing it
// started outlives its reader, and a group counts among the programs running exactly as long
// as something of it runs. No SIGCHLD handler and no thread is needed for it. The desktop's
// detached programs (a browser, the editor) are no children of the server and never come here.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>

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

  // Groups adopted that are not empty yet.
  int Count() const { return static_cast<int>(orphans_.size()); }
  // When set, also counts them, together with whatever else counts in it (the programs of
  // every loop's engine); read from any thread.
  std::atomic<int>* counter = nullptr;

  // At shutdown: every group still there has had its SIGTERM; it is given at most kExitGrace
  // to end, then gets SIGKILL, and every program is reaped before this returns.
  void CloseAll();

 private:
  class Orphan;
  static constexpr std::chrono::milliseconds kLookAgain{100};
  void Forget(Orphan* orphan);
  // The orphan's program is reaped but its group is not empty: it is looked at every
  // kLookAgain, with all the others in that state, until it is.
  void LookAgain(Orphan* orphan);
  void LookAtGroups();
  EventLoop& loop_;
  std::map<Orphan*, std::unique_ptr<Orphan>> orphans_;
  std::set<Orphan*> looking_;
  std::uint64_t lookTimer_ = 0;
};

}  // namespace platform
