#include "platform/deadline_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Turns the loop until `done` holds, for at most a few seconds.
template <typename Done>
void RunUntil(platform::EventLoop& loop, Done done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < end) loop.RunOnce(50);
}

TEST(DeadlineList, FiresInOrderOfDueTimeAfterMovesAndClears) {
  platform::EventLoop loop;
  platform::DeadlineList list(loop);
  std::vector<std::string> fired;
  platform::Deadline a([&] { fired.push_back("a"); });
  platform::Deadline b([&] { fired.push_back("b"); });
  platform::Deadline c([&] { fired.push_back("c"); });
  auto d = std::make_unique<platform::Deadline>([&] { fired.push_back("d"); });
  list.Set(a, milliseconds(40));
  list.Set(b, milliseconds(10));
  list.Set(c, milliseconds(20));
  list.Set(*d, milliseconds(30));
  list.Set(b, milliseconds(80));  // moved later: it does not fire at its first time
  list.Clear(c);                  // cleared: never fires
  d.reset();                      // its owner went: never fires
  EXPECT_EQ(list.size(), 2u);
  RunUntil(loop, [&] { return fired.size() >= 2; });
  loop.RunOnce(100);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(a.IsSet());
}

TEST(DeadlineList, AFunctionMayDestroyItsOwnAndOtherDueDeadlines) {
  platform::EventLoop loop;
  platform::DeadlineList list(loop);
  std::unique_ptr<platform::Deadline> first, second;
  int calls = 0;
  // Both are due in the same turn; the first destroys itself and the second.
  first = std::make_unique<platform::Deadline>([&] {
    ++calls;
    first.reset();
    second.reset();
  });
  second = std::make_unique<platform::Deadline>([&] { ++calls; });
  list.Set(*first, milliseconds(5));
  list.Set(*second, milliseconds(6));
  RunUntil(loop, [&] { return calls > 0; });
  loop.RunOnce(50);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(list.size(), 0u);
}

}  // namespace
