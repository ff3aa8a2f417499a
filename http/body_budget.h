#pragma once

// The bodies of all requests held at once, counted against one limit: many connections each
// announcing a large body must not add up to more memory than the machine has.

class BodyBudget {
 public:
  static constexpr long long kDefaultLimit = 512LL * 1024 * 1024;

  explicit BodyBudget(long long limit = kDefaultLimit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Counts `size` bytes as held; false, and nothing counted, when that would pass the limit.
  bool Reserve(long long size) {
    if (size <= 0) return true;
    if (reserved_ + size > limit_) return false;
    reserved_ += size;
    return true;
  }
  void Return(long long size) { reserved_ -= size; }
  long long reserved() const { return reserved_; }

 private:
  long long limit_;
  long long reserved_ = 0;
};
