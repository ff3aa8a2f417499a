#pragma once

// Programs left running after their run was cancelled, watched on one event loop. Each one is
// watched through its pidfd and reaped as soon as it ends, so that no zombie is left behind;
// no SIGCHLD handler and no thread is needed for it.

#include <sys/types.h>

#include <map>
#include <memory>

#include "platform/unique_fd.h"

namespace platform {

class EventLoop;

class ChildReaper {
 public:
  explicit ChildReaper(EventLoop& loop);
  ~ChildReaper();  // stops watching, as CloseAll
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Takes over the pidfd of a running child. On the loop's thread.
  void Adopt(pid_t pid, UniqueFd pidfd);

  // Children adopted and not reaped yet.
  int Count() const { return static_cast<int>(orphans_.size()); }

  // At shutdown: stops watching. The programs run on; once the server has exited the system
  // reaps them.
  void CloseAll();

 private:
  class Orphan;
  EventLoop& loop_;
  std::map<Orphan*, std::unique_ptr<Orphan>> orphans_;
};

}  // namespace platform
