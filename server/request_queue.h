#pragma once

// The queue of dispatched requests, its idle step and the mailbox through which the I/O
// loops hand requests over. A request is queued when dispatched, shown to the views then, and
// taken off (to be logged) once it has finished; the idle step of the document's loop looks at
// it. Everything here but the mailbox's two calls runs on the document's thread.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "http/ref.h"
#include "http/request.h"
#include "http/request_sink.h"
#include "platform/event_loop.h"

class CRequestQueue final : public RequestSink {
 public:
  // `shown` is told of each request queued, with the record the views are to see; `done` of
  // each finished request as it leaves the queue.
  CRequestQueue(platform::EventLoop& loop, std::function<void(CRequest*)> shown,
                std::function<void(CRequest*)> done);
  ~CRequestQueue();
  CRequestQueue(const CRequestQueue&) = delete;
  CRequestQueue& operator=(const CRequestQueue&) = delete;

  void AddRequestShownAs(CRequest* request, CRequest* shown) override;
  void TakeHandedOver(HandedRequest handed) override;
  void WakeForFinished() override;
  void NoteFinished() override { finishedNoticed_.store(true, std::memory_order_release); }

  // Whether requests finish on other loops, whose word the idle step then waits for.
  void SetServedElsewhere(bool elsewhere) { servedElsewhere_ = elsewhere; }
  // The idle step: looks at one queued request; true when more idle work is wanted.
  bool ProcessNextRequest();
  // Whether a queued request may have become finished since this was last asked: always when
  // requests finish in this loop's own handlers; else only when another loop has said so.
  bool TakeFinishedNotice();
  // Lets go of every request, queued or handed over, without a log line.
  void Clear();
  // At the end: every request already answered, handed over or queued, gets its log line in
  // the queue's order, without being shown; the rest get none. The queue is empty after it.
  void LogAnswered();

  std::deque<Ref<CRequest>> requests;

 private:
  void QueueHandedOver();
  // What the mailbox holds, in the order handed over; empty afterwards.
  std::vector<HandedRequest> TakeMailbox();
  void PostWake();

  platform::EventLoop& loop_;
  std::function<void(CRequest*)> shown_;
  std::function<void(CRequest*)> done_;
  bool servedElsewhere_ = false;
  // Requests handed over by the loops and not yet queued, the last one on top, linked through
  // their own records, and whether a wake is on its way. The loops push with one
  // compare-and-swap and the document's thread takes the whole stack, so that no loop waits
  // for another, or for the document, to hand a request over.
  std::atomic<CRequest*> handedTop_ = nullptr;
  std::atomic<bool> wakePosted_ = false;  // or a look again is due
  platform::EventLoop::TimerId lookAgain_ = 0;
  std::atomic<bool> finishedNoticed_ = false;
  // Posted wakes hold this weakly: one that runs after the queue has gone does nothing.
  std::shared_ptr<CRequestQueue*> self_ = std::make_shared<CRequestQueue*>(this);
};
