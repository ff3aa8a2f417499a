// The pool of worker threads that runs CGI programs: tasks that block do not wait for each
// other, an idle thread takes the next task instead of a new thread, and the pool's end waits
// for every task handed over.

#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for `done`; generous, since the tests run beside others on a busy machine.
template <typename Predicate>
bool WaitFor(Predicate done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPool, ABlockedTaskDoesNotHoldUpTheNext) {
  platform::WorkerPool pool;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  // The first task can only end once the second has run beside it.
  ASSERT_TRUE(pool.Run([&] {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return released; });
  }));
  ASSERT_TRUE(pool.Run([&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }));
  EXPECT_TRUE(WaitFor([&] { return pool.IdleCount() == 2; }));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(released);
}

TEST(WorkerPool, AnIdleThreadTakesTheNextTask) {
  platform::WorkerPool pool;
  std::atomic<int> ran = 0;
  std::thread::id first;
  bool sameThread = true;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      if (ran == 0) first = std::this_thread::get_id();
      sameThread = sameThread && first == std::this_thread::get_id();
      ++ran;
    }));
    ASSERT_TRUE(WaitFor([&] { return ran == i + 1 && pool.IdleCount() == 1; })) << "run " << i;
  }
  EXPECT_TRUE(sameThread);
  EXPECT_EQ(pool.ThreadCount(), 1);
}

TEST(WorkerPool, ItsEndWaitsForEveryTaskHandedOver) {
  std::atomic<int> ran = 0;
  {
    platform::WorkerPool pool;
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pool.Run([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      }));
    }
  }
  EXPECT_EQ(ran, 20);
}

}  // namespace
