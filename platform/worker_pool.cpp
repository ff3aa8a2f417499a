#include "platform/worker_pool.h"

#include <system_error>

namespace platform {

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // The threads finish what is queued before they see the stop; none starts meanwhile, since
  // nobody may call Run on a pool being destroyed.
  allEnded_.wait(lock, [this] { return threads_.empty(); });
  JoinEnded();
}

bool WorkerPool::Run(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  JoinEnded();
  tasks_.push_back(std::move(task));
  // Every queued task has an idle thread of its own, or it gets a new one.
  if (idle_ >= static_cast<int>(tasks_.size())) {
    wake_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    *self = std::thread(&WorkerPool::Work, this, self);
  } catch (const std::system_error&) {
    threads_.pop_back();
    tasks_.pop_back();
    return false;
  }
  return true;
}

int WorkerPool::ThreadCount() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size());
}

int WorkerPool::IdleCount() {
  std::lock_guard lock(mutex_);
  return idle_;
}

void WorkerPool::Work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // whatever the task holds goes before the thread is counted idle
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, kIdleTime, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  // The thread object moves to the list of those to join; the thread itself only returns.
  ended_.splice(ended_.end(), threads_, self);
  if (threads_.empty()) allEnded_.notify_all();
}

void WorkerPool::JoinEnded() {
  // A thread in ended_ has left Work, so the join is short.
  for (std::thread& thread : ended_) thread.join();
  ended_.clear();
}

}  // namespace platform
