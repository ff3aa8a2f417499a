#include "platform/background_writer.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace platform {

struct BackgroundWriter::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::size_t, Job>> jobs;
  std::size_t pendingBytes = 0;
  std::size_t maxPendingBytes = 0;
  bool running = false;  // a job taken off the queue has not returned yet
  bool stopping = false;
};

namespace {

constexpr std::chrono::milliseconds kLinger(1000);

}  // namespace

BackgroundWriter::BackgroundWriter(std::size_t maxPendingBytes)
    : state_(std::make_shared<State>()) {
  state_->maxPendingBytes = maxPendingBytes;
  // The thread takes no signal: they are the loop's, through its signalfd.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  thread_ = std::thread(Run, state_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

BackgroundWriter::~BackgroundWriter() {
  bool finished = Flush(kLinger);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->jobs.clear();
  }
  state_->changed.notify_all();
  if (finished)
    thread_.join();
  else
    thread_.detach();  // it holds its own share of the state
}

bool BackgroundWriter::Queue(std::size_t bytes, Job job) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->jobs.empty() && state_->pendingBytes + bytes > state_->maxPendingBytes)
      return false;
    state_->pendingBytes += bytes;
    state_->jobs.emplace_back(bytes, std::move(job));
  }
  state_->changed.notify_all();
  return true;
}

bool BackgroundWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [this] {
    return state_->jobs.empty() && !state_->running;
  });
}

void BackgroundWriter::Run(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    if (state->stopping) return;
    auto [bytes, job] = std::move(state->jobs.front());
    state->jobs.pop_front();
    state->running = true;
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the queue is seen as done
    lock.lock();
    state->running = false;
    state->pendingBytes -= bytes;
    state->changed.notify_all();
  }
}

}  // namespace platform
