#pragma once

// The bodies of all requests held at once, counted against one limit: many connections each
// announcing a large body must not add up to more memory than the machine has. There is one
// for the whole process, shared by the engines of every loop, so the count is atomic.

#include <atomic>

class BodyBudget {
 public:
  static constexpr long long kDefaultLimit = 512LL * 1024 * 1024;

  explicit BodyBudget(long long limit = kDefaultLimit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Counts `size` bytes as held; false, and nothing counted, when that would pass the limit.
  bool Reserve(long long size) {
    if (size <= 0) return true;
    long long held = reserved_.load(std::memory_order_relaxed);
    do {
      if (held + size > limit_) return false;
    } while (!reserved_.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
    return true;
  }
  void Return(long long size) { reserved_.fetch_sub(size, std::memory_order_relaxed); }
  long long reserved() const { return reserved_.load(std::memory_order_relaxed); }

 private:
  long long limit_;
  std::atomic<long long> reserved_ = 0;
};
