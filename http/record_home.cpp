#include "http/record_home.h"

#include "http/request.h"

char RecordHome::closedMark_ = 0;

RecordHome* RecordHome::Open() { return new RecordHome; }

void RecordHome::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void RecordHome::Return(CRequest* record) {
  // Freeing a record may free the home with it: nothing of the home is read after a delete.
  if (std::this_thread::get_id() == thread_) {
    delete record;
    return;
  }
  CRequest* top = returned_.load(std::memory_order_relaxed);
  do {
    if (top == Closed()) {
      delete record;
      return;
    }
    record->returnedBelow_ = top;
  } while (!returned_.compare_exchange_weak(top, record, std::memory_order_release,
                                            std::memory_order_relaxed));
}

void RecordHome::FreeReturned() {
  // Mostly nothing came back since the last look: a plain read says so. Only this thread
  // closes the home, so what the exchange takes is a stack of records.
  CRequest* top = returned_.load(std::memory_order_relaxed);
  if (top == nullptr || top == Closed()) return;
  FreeAll(returned_.exchange(nullptr, std::memory_order_acquire));
}

void RecordHome::Close() {
  CRequest* top = returned_.exchange(Closed(), std::memory_order_acq_rel);
  if (top == Closed()) return;  // closed before
  FreeAll(top);
  Release();
}

void RecordHome::FreeAll(CRequest* top) {
  // Each record holds a reference on the home besides the loop's, so the home outlives this.
  while (top) {
    CRequest* below = top->returnedBelow_;
    delete top;
    top = below;
  }
}
