#pragma once

// Writes done in order on a thread of their own. A reader that stops reading, or a file that
// another program keeps locked, then holds up only these writes, never the event loop.
//
// Items are queued on the caller's thread. The writer's thread, woken by the first item,
// gathers for a few milliseconds, then hands everything queued in one batch to the sink, so
// that under load many items cost one wake-up and one write. The sink says how many items of
// the batch it is done with; the rest (a file that is locked just now, say) stay first in the
// queue, still counted, and are handed to it again after a pause that grows while they wait.
// The queue is bounded by the bytes its items carry; when it is full, a new item is refused
// rather than waited for.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

template <typename Item>
class BackgroundWriter {
 public:
  // Called on the writer's thread with the items of one batch, in the order they came.
  // Returns how many items, from the front, are done with (written, or given up); the others
  // wait to be handed to it again.
  using Sink = std::function<std::size_t(std::vector<Item>& batch)>;

  BackgroundWriter(std::size_t maxPendingBytes, Sink sink) : state_(std::make_shared<State>()) {
    state_->maxPendingBytes = maxPendingBytes;
    state_->sink = std::move(sink);
    // The thread takes no signal: they are the loop's, through its signalfd.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    thread_ = std::thread(Run, state_);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  ~BackgroundWriter() { Stop(std::chrono::seconds(1)); }

  // Gives the items still queued `limit` to be written, then leaves them: a writer stuck on a
  // reader that never reads again must not keep the program from ending. Returns how many
  // items were left unwritten; nothing is queued or written after it.
  std::size_t Stop(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return 0;
    bool finished = Flush(limit);
    std::size_t left;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stopping = true;
      left = state_->items.size() + state_->inHand;
      state_->items.clear();
    }
    state_->changed.notify_all();
    if (finished)
      thread_.join();
    else
      thread_.detach();  // it holds its own share of the state
    return left;
  }

  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues the item, which counts for `bytes` until it has been written. False, and nothing
  // queued, when the items not yet written already carry maxPendingBytes; an item is always
  // taken when nothing is waiting, whatever its size. A batch the sink has in hand still
  // counts: its items are not written yet, though the queue itself is empty meanwhile.
  bool Queue(Item item, std::size_t bytes) {
    bool idle;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->stopping) return false;
      if (state_->pendingBytes > 0 && state_->pendingBytes + bytes > state_->maxPendingBytes)
        return false;
      // A thread that is gathering or writing looks at the queue again by itself; only an
      // idle one needs waking.
      idle = state_->items.empty() && !state_->writing && !state_->gathering;
      state_->pendingBytes += bytes;
      state_->items.push_back(std::move(item));
      state_->itemBytes.push_back(bytes);
    }
    if (idle) state_->changed.notify_all();
    return true;
  }

  // Waits until everything queued so far has been written, for at most `limit`; true when
  // it has.
  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->hurry = true;  // no gathering: write what is there now
    state_->changed.notify_all();
    bool done = state_->changed.wait_for(
        lock, limit, [this] { return state_->items.empty() && !state_->writing; });
    state_->hurry = false;
    return done;
  }

 private:
  static constexpr std::chrono::milliseconds kGather{10};
  static constexpr std::chrono::milliseconds kFirstRetry{10};
  static constexpr std::chrono::milliseconds kLongestRetry{500};

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Item> items;
    std::vector<std::size_t> itemBytes;
    std::size_t pendingBytes = 0;
    std::size_t maxPendingBytes = 0;
    bool gathering = false;  // woken by an item, waiting a moment for more
    bool writing = false;    // a batch has been taken and is not written yet
    bool hurry = false;      // somebody waits in Flush
    bool stopping = false;
    std::size_t inHand = 0;  // items of the batch the sink has now
    Sink sink;
  };

  static void Run(std::shared_ptr<State> state) {
    std::vector<Item> batch;
    std::vector<std::size_t> batchBytes;
    std::chrono::milliseconds pause = kFirstRetry;
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->changed.wait(lock, [&] { return state->stopping || !state->items.empty(); });
      state->gathering = true;
      state->changed.wait_for(lock, kGather, [&] {
        return state->stopping || state->hurry || state->pendingBytes >= state->maxPendingBytes / 2;
      });
      state->gathering = false;
      if (state->stopping) return;
      batch.swap(state->items);
      batchBytes.swap(state->itemBytes);
      state->writing = true;
      state->inHand = batch.size();
      lock.unlock();
      const std::size_t done = std::min(state->sink(batch), batch.size());
      lock.lock();
      for (std::size_t i = 0; i < done; ++i) state->pendingBytes -= batchBytes[i];
      // What the sink could not write yet goes back before what came meanwhile.
      state->items.insert(state->items.begin(), std::make_move_iterator(batch.begin() + done),
                          std::make_move_iterator(batch.end()));
      state->itemBytes.insert(state->itemBytes.begin(), batchBytes.begin() + done,
                              batchBytes.end());
      const bool retrying = done < batch.size();
      state->inHand = 0;
      batch.clear();
      batchBytes.clear();
      state->writing = false;
      state->changed.notify_all();
      if (!retrying) {
        pause = kFirstRetry;
        continue;
      }
      state->changed.wait_for(lock, pause, [&] { return state->stopping; });
      pause = std::min(pause * 2, kLongestRetry);
    }
  }

  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

}  // namespace platform
