#include "platform/drain.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <memory>

#include "platform/event_loop.h"

namespace platform {
namespace {

constexpr int kMaxDraining = 256;
constexpr long kByteBudget = 1 << 20;
constexpr std::chrono::milliseconds kTimeLimit(2000);

class Drainer;
std::list<std::unique_ptr<Drainer>> draining;

class Drainer : public EventHandler {
 public:
  explicit Drainer(int fd) : fd_(fd) {}
  ~Drainer() override {
    if (EventLoop* loop = EventLoop::Instance()) {
      loop->Remove(*this);
      if (timer_) loop->CancelTimer(timer_);
    }
    close(fd_);
  }
  bool Start(std::list<std::unique_ptr<Drainer>>::iterator self) {
    self_ = self;
    EventLoop* loop = EventLoop::Instance();
    if (!loop || !loop->Add(*this, fd_, EPOLLIN | EPOLLRDHUP)) return false;
    timer_ = loop->AddTimer(kTimeLimit, [this] {
      timer_ = 0;
      Finish();
    });
    return true;
  }
  void OnEvents(std::uint32_t events) override {
    char buffer[16384];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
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
  void Finish() { draining.erase(self_); }  // destroys this

  int fd_;
  long budget_ = kByteBudget;
  EventLoop::TimerId timer_ = 0;
  std::list<std::unique_ptr<Drainer>>::iterator self_;
};

}  // namespace

void DrainAndClose(int fd) {
  if (fd < 0) return;
  shutdown(fd, SHUT_WR);
  if (static_cast<int>(draining.size()) >= kMaxDraining) {
    close(fd);
    return;
  }
  draining.push_back(std::make_unique<Drainer>(fd));
  auto it = std::prev(draining.end());
  if (!(*it)->Start(it)) draining.erase(it);
}

int DrainingCount() { return static_cast<int>(draining.size()); }

void CloseAllDraining() { draining.clear(); }

}  // namespace platform
