#pragma once

// Where the request records made on one loop go back to be freed. A record's last reference
// mostly goes on the document's thread, once its log line is written; freed there, its memory
// would go back to the loop's malloc arena from another thread, which takes that arena's lock
// while the loop allocates from it, and the two then wait for each other. A record given back
// is freed by the loop that made it, at its next request or idle step, so that only the loop
// touches its arena. Records are pushed with one compare-and-swap onto a stack linked through
// them and taken whole, as the request queue's mailbox does.

#include <atomic>
#include <thread>

class CRequest;

class RecordHome {
 public:
  // The home of the records made on this thread; the one reference is the loop's, which
  // Close gives up.
  static RecordHome* Open();
  RecordHome(const RecordHome&) = delete;
  RecordHome& operator=(const RecordHome&) = delete;

  // Every record made for the home holds a reference on it until it is freed, so that the home
  // outlives its records wherever their last reference goes.
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  // The records are made on the calling thread from now on: an I/O loop's thread calls this
  // before it makes any.
  void MoveToThisThread() { thread_ = std::this_thread::get_id(); }
  // Any thread: the record's last reference has gone. It is freed at once on the home's own
  // thread and once the home is closed, else kept for its loop.
  void Return(CRequest* record);
  // On the home's thread: frees the records given back since the last time.
  void FreeReturned();
  // On the home's thread, when its loop ends: frees what was given back and gives up the
  // loop's reference. Records given back later are freed where their last reference goes.
  void Close();

 private:
  RecordHome() = default;
  ~RecordHome() = default;
  // Marks the stack of a closed home: nothing is pushed onto it any more.
  static CRequest* Closed() { return reinterpret_cast<CRequest*>(&closedMark_); }
  static void FreeAll(CRequest* top);

  static char closedMark_;
  std::atomic<int> refs_ = 1;
  std::atomic<CRequest*> returned_ = nullptr;
  // Written before any record of the home is made, read wherever one is given back.
  std::thread::id thread_ = std::this_thread::get_id();
};
