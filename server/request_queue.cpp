#include "server/request_queue.h"

#include <chrono>
#include <utility>

namespace {

// How soon the queue looks for more requests handed over after taking some.
constexpr std::chrono::milliseconds kLookAgain{1};

}  // namespace

CRequestQueue::CRequestQueue(platform::EventLoop& loop, std::function<void(CRequest*)> shown,
                             std::function<void(CRequest*)> done)
    : loop_(loop), shown_(std::move(shown)), done_(std::move(done)) {}

CRequestQueue::~CRequestQueue() { Clear(); }

void CRequestQueue::Clear() {
  if (lookAgain_) loop_.CancelTimer(lookAgain_);
  lookAgain_ = 0;
  {
    std::lock_guard lock(handedMutex_);
    handed_.clear();
  }
  // The most recently added goes first; these requests get no log line.
  while (!requests.empty()) requests.pop_back();
}

void CRequestQueue::AddRequestShownAs(CRequest* request, CRequest* shown) {
  requests.emplace_back(request);
  if (shown_) shown_(shown);
}

void CRequestQueue::TakeHandedOver(HandedRequest handed) {
  std::lock_guard lock(handedMutex_);
  handed_.push_back(std::move(handed));
  PostWake();
}

void CRequestQueue::WakeForFinished() {
  finishedNoticed_.store(true, std::memory_order_release);
  std::lock_guard lock(handedMutex_);
  PostWake();
}

bool CRequestQueue::TakeFinishedNotice() {
  if (!servedElsewhere_) return true;
  return finishedNoticed_.exchange(false, std::memory_order_acq_rel);
}

void CRequestQueue::PostWake() {
  if (wakePosted_) return;
  wakePosted_ = true;
  // Any posted function wakes the loop, and the idle step runs after it.
  loop_.Post([self = std::weak_ptr<CRequestQueue*>(self_)] {
    if (auto alive = self.lock()) (*alive)->QueueHandedOver();
  });
}

void CRequestQueue::QueueHandedOver() {
  lookAgain_ = 0;
  std::vector<HandedRequest> batch;
  {
    std::lock_guard lock(handedMutex_);
    batch.swap(handed_);
    // Nothing came since the last look: the next request handed over wakes this loop again.
    if (batch.empty()) {
      wakePosted_ = false;
      return;
    }
  }
  for (HandedRequest& handed : batch) AddRequestShownAs(handed.request.get(), handed.shown.get());
  // Some of them may have finished before they were queued, their loop's notice taken by an
  // idle step that could not find them yet: the idle step after this looks at the queue.
  NoteFinished();
  // Under load more follow at once: rather than be woken for each of them, this loop looks
  // again shortly, and the loops hand over meanwhile without waking it. The order of the
  // queue is the order of handing over either way.
  lookAgain_ = loop_.AddTimer(kLookAgain, [self = std::weak_ptr<CRequestQueue*>(self_)] {
    if (auto alive = self.lock()) (*alive)->QueueHandedOver();
  });
}

void CRequestQueue::LogAnswered() {
  std::vector<HandedRequest> batch;
  {
    std::lock_guard lock(handedMutex_);
    batch.swap(handed_);
  }
  for (HandedRequest& handed : batch) requests.push_back(std::move(handed.request));
  for (Ref<CRequest>& request : requests)
    if (request->finished && done_) done_(request.get());
  Clear();
}

bool CRequestQueue::ProcessNextRequest() {
  if (requests.empty()) return false;
  Ref<CRequest> request = std::move(requests.front());
  requests.pop_front();
  if (request->finished) {
    if (done_) done_(request.get());
    return !requests.empty();
  }
  requests.push_back(std::move(request));
  return true;
}
