#pragma once

// Where the connections' dispatched requests go: the server's request queue, which shows them
// and logs them once they are finished. Declared here, below the server, so that a loop that
// hands requests over knows only this much of who takes them.

#include "http/ref.h"
#include "http/request.h"

// A dispatched request on its way to the queue, and what the views are shown of it.
struct HandedRequest {
  Ref<CRequest> request;
  Ref<CRequest> shown;
};

class RequestSink {
 public:
  // On the queue's own thread: queues the request and shows `shown`, the record as it was
  // when dispatched.
  virtual void AddRequestShownAs(CRequest* request, CRequest* shown) = 0;
  // From another loop's thread: takes a dispatched request, to be queued and shown on the
  // queue's thread soon, in the order handed over.
  virtual void TakeHandedOver(HandedRequest handed) = 0;
  // From another loop's thread: a request handed over has become finished.
  virtual void WakeForFinished() = 0;
  // On the queue's own thread: a request has become finished in one of its loop's handlers.
  virtual void NoteFinished() = 0;

 protected:
  ~RequestSink() = default;
};
