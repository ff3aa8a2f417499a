// The cache of answers against real files and a real watch, on a loop that is never run: what
// the cache sees of a change it must have read from the kernel's queue itself, as it does
// when a request comes before the document's loop has had its turn.

#include "http/answer_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/event_loop.h"

namespace {

namespace fs = std::filesystem;

class AnswerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tpws-cache-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/folder/sub");
    Write("/folder/a.txt", "first");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& relative, const std::string& text) {
    std::ofstream(root_ + relative, std::ios::binary | std::ios::trunc) << text;
  }
  // Keeps the file's text under its URL, as a request that read it would.
  bool KeepFile(AnswerCache& cache, const std::string& url, const std::string& text) {
    if (!cache.Reserve(url, root_ + url)) return false;
    cache.Fill(url, text, 0);
    return cache.Find(url) != nullptr;
  }
  bool KeepPage(AnswerCache& cache) {
    if (!cache.Reserve("/folder/", root_ + "/folder", true)) return false;
    if (!cache.WatchFolders("/folder/", {"sub"})) return false;
    cache.FillPage("/folder/", "the page");
    return cache.Find("/folder/") != nullptr;
  }

  platform::EventLoop loop_;
  std::string root_;
};

TEST_F(AnswerCacheTest, AChangeMadeBeforeTheLookUpIsSeenWithoutATurnOfTheLoop) {
  AnswerCache cache(loop_, 1 << 20);
  cache.Restart(root_);
  ASSERT_TRUE(KeepFile(cache, "/folder/a.txt", "first"));
  ASSERT_TRUE(KeepPage(cache));
  Write("/folder/a.txt", "second");
  EXPECT_EQ(cache.Find("/folder/a.txt"), nullptr);
  EXPECT_EQ(cache.Find("/folder/"), nullptr) << "the page shows the file's size and time";

  // A new name inside a subfolder changes that subfolder's time on the page; a write to a
  // file in it does not.
  ASSERT_TRUE(KeepPage(cache));
  Write("/folder/sub/b.txt", "new");
  EXPECT_EQ(cache.Find("/folder/"), nullptr);
  ASSERT_TRUE(KeepPage(cache));
  Write("/folder/sub/b.txt", "rewritten");
  EXPECT_NE(cache.Find("/folder/"), nullptr);
}

TEST_F(AnswerCacheTest, RoomIsMadeByDroppingFirstWhatWasNotFoundSinceItWasKept) {
  for (const char* name : {"/b.txt", "/c.txt", "/d.txt", "/e.txt"}) Write(name, "xxxx");
  AnswerCache cache(loop_, 8);
  cache.Restart(root_);
  auto keep = [&](const std::string& url) {
    ASSERT_TRUE(cache.Reserve(url, root_ + url));
    cache.Fill(url, "xxxx", 0);
  };
  keep("/b.txt");
  keep("/c.txt");
  ASSERT_NE(cache.Find("/b.txt"), nullptr);  // b, kept first, has been asked for since
  keep("/d.txt");
  EXPECT_EQ(cache.Find("/c.txt"), nullptr);
  // b had its second chance: now it is the one found least lately.
  keep("/e.txt");
  EXPECT_NE(cache.Find("/d.txt"), nullptr);
  EXPECT_NE(cache.Find("/e.txt"), nullptr);
  EXPECT_EQ(cache.Find("/b.txt"), nullptr);
}

TEST_F(AnswerCacheTest, APathFoundUnfitIsLookedAtAgainOnlyOnceItChanged) {
  AnswerCache cache(loop_, 1 << 20);
  cache.Restart(root_);
  ASSERT_TRUE(cache.Reserve("/folder/a.txt", root_ + "/folder/a.txt"));
  cache.Refuse("/folder/a.txt");
  EXPECT_FALSE(cache.Reserve("/folder/a.txt", root_ + "/folder/a.txt"));
  EXPECT_EQ(cache.Find("/folder/a.txt"), nullptr);
  Write("/folder/a.txt", "changed");
  EXPECT_TRUE(cache.Reserve("/folder/a.txt", root_ + "/folder/a.txt"));
}

}  // namespace
