#include "server/request_queue.h"

#include <algorithm>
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
  TakeMailbox();
  // The most recently added goes first; these requests get no log line.
  while (!requests.empty()) requests.pop_back();
}

void CRequestQueue::AddRequestShownAs(CRequest* request, CRequest* shown) {
  requests.emplace_back(request);
  if (shown_) shown_(shown);
}

void CRequestQueue::TakeHandedOver(HandedRequest handed) {
  CRequest* node = handed.request.Detach();
  node->handedShown = handed.shown.Detach();
  node->handedBelow = handedTop_.load(std::memory_order_relaxed);
  // The order of the successful swaps is the order of handing over: one that ends before
  // another begins lies below it.
  while (!handedTop_.compare_exchange_weak(node->handedBelow, node, std::memory_order_seq_cst,
                                           std::memory_order_relaxed)) {
  }
  if (!wakePosted_.exchange(true, std::memory_order_seq_cst)) PostWake();
}

void CRequestQueue::WakeForFinished() {
  finishedNoticed_.store(true, std::memory_order_release);
  if (!wakePosted_.exchange(true, std::memory_order_seq_cst)) PostWake();
}

std::vector<HandedRequest> CRequestQueue::TakeMailbox() {
  CRequest* top = handedTop_.exchange(nullptr, std::memory_order_seq_cst);
  std::vector<HandedRequest> batch;
  for (CRequest* node = top; node;) {
    CRequest* below = std::exchange(node->handedBelow, nullptr);
    batch.push_back({Ref<CRequest>::Adopt(node),
                     Ref<CRequest>::Adopt(std::exchange(node->handedShown, nullptr))});
    node = below;
  }
  std::reverse(batch.begin(), batch.end());
  return batch;
}

bool CRequestQueue::TakeFinishedNotice() {
  if (!servedElsewhere_) return true;
  return finishedNoticed_.exchange(false, std::memory_order_acq_rel);
}

void CRequestQueue::PostWake() {
  // Any posted function wakes the loop, and the idle step runs after it.
  loop_.Post([self = std::weak_ptr<CRequestQueue*>(self_)] {
    if (auto alive = self.lock()) (*alive)->QueueHandedOver();
  });
}

void CRequestQueue::QueueHandedOver() {
  lookAgain_ = 0;
  std::vector<HandedRequest> batch = TakeMailbox();
  if (batch.empty()) {
    // Nothing came since the last look: the next request handed over wakes this loop again.
    wakePosted_.store(false, std::memory_order_seq_cst);
    // One handed over between the look and that store found a wake still on its way and
    // posted none: it is taken now, unless a wake has been posted for it since.
    if (handedTop_.load(std::memory_order_seq_cst) == nullptr ||
        wakePosted_.exchange(true, std::memory_order_seq_cst))
      return;
    batch = TakeMailbox();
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
  for (HandedRequest& handed : TakeMailbox()) requests.push_back(std::move(handed.request));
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
