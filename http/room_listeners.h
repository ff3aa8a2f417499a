#pragma once

// Whom a shared count tells when room comes back: one listener per owner (an engine), called
// on whatever thread gave the room back. Setting an owner's listener again replaces it; an
// empty function removes it, and once that has returned the listener is not called any more.

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

class RoomListeners {
 public:
  void Set(const void* owner, std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [owner](const auto& entry) { return entry.first == owner; }),
                     listeners_.end());
    if (listener) listeners_.emplace_back(owner, std::move(listener));
  }
  void TellAll() {
    std::lock_guard lock(mutex_);
    for (const auto& [owner, listener] : listeners_) listener();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<const void*, std::function<void()>>> listeners_;
};
