#include "platform/drain.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "platform/event_loop.h"

namespace platform {
namespace {

constexpr std::size_t kMaxDraining = 256;
constexpr long kByteBudget = 1 << 20;
constexpr std::chrono::milliseconds kTimeLimit(2000);

}  // namespace

// One draining socket, in its drainer's list until it is done.
class Drainer::Socket : public EventHandler {
 public:
  Socket(Drainer& owner, UniqueFd fd, std::function<void()> closed)
      : owner_(owner), fd_(std::move(fd)), closed_(std::move(closed)) {}
  ~Socket() override {
    owner_.loop_.Remove(*this);
    if (timer_) owner_.loop_.CancelTimer(timer_);
    fd_.reset();
    if (closed_) closed_();
  }
  bool Start(std::list<std::unique_ptr<Socket>>::iterator self) {
    self_ = self;
    if (!owner_.loop_.Add(*this, fd_.get(), EPOLLIN | EPOLLRDHUP)) return false;
    timer_ = owner_.loop_.AddTimer(kTimeLimit, [this] {
      timer_ = 0;
      Finish();
    });
    return true;
  }
  void OnEvents(std::uint32_t events) override {
    char buffer[16384];
    for (;;) {
      ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        budget_ -= n;
        if (budget_ <= 0) return Finish();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && !(events & (EPOLLERR | EPOLLHUP))) return;
      return Finish();  // end of input, or an error
    }
  }

 private:
  // Callers must touch no member afterwards.
  void Finish() { owner_.draining_.erase(self_); }  // destroys this

  Drainer& owner_;
  UniqueFd fd_;
  std::function<void()> closed_;
  long budget_ = kByteBudget;
  EventLoop::TimerId timer_ = 0;
  std::list<std::unique_ptr<Socket>>::iterator self_;
};

Drainer::Drainer(EventLoop& loop) : loop_(loop) {}

Drainer::~Drainer() { CloseAll(); }

void Drainer::DrainAndClose(UniqueFd fd, std::function<void()> closed) {
  if (!fd.valid()) return;
  shutdown(fd.get(), SHUT_WR);
  if (draining_.size() >= kMaxDraining) {
    fd.reset();
    if (closed) closed();
    return;
  }
  draining_.push_back(std::make_unique<Socket>(*this, std::move(fd), std::move(closed)));
  auto it = std::prev(draining_.end());
  if (!(*it)->Start(it)) draining_.erase(it);
}

void Drainer::CloseAll() { draining_.clear(); }

}  // namespace platform
