#pragma once

// Writes done in order on a thread of their own. A reader that stops reading, or a file that
// another program keeps locked, then holds up only these writes, never the event loop.
//
// Jobs run one at a time in the order they were queued. The queue is bounded by the bytes
// its jobs say they carry; when it is full, a new job is refused rather than waited for.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace platform {

class BackgroundWriter {
 public:
  using Job = std::function<void()>;

  explicit BackgroundWriter(std::size_t maxPendingBytes);
  // Gives the jobs still queued a short time to run, then leaves them: a writer stuck on a
  // reader that never reads again must not keep the program from ending.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues the job, which counts for `bytes` until it has run. False, and nothing queued,
  // when the jobs waiting already carry maxPendingBytes; a job is always taken when none is
  // waiting, whatever its size.
  bool Queue(std::size_t bytes, Job job);

  // Waits until every job queued so far has run, for at most `limit`; true when they have.
  bool Flush(std::chrono::milliseconds limit);

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

}  // namespace platform
