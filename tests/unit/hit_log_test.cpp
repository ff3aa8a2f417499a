// The daily hit log's lines, names and heading, appending to the day's file, and the console
// view's hit line.

#include "hits/hit_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "hits/console_line.h"
#include "hits/hit_doc.h"
#include "http/request.h"
#include "tests/unit/utc_zone.h"

namespace {

namespace fs = std::filesystem;

constexpr platform::TimeValue kDec08 = 881589802;      // Monday 1997-12-08 14:03:22 UTC
// One second before midnight: kDec08Late + 1 is already 9 December, which the file name test uses
// to cross a day boundary.
constexpr platform::TimeValue kDec08Late = 881625599;  // 1997-12-08 23:59:59 UTC
constexpr platform::TimeValue kLeapDay = 1709164800;   // Thursday 2024-02-29 00:00:00 UTC

// Lets a unique_ptr hold a CRequest, which is given up through its own Release() and not with
// delete.
struct Releaser {
  void operator()(CRequest* request) const { request->Release(); }
};

struct LineCase {
  const char* name;
  int status;
  const char* peer;
  platform::TimeValue time;
  std::string url;
  // A std::string and not a const char*, because one row carries a NUL byte inside the query,
  // which would end a C string early.
  std::string query;
  std::string line;
};

// The status is padded to three digits, so 0 gives 000, and " ? " appears only when there is a
// query. Bytes below 0x20 and 0x7F become % and two capital hex digits (ESC gives %1B). Bytes from
// 0x80 up and a % already present pass through unchanged, so a logged %0A may be either an escaped
// line feed or text the client sent.
TEST(FormatLogLine, StatusPeerTimeUrlAndQuery) {
  const LineCase cases[] = {
      {"document", 200, "127.0.0.1", kDec08, "/docs/a.html", "",
       " 200  \t127.0.0.1\t12/08/97 14:03:22\t/docs/a.html \r\n"},
      {"program with query", 200, "127.0.0.1", kDec08 + 3, "/cgi/prog.exe", "a=1",
       " 200  \t127.0.0.1\t12/08/97 14:03:25\t/cgi/prog.exe ? a=1\r\n"},
      {"no status recorded", 0, "::1", kDec08, "/x", "", " 000  \t::1\t12/08/97 14:03:22\t/x \r\n"},
      {"late in the day", 404, "10.0.0.2", kDec08Late, "/", "",
       " 404  \t10.0.0.2\t12/08/97 23:59:59\t/ \r\n"},
      {"control bytes in url and query are escaped", 200, "127.0.0.1", kDec08,
       "/a\r\nb\x1b[2J\x7f\tc", std::string("q=\n\0z", 5),
       " 200  \t127.0.0.1\t12/08/97 14:03:22\t/a%0D%0Ab%1B[2J%7F%09c ? q=%0A%00z\r\n"},
      {"other bytes stay as they are", 200, "127.0.0.1", kDec08, "/caf\xc3\xa9 %41+~", "x=%0A",
       " 200  \t127.0.0.1\t12/08/97 14:03:22\t/caf\xc3\xa9 %41+~ ? x=%0A\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each row, so no field set by an earlier row can carry over.
    std::unique_ptr<CRequest, Releaser> request(new CRequest);
    request->status = c.status;
    request->peerAddress = c.peer;
    request->startTime = c.time;
    request->url = c.url;
    request->queryString = c.query;
    EXPECT_EQ(FormatLogLine(*request), c.line);
  }
}

TEST(LogFileName, IsTheTitleAndTheLocalDayOfTheRequest) {
  EXPECT_EQ(LogFileName("default", kDec08), "default Log 19971208.hsl");
  EXPECT_EQ(LogFileName("default", kDec08Late), "default Log 19971208.hsl");
  EXPECT_EQ(LogFileName("default", kDec08Late + 1), "default Log 19971209.hsl");
  EXPECT_EQ(LogFileName("site", kLeapDay), "site Log 20240229.hsl");
  // EST5 is five hours behind UTC with no summer time, so midnight UTC on 29 February is still
  // 19:00 on the 28th.
  setenv("TZ", "EST5", 1);  // the day is the local one, not UTC's
  // The C library takes up a changed TZ reliably only after tzset(); localtime_r need not look at
  // it again.
  tzset();
  EXPECT_EQ(LogFileName("default", kLeapDay), "default Log 20240228.hsl");
  // Back to UTC, on which the other expected times here rest. The check above is an EXPECT, so
  // this runs even when it fails.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LogHeading, NamesTheDayInEnglishThenAnEmptyLine) {
  EXPECT_EQ(LogHeading(kDec08), "Hit Log for Monday, December 08, 1997\r\n\r\n");
  EXPECT_EQ(LogHeading(kLeapDay), "Hit Log for Thursday, February 29, 2024\r\n\r\n");
}

// --- Appending to the day's file ----------------------------------------------------------

constexpr platform::AppendResult kWritten = platform::AppendResult::kWritten;

// Gives each test a folder of its own, so that every test starts with no log file and parallel
// runs do not meet.
class AppendLogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TPWS_TEST_TMP");
    // An empty variable counts as unset and falls back to the system's temporary folder.
    fs::path parent = base && *base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(parent);
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change.
    std::string pattern = (parent / "hitlog-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Set only once mkdtemp has succeeded, so TearDown removes just what was made here.
    folder = pattern;
    file = (folder / "default Log 19971208.hsl").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  // Reads the file afresh in binary, so that CR and LF are compared byte for byte. A file that
  // cannot be opened reads as empty.
  std::string Contents() const {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder;
  std::string file;
  std::string error;
};

TEST_F(AppendLogLineTest, FirstLineOfTheDayWritesTheHeadingFirst) {
  mode_t oldMask = umask(0);  // so that the mode asked for is the mode the file gets
  // The result is kept and checked after the mask is restored: a failing ASSERT returns from the
  // test, and the mask belongs to the whole process.
  platform::AppendResult first = AppendLogLine(file, kDec08, "one\r\n", error);
  umask(oldMask);
  ASSERT_EQ(first, kWritten) << error;
  ASSERT_EQ(AppendLogLine(file, kDec08 + 5, "two\r\n", error), kWritten) << error;
  EXPECT_EQ(Contents(), "Hit Log for Monday, December 08, 1997\r\n\r\none\r\ntwo\r\n");
  // This is mode 0644: the owner writes, everyone reads.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(AppendLogLineTest, ExistingNonEmptyFileGetsNoHeading) {
  // What the file holds does not matter, only that it is not empty: even one byte holds the
  // heading back. Opening the stream truncates the file, so each pass starts over, and its braces
  // close it before the append.
  for (const char* existing : {"x", "\r\n", "Hit Log for someone else\r\n"}) {
    SCOPED_TRACE(existing);
    { std::ofstream(file, std::ios::binary) << existing; }
    ASSERT_EQ(AppendLogLine(file, kDec08, "line\r\n", error), kWritten) << error;
    EXPECT_EQ(Contents(), std::string(existing) + "line\r\n");
  }
}

// The heading depends on the size of the file, not on whether the file had to be created.
TEST_F(AppendLogLineTest, EmptyExistingFileGetsTheHeading) {
  { std::ofstream(file, std::ios::binary); }
  ASSERT_EQ(AppendLogLine(file, kDec08, "line\r\n", error), kWritten) << error;
  EXPECT_EQ(Contents(), LogHeading(kDec08) + "line\r\n");
}

// A folder can't be opened for writing, and waiting would not help, so the result is kFailed and
// not kWait. The message is the path followed by the system's text for the error.
TEST_F(AppendLogLineTest, FolderInThePlaceOfTheFileFailsNamingTheFile) {
  fs::create_directory(file);
  EXPECT_EQ(AppendLogLine(file, kDec08, "line\r\n", error), platform::AppendResult::kFailed);
  EXPECT_EQ(error, file + ": Is a directory");
}

// A lock held by another writer is not waited for: the line is to be tried again, and the
// file is left as it was until then.
TEST_F(AppendLogLineTest, FileLockedByAnotherWriterIsWrittenWhenTriedAgainAfterward) {
  { std::ofstream(file, std::ios::binary) << "kept\r\n"; }
  // flock ties the lock to this open of the file, so a second open conflicts with it even within
  // one process. Read access is enough for an exclusive lock.
  int other = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  EXPECT_EQ(AppendLogLine(file, kDec08, "line\r\n", error), platform::AppendResult::kWait);
  // rfind with position 0 tests for a prefix: the message must name the file, while the reason
  // after it is left open.
  EXPECT_EQ(error.rfind(file + ": ", 0), 0u) << error;
  EXPECT_EQ(Contents(), "kept\r\n");
  // Closing the only descriptor of that open drops the lock.
  close(other);
  ASSERT_EQ(AppendLogLine(file, kDec08, "line\r\n", error), kWritten) << error;
  EXPECT_EQ(Contents(), "kept\r\nline\r\n");
}

// --- The console view's line --------------------------------------------------------------

struct ConsoleCase {
  const char* name;
  CHitDoc hit;
  std::string line;
};

// Builds a table row's hit in one expression; fields not set here keep what CHitDoc's constructor
// gives them.
CHitDoc Hit(std::string name, std::string folder, int count, std::string url) {
  CHitDoc hit;
  hit.hitName = std::move(name);
  hit.folder = std::move(folder);
  hit.hitCount = count;
  hit.lastUrl = std::move(url);
  return hit;
}

// Unlike the file's lines, these end in a bare LF. An empty folder still keeps both of its tabs,
// so the count stays in the fourth column.
TEST(FormatConsoleLine, TimeNameFolderCountAndUrlByTabs) {
  const ConsoleCase cases[] = {
      {"document", Hit("a.html", "/w/docs/", 3, "/docs/a.html"),
       "12/08/97 14:03:22\ta.html\t/w/docs/\t3\t/docs/a.html\n"},
      {"status hit has an empty folder", Hit("404 Not Found", "", 12, "/nope"),
       "12/08/97 14:03:22\t404 Not Found\t\t12\t/nope\n"},
      {"control bytes escaped in name, folder and url",
       Hit("a\nb", "/w/\x1b]0;x\x07/", 1, "/a\nb\r"),
       "12/08/97 14:03:22\ta%0Ab\t/w/%1B]0;x%07/\t1\t/a%0Ab%0D\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatConsoleLine(c.hit, kDec08), c.line);
  }
}

}  // namespace
