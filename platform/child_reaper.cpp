#include "platform/child_reaper.h"

#include <sys/epoll.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/event_loop.h"

namespace platform {

namespace {

// True when the child has been reaped now, or cannot be waited for at all.
bool Reap(pid_t pid) {
  pid_t result;
  do {
    result = waitpid(pid, nullptr, WNOHANG);
  } while (result < 0 && errno == EINTR);
  return result == pid || (result < 0 && errno == ECHILD);
}

}  // namespace

class ChildReaper::Orphan : public EventHandler {
 public:
  Orphan(ChildReaper& owner, pid_t pid, UniqueFd pidfd)
      : owner_(owner), pid_(pid), pidfd_(std::move(pidfd)) {}
  ~Orphan() override { owner_.loop_.Remove(*this); }

  bool Watch() { return owner_.loop_.Add(*this, pidfd_.get(), EPOLLIN); }

  // The pidfd becomes readable once the child has ended.
  void OnEvents(std::uint32_t) override {
    if (Reap(pid_)) owner_.orphans_.erase(this);  // destroys this object
  }

 private:
  ChildReaper& owner_;
  pid_t pid_;
  UniqueFd pidfd_;
};

ChildReaper::ChildReaper(EventLoop& loop) : loop_(loop) {}

ChildReaper::~ChildReaper() { CloseAll(); }

void ChildReaper::Adopt(pid_t pid, UniqueFd pidfd) {
  if (Reap(pid)) return;
  auto orphan = std::make_unique<Orphan>(*this, pid, std::move(pidfd));
  // Unwatched, the child stays a zombie until the server exits.
  if (!orphan->Watch()) return;
  Orphan* key = orphan.get();
  orphans_.emplace(key, std::move(orphan));
}

void ChildReaper::CloseAll() { orphans_.clear(); }

}  // namespace platform
