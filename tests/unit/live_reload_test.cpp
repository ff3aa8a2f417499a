// The pure steps of live reload (which changes are the site's, how a burst becomes a batch,
// where the script goes, the reserved paths) and the tree watcher over a real folder.

#include "http/live_reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/tree_watcher.h"

namespace {

using live_reload::ChangeBatcher;
using namespace std::chrono_literals;

TEST(LiveReload, SiteChangesLeaveOutHiddenSwapAndServerFiles) {
  // A dot in the root's own name never counts, as for serving.
  const std::string root = "/home/u/.sites/www";
  const std::vector<live_reload::ServerFile> own = {
      {"/home/u/.sites/www", "registry.reg", ""},  // the store, its lock and temporaries
      {"/home/u/.sites/www/logs", "", ".hsl"},     // the hit logs
  };
  struct {
    std::string path;
    bool site;
  } cases[] = {
      {root + "/index.html", true},
      {root + "/docs/a b.html", true},
      {root + "/docs/page.html.tmp", true},  // an editor's temporary that becomes the page
      {root + "/.git/index", false},
      {root + "/docs/.page.html.swp", false},
      {root + "/.hidden/page.html", false},
      {root + "/docs/page.html~", false},
      {root + "/docs/4913", false},
      {root + "/docs/49130", true},
      {root + "/docs/#page.html#", false},
      {root + "/docs/#", true},
      {root + "/registry.reg", false},
      {root + "/registry.reg.lock", false},
      {root + "/registry.reg.tmp.Ab12Cd", false},
      {root + "/docs/registry.reg", true},
      {root + "/logs/default Log 20270102.hsl", false},
      {root + "/logs/notes.txt", true},
      {root + "/x.hsl", true},
      {root, false},                     // the root itself names no page
      {"/home/u/.sites/wwwx/a", false},  // outside the root
      {root + "/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(live_reload::IsSiteChange(root, c.path, own), c.site) << c.path;
  EXPECT_TRUE(live_reload::IsSiteChange("/", "/srv/a.html", {}));
  EXPECT_FALSE(live_reload::IsSiteChange("/", "/.cache/a.html", {}));
}

TEST(LiveReload, UrlPathsAreEncodedAsLinksAre) {
  EXPECT_EQ(live_reload::UrlPathOf("/srv/www", "/srv/www/a b/c%.html"), "/a%20b/c%25.html");
  EXPECT_EQ(live_reload::UrlPathOf("/", "/etc/page.html"), "/etc/page.html");
}

TEST(LiveReload, TheScriptGoesBeforeTheLastBodyEnd) {
  struct {
    std::string page;
    std::size_t at;
  } cases[] = {
      {"<body>x</body></html>", 7},
      {"<BODY>x</Body >tail</body\n>end", 19},
      {"<body>a</body>b</body>c", 15},
      {"</body>", 0},
      {"no end at all", 13},
      {"</bodyx> </body", 15},  // neither ends the body
      {"", 0},
      {"<", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(live_reload::InjectionPoint(c.page), c.at) << c.page;
}

TEST(LiveReload, VersionedUrlsNameTheFileBehindThem) {
  struct {
    std::string url;
    std::optional<std::string> file;
  } cases[] = {
      {"/.well-known/tpws-live-reload/v/1/site.css", "/site.css"},
      {"/.well-known/tpws-live-reload/v/123/css/a b.css", "/css/a b.css"},
      {"/.well-known/tpws-live-reload/v//site.css", std::nullopt},
      {"/.well-known/tpws-live-reload/v/12", std::nullopt},
      {"/.well-known/tpws-live-reload/v/1x/site.css", std::nullopt},
      {"/.well-known/tpws-live-reload/events", std::nullopt},
      {"/site.css", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(live_reload::VersionedFileUrl(c.url), c.file) << c.url;
}

TEST(LiveReload, ABurstIsOneBatchDueAfterItsQuietOrItsLongest) {
  const ChangeBatcher::Clock::time_point t0{};
  struct {
    const char* name;
    std::vector<std::chrono::milliseconds> changes;  // after t0
    std::chrono::milliseconds due;
  } cases[] = {
      {"one change", {0ms}, 100ms},
      {"a short burst", {0ms, 30ms, 60ms}, 160ms},
      {"a change every 50 ms",
       {0ms, 50ms, 100ms, 150ms, 200ms, 250ms, 300ms, 350ms, 400ms, 450ms},
       500ms},
      {"the last change at 450 ms", {0ms, 450ms}, 500ms},
  };
  for (const auto& c : cases) {
    ChangeBatcher batch;
    EXPECT_TRUE(batch.empty());
    for (auto at : c.changes) batch.Add("/a.html", t0 + at);
    EXPECT_EQ(batch.Due() - t0, c.due) << c.name;
    EXPECT_EQ(batch.Take(), "data: [\"/a.html\"]\n\n") << c.name;
    EXPECT_TRUE(batch.empty()) << c.name;
  }
  // The next batch starts afresh.
  ChangeBatcher batch;
  batch.Add("/b.css", t0);
  batch.Add("/a.html", t0 + 10ms);
  batch.Add("/b.css", t0 + 20ms);
  EXPECT_EQ(batch.Take(), "data: [\"/a.html\",\"/b.css\"]\n\n");
  batch.Add("/c.html", t0 + 1000ms);
  EXPECT_EQ(batch.Due() - t0, 1100ms);
  batch.AddEverything(t0 + 1010ms);
  batch.Add("/d.html", t0 + 1020ms);
  EXPECT_EQ(batch.Take(), "data: [\"*\"]\n\n");
  // A batch of a checkout's size says "everything".
  for (std::size_t i = 0; i < 1000; ++i) batch.Add("/f" + std::to_string(i % 500), t0);
  EXPECT_LT(batch.Take().size(), live_reload::kLongestEvent);
  for (std::size_t i = 0; i < 4000; ++i) batch.Add("/f" + std::to_string(i), t0);
  EXPECT_EQ(batch.Take(), "data: [\"*\"]\n\n");
}

// A temporary folder, and a loop to watch it on; the watcher's changes are gathered.
class TreeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TPWS_TEST_TMP");
    std::filesystem::create_directories(base ? base : "/tmp");
    std::string pattern = std::string(base ? base : "/tmp") + "/tpws-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  void Write(const std::string& relative) { std::ofstream(Path(relative)) << "x"; }

  // Turns the loop until the change is told, or a second has passed.
  bool WaitFor(platform::TreeChangeKind kind, const std::string& relative) {
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& change : changes_)
        if (change.kind == kind && change.path == Path(relative)) return true;
      loop_.RunOnce(20);
    }
    return false;
  }

  std::string root_;
  platform::EventLoop loop_;
  std::vector<platform::TreeChange> changes_;
  platform::TreeWatcher watcher_{loop_, [this](std::vector<platform::TreeChange>& changes) {
                                   changes_.insert(changes_.end(), changes.begin(), changes.end());
                                 }};
};

TEST_F(TreeWatcherTest, NewFoldersAreScannedAndRenamedFoldersFollowed) {
  ASSERT_EQ(mkdir(Path("a").c_str(), 0755), 0);
  ASSERT_TRUE(watcher_.Start(root_));
  EXPECT_EQ(watcher_.WatchCount(), 2);
  EXPECT_FALSE(watcher_.Start(Path("missing")));
  ASSERT_TRUE(watcher_.Start(root_));

  // Made and filled before the watcher can have read of it: the scan tells what it holds.
  std::filesystem::create_directories(Path("b/c"));
  Write("b/c/early.html");
  EXPECT_TRUE(WaitFor(platform::TreeChangeKind::kCreated, "b/c/early.html"));
  EXPECT_EQ(watcher_.WatchCount(), 4);
  Write("b/c/late.html");
  EXPECT_TRUE(WaitFor(platform::TreeChangeKind::kWritten, "b/c/late.html"));

  // A renamed folder is watched under its new name only.
  ASSERT_EQ(std::rename(Path("b").c_str(), Path("renamed").c_str()), 0);
  EXPECT_TRUE(WaitFor(platform::TreeChangeKind::kMovedIn, "renamed"));
  changes_.clear();
  Write("renamed/c/after.html");
  EXPECT_TRUE(WaitFor(platform::TreeChangeKind::kWritten, "renamed/c/after.html"));
  for (const auto& change : changes_) EXPECT_EQ(change.path.find(Path("b/")), std::string::npos);
  EXPECT_EQ(watcher_.WatchCount(), 4);

  // Removed folders give their watches back.
  std::filesystem::remove_all(Path("renamed"));
  EXPECT_TRUE(WaitFor(platform::TreeChangeKind::kRemoved, "renamed"));
  loop_.RunOnce(50);
  EXPECT_EQ(watcher_.WatchCount(), 2);
}

TEST_F(TreeWatcherTest, LinksAreFollowedButNotRoundInACircle) {
  std::string outside = root_ + "-outside";
  std::filesystem::create_directories(outside);
  ASSERT_EQ(symlink(outside.c_str(), Path("linked").c_str()), 0);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("..", Path("sub/up").c_str()), 0);  // leads back to the root
  ASSERT_TRUE(watcher_.Start(root_));
  EXPECT_EQ(watcher_.WatchCount(), 3);  // the root, sub and the link's target
  std::ofstream(outside + "/z.html") << "z";
  EXPECT_TRUE(WaitFor(platform::TreeChangeKind::kWritten, "linked/z.html"));
  // A link made after the start is followed as well.
  std::filesystem::create_directories(outside + "2");
  ASSERT_EQ(symlink((outside + "2").c_str(), Path("later").c_str()), 0);
  EXPECT_TRUE(WaitFor(platform::TreeChangeKind::kCreated, "later"));
  std::ofstream(outside + "2/y.html") << "y";
  EXPECT_TRUE(WaitFor(platform::TreeChangeKind::kWritten, "later/y.html"));
  std::filesystem::remove_all(outside);
  std::filesystem::remove_all(outside + "2");
}

TEST_F(TreeWatcherTest, PendingEventsCanBeReadWithoutTheLoop) {
  ASSERT_TRUE(watcher_.Start(root_));
  EXPECT_EQ(watcher_.PendingBytes(), 0);
  Write("page.html");
  EXPECT_GT(watcher_.PendingBytes(), 0);
  watcher_.ReadPending();
  EXPECT_EQ(watcher_.PendingBytes(), 0);
  bool written = false;
  for (const auto& change : changes_)
    written |=
        change.kind == platform::TreeChangeKind::kWritten && change.path == Path("page.html");
  EXPECT_TRUE(written);
}

}  // namespace
