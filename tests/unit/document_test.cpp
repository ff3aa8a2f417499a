// The server document's request queue and its idle step: which requests are logged, in
// which order, and what becomes of the queue.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/request.h"
#include "platform/event_loop.h"
#include "server/tpws_doc.h"

namespace {

constexpr platform::TimeValue kDay = 881589802;  // Monday, 1997-12-08 14:03:22 UTC

class DocumentQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char pattern[] = "/tmp/tpws-doc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ASSERT_EQ(getcwd(previous_, sizeof previous_), previous_);
    ASSERT_EQ(chdir(folder_.c_str()), 0);
    doc_.logHits = true;
    doc_.onLogError = [this](const std::string& text) { errors_.push_back(text); };
  }
  void TearDown() override {
    ASSERT_EQ(chdir(previous_), 0);
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }

  // A dispatched request, as the connection hands it over; the connection keeps its own
  // reference until it is destroyed (Finish).
  CRequest* Dispatch(const std::string& url, int status = 200, platform::TimeValue at = kDay) {
    auto* request = new CRequest;
    request->url = url;
    request->status = status;
    request->peerAddress = "127.0.0.1";
    request->startTime = at;
    doc_.AddRequest(request);
    return request;
  }
  static void Finish(CRequest* request) {
    request->finished = true;
    request->Release();
  }
  void Idle() {
    while (doc_.ProcessNextRequest() && !AllUnfinished()) {
    }
    Settle();
  }
  // The log writer has done what was queued, and what it reported has reached the document.
  void Settle() {
    ASSERT_TRUE(doc_.FlushLog(std::chrono::seconds(20)));
    loop_.RunOnce(0);
  }
  bool AllUnfinished() const {
    for (const Ref<CRequest>& r : doc_.requests)
      if (r->finished) return false;
    return true;
  }
  std::string Log(const std::string& day = "19971208") {
    Settle();
    std::ifstream in("default Log " + day + ".hsl", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string Line(const std::string& url, const char* status = "200") {
    return std::string(" ") + status + "  \t127.0.0.1\t12/08/97 14:03:22\t" + url + " \r\n";
  }

  platform::EventLoop loop_;
  CTpwsDoc doc_{loop_, nullptr};
  std::string folder_;
  char previous_[4096];
  std::vector<std::string> errors_;
};

TEST_F(DocumentQueue, EmptyQueueAsksForNoMoreIdleTime) { EXPECT_FALSE(doc_.ProcessNextRequest()); }

TEST_F(DocumentQueue, UnfinishedRequestGoesBackAndKeepsTheQueue) {
  CRequest* request = Dispatch("/a.html");
  EXPECT_TRUE(doc_.ProcessNextRequest());
  ASSERT_EQ(doc_.requests.size(), 1u);
  EXPECT_EQ(doc_.requests.front().get(), request);
  EXPECT_EQ(Log(), "");
  Finish(request);
  EXPECT_FALSE(doc_.ProcessNextRequest());
  EXPECT_TRUE(doc_.requests.empty());
  EXPECT_EQ(Log(), "Hit Log for Monday, December 08, 1997\r\n\r\n" + Line("/a.html"));
}

TEST_F(DocumentQueue, RequestsAreLoggedInTheOrderTheyFinish) {
  CRequest* download = Dispatch("/big.bin");
  CRequest* page = Dispatch("/page.html");
  CRequest* missing = Dispatch("/gone", 404);
  Finish(page);
  Finish(missing);
  Idle();
  Finish(download);
  Idle();
  EXPECT_TRUE(doc_.requests.empty());
  EXPECT_EQ(Log(), "Hit Log for Monday, December 08, 1997\r\n\r\n" + Line("/page.html") +
                       Line("/gone", "404") + Line("/big.bin"));
}

TEST_F(DocumentQueue, LoggingSwitchIsReadWhenTheRequestFinishes) {
  CRequest* arrivedWhileOn = Dispatch("/on-then-off");
  doc_.logHits = false;
  CRequest* arrivedWhileOff = Dispatch("/off-then-on");
  Finish(arrivedWhileOn);
  Idle();
  doc_.logHits = true;
  Finish(arrivedWhileOff);
  Idle();
  EXPECT_TRUE(doc_.requests.empty());
  EXPECT_EQ(Log(), "Hit Log for Monday, December 08, 1997\r\n\r\n" + Line("/off-then-on"));
}

TEST_F(DocumentQueue, StatusZeroIsWrittenAs000AndTheDayIsTheArrivalDay) {
  CRequest* late = Dispatch("/cgi/p.exe", 0, kDay + 35197);  // 23:49:59 on the 8th
  late->queryString = "a=1";
  Finish(late);
  Idle();
  EXPECT_NE(Log().find(" 000  \t127.0.0.1\t12/08/97 23:49:59\t/cgi/p.exe ? a=1\r\n"),
            std::string::npos)
      << Log();
}

TEST_F(DocumentQueue, UnwritableLogIsToldOnceAndRequestsAreStillReleased) {
  ASSERT_EQ(mkdir("default Log 19971208.hsl", 0755), 0);  // a folder where the file should be
  for (int i = 0; i < 3; ++i) Finish(Dispatch("/x"));
  Idle();
  EXPECT_TRUE(doc_.requests.empty());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("default Log 19971208.hsl"), std::string::npos) << errors_[0];
  // A new failure (another day's file) is told again.
  ASSERT_EQ(mkdir("default Log 19971209.hsl", 0755), 0);
  Finish(Dispatch("/y", 200, kDay + 86400));
  Idle();
  EXPECT_EQ(errors_.size(), 2u);
  // A FIFO nobody reads, and one somebody reads: neither is written to, nor waited for.
  ASSERT_EQ(mkfifo("default Log 19971210.hsl", 0644), 0);
  Finish(Dispatch("/z", 200, kDay + 2 * 86400));
  Idle();
  ASSERT_EQ(errors_.size(), 3u);
  EXPECT_NE(errors_[2].find("not a regular file"), std::string::npos) << errors_[2];
  int reader = open("default Log 19971210.hsl", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Finish(Dispatch("/z", 200, kDay + 2 * 86400));
  Idle();
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0) << "a line went into the FIFO";
  close(reader);
}

// Another program that holds the day's file locked delays the lines, never the requests,
// and no line is lost when it lets go.
TEST_F(DocumentQueue, LockedLogHoldsUpOnlyTheLogLines) {
  int other = open("default Log 19971208.hsl", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  for (const char* url : {"/1", "/2", "/3"}) Finish(Dispatch(url));
  while (doc_.ProcessNextRequest()) {
  }
  EXPECT_TRUE(doc_.requests.empty());
  EXPECT_FALSE(doc_.FlushLog(std::chrono::milliseconds(200)));  // waiting for the lock
  close(other);
  EXPECT_EQ(Log(),
            "Hit Log for Monday, December 08, 1997\r\n\r\n" + Line("/1") + Line("/2") + Line("/3"));
  EXPECT_TRUE(errors_.empty());
}

// A process out of descriptors (any client can bring that about) holds the lines as a full
// disk does: none is lost, and they are written once descriptors come back.
TEST_F(DocumentQueue, LinesWaitWhileTheProcessIsOutOfDescriptors) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Every descriptor below the lowest free one is open: with that as the limit, the next
  // open fails with EMFILE.
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit exhausted = before;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  for (const char* url : {"/1", "/2"}) Finish(Dispatch(url));
  while (doc_.ProcessNextRequest()) {
  }
  const bool flushed = doc_.FlushLog(std::chrono::milliseconds(300));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_FALSE(flushed) << "the lines were given up instead of waiting";
  EXPECT_EQ(Log(), "Hit Log for Monday, December 08, 1997\r\n\r\n" + Line("/1") + Line("/2"));
  EXPECT_TRUE(errors_.empty());
}

// Lines wait behind a lock up to their bound; past it new lines are left out, and how many is
// told once lines are taken again. Every line taken is written.
TEST_F(DocumentQueue, LinesPastTheWaitingBoundAreLeftOutAndCounted) {
  int other = open("default Log 19971208.hsl", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  const std::string url = "/" + std::string(4096, 'u');
  const std::size_t lineSize = Line(url).size();
  const std::size_t sent = (16u << 20) / lineSize + 50;
  for (std::size_t i = 0; i < sent; ++i) Finish(Dispatch(url));
  while (doc_.ProcessNextRequest()) {
  }
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("16 MiB of lines wait"), std::string::npos) << errors_[0];
  close(other);
  ASSERT_TRUE(doc_.FlushLog(std::chrono::seconds(20)));
  Finish(Dispatch("/after"));
  while (doc_.ProcessNextRequest()) {
  }
  ASSERT_EQ(errors_.size(), 2u);
  std::size_t leftOut = 0;
  ASSERT_EQ(std::sscanf(errors_[1].c_str(),
                        "Can't write the hit log: default Log 19971208.hsl: %zu", &leftOut),
            1)
      << errors_[1];
  EXPECT_GT(leftOut, 0u);
  std::string log = Log();
  const std::size_t heading = std::string("Hit Log for Monday, December 08, 1997\r\n\r\n").size();
  EXPECT_EQ(log.size(), heading + (sent - leftOut) * lineSize + Line("/after").size());
  EXPECT_EQ(log.substr(log.size() - Line("/after").size()), Line("/after"));
}

TEST_F(DocumentQueue, QueuedRequestsAreReleasedWithoutLogLinesAtTheEnd) {
  auto* doc = new CTpwsDoc(loop_, nullptr);
  doc->logHits = true;
  auto* request = new CRequest;
  request->url = "/never";
  doc->AddRequest(request);
  request->finished = true;
  EXPECT_EQ(request->refCount, 2);
  request->Release();
  delete doc;  // releases the document's reference: the record is gone, and no line written
  EXPECT_EQ(Log(), "");
}

}  // namespace
