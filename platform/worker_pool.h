#pragma once

// Threads kept for work that blocks: a task handed over runs on a thread that is idle, or on
// a new one when none is, so that tasks never wait for each other. A thread that has had
// nothing to do for kIdleTime ends. Starting a thread costs more than starting a small
// program, so a server that runs one program per request keeps its workers.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace platform {

class WorkerPool {
 public:
  static constexpr std::chrono::seconds kIdleTime{10};

  WorkerPool() = default;
  ~WorkerPool();  // waits for the tasks handed over to end, then joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a thread of the pool. False when no thread was idle and none could be
  // started; the task is then dropped unrun.
  bool Run(std::function<void()> task);

  // Threads that exist now, busy or idle; and those of them waiting for a task.
  int ThreadCount();
  int IdleCount();

 private:
  void Work(std::list<std::thread>::iterator self);
  void JoinEnded();  // with mutex_ held

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable allEnded_;  // threads_ has become empty
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::list<std::thread> ended_;  // threads that have left Work, to be joined
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace platform
