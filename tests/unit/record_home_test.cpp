// The home of a loop's request records: a record whose last reference goes on another thread
// is freed by its own loop, not where it was let go; on its own thread, and once the loop has
// ended, it is freed at once. A record still holding body bytes shows whether it was freed.

#include <gtest/gtest.h>

#include <thread>

#include "http/body_budget.h"
#include "http/request.h"

namespace {

// A record of the home that holds `bytes` of the budget until it is freed.
CRequest* RecordHolding(RecordHome* home, BodyBudget& budget, long long bytes) {
  auto* record = new CRequest(home);
  record->HoldBody(bytes, budget);
  return record;
}

void ReleaseElsewhere(CRequest* record) {
  std::thread([record] { record->Release(); }).join();
}

TEST(RecordHome, RecordsLetGoElsewhereAreFreedByTheirLoopAndAtOnceOnIt) {
  BodyBudget budget;
  RecordHome* home = RecordHome::Open();
  CRequest* record = RecordHolding(home, budget, 10);
  // The views' copy goes back to the same home.
  CRequest* shown = record->CopyForView();
  ReleaseElsewhere(record);
  ReleaseElsewhere(shown);
  EXPECT_EQ(budget.held(), 10) << "freed on the thread that let it go";
  home->FreeReturned();
  EXPECT_EQ(budget.held(), 0) << "not freed by its loop";

  RecordHolding(home, budget, 3)->Release();
  EXPECT_EQ(budget.held(), 0) << "let go on its own loop, it waits for nothing";
  home->Close();
}

TEST(RecordHome, TheEndOfTheLoopFreesWhatCameBackAndLaterRecordsWhereTheyAreLetGo) {
  BodyBudget budget;
  RecordHome* home = RecordHome::Open();
  CRequest* before = RecordHolding(home, budget, 10);
  CRequest* after = RecordHolding(home, budget, 5);
  ReleaseElsewhere(before);
  EXPECT_EQ(budget.held(), 15);
  home->Close();
  EXPECT_EQ(budget.held(), 5) << "given back before the end, and not freed by it";
  // The home outlives its last record, which frees it (the sanitizers see a fault here).
  ReleaseElsewhere(after);
  EXPECT_EQ(budget.held(), 0) << "let go after the end, and not freed";
}

}  // namespace
