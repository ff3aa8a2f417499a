#include "platform/child_reaper.h"

#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "platform/event_loop.h"

namespace platform {

namespace {

class Orphan;

// Never destroyed: an orphan must not outlive its event loop, and at exit the loop may be gone
// before the statics; CloseAll ends them in order at shutdown.
std::map<Orphan*, std::unique_ptr<Orphan>>& orphans =
    *new std::map<Orphan*, std::unique_ptr<Orphan>>;

// True when the child has been reaped now, or cannot be waited for at all.
bool Reap(pid_t pid) {
  pid_t result;
  do {
    result = waitpid(pid, nullptr, WNOHANG);
  } while (result < 0 && errno == EINTR);
  return result == pid || (result < 0 && errno == ECHILD);
}

class Orphan : public EventHandler {
 public:
  Orphan(pid_t pid, int pidfd, EventLoop* loop) : pid_(pid), pidfd_(pidfd), loop_(loop) {}
  ~Orphan() override {
    if (loop_) loop_->Remove(*this);
    close(pidfd_);
  }

  bool Watch() { return loop_ && loop_->Add(*this, pidfd_, EPOLLIN); }

  // The pidfd becomes readable once the child has ended.
  void OnEvents(std::uint32_t) override {
    if (Reap(pid_)) orphans.erase(this);  // destroys this object
  }

 private:
  pid_t pid_;
  int pidfd_;
  EventLoop* loop_;
};

}  // namespace

void ChildReaper::Adopt(pid_t pid, int pidfd) {
  if (Reap(pid)) {
    close(pidfd);
    return;
  }
  auto orphan = std::make_unique<Orphan>(pid, pidfd, EventLoop::Instance());
  // Without a loop nothing can watch the child; it stays a zombie until the server exits.
  if (!orphan->Watch()) return;
  Orphan* key = orphan.get();
  orphans.emplace(key, std::move(orphan));
}

int ChildReaper::Count() { return static_cast<int>(orphans.size()); }

void ChildReaper::CloseAll() { orphans.clear(); }

}  // namespace platform
