// The platform layer: full paths and attributes, the event loop's routing, posting, timers
// and idle hook, the loop run from another loop, the asynchronous socket's notifications, and
// the background writer, and the calendar fields of a time value.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/async_socket.h"
#include "platform/background_writer.h"
#include "platform/child_reaper.h"
#include "platform/clock.h"
#include "platform/display_probe.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace {

TEST(GetFullPathName, ResolvesDotsAndSlashesLexically) {
  struct {
    const char* path;
    const char* full;
  } cases[] = {
      {"/srv/www/a/../b", "/srv/www/b"},
      {"/srv/www/./a//b", "/srv/www/a/b"},
      {"/srv/www/..", "/srv"},
      {"/srv/www/../../../..", "/"},
      {"/srv/www/sub/", "/srv/www/sub/"},
      {"/srv/www/a/..", "/srv/www"},
      {"/srv/www/.../x", "/srv/www/.../x"},
      {"/", "/"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    ASSERT_TRUE(platform::GetFullPathName(c.path, out));
    EXPECT_EQ(out, c.full);
  }
  std::string out;
  ASSERT_TRUE(platform::GetFullPathName("rel/x", out));
  EXPECT_EQ(out, platform::CurrentFolder() + "/rel/x");
  EXPECT_FALSE(platform::GetFullPathName("/" + std::string(5000, 'a'), out));
}

// Only the file systems known to tell inotify of every change are trusted by the cache of
// answers: a network or user-space one accepts watches and stays silent.
TEST(FileSystemSendsChanges, TrustsLocalFileSystemsOnly) {
  struct Case {
    long type;
    bool trusted;
  } cases[] = {
      {0xEF53, true},                           // ext4
      {0x58465342, true},                       // xfs
      {static_cast<long>(0x9123683EL), true},   // btrfs
      {0x01021994, true},                       // tmpfs
      {static_cast<long>(0xF2F52010L), true},   // f2fs
      {0x6969, false},                          // NFS
      {0x65735546, false},                      // FUSE
      {0x794C7630, false},                      // overlay
      {static_cast<long>(0xFE534D42L), false},  // SMB2
      {0x517B, false},                          // SMB
      {0x9FA0, false},                          // proc
      {0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::FileSystemSendsChanges(c.type), c.trusted) << std::hex << c.type;
}

// A snapshot is taken only of a regular file, named by its path and no link, small enough.
TEST(SnapshotSmallFile, RefusesLinksRenamedFilesAndLargeOnes) {
  std::string folder = ::testing::TempDir() + "tpws-snapshot-XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string file = folder + "/a.txt";
  const std::string link = folder + "/link.txt";
  {
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("twelve bytes", f);
    fclose(f);
  }
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  platform::OpenedFile opened;
  ASSERT_EQ(platform::OpenRegularFile(file, opened), platform::OpenResult::kOpened);
  platform::FileSnapshot snapshot;
  struct statfs system;
  ASSERT_EQ(statfs(folder.c_str(), &system), 0);
  if (platform::FileSystemSendsChanges(static_cast<long>(system.f_type))) {
    EXPECT_TRUE(platform::SnapshotSmallFile(opened.fd.get(), file, 12, snapshot));
    EXPECT_EQ(snapshot.bytes, "twelve bytes");
  }
  EXPECT_FALSE(platform::SnapshotSmallFile(opened.fd.get(), file, 11, snapshot));
  EXPECT_FALSE(platform::SnapshotSmallFile(opened.fd.get(), link, 12, snapshot));
  ASSERT_EQ(rename(link.c_str(), file.c_str()), 0);  // another name now at the path
  EXPECT_FALSE(platform::SnapshotSmallFile(opened.fd.get(), file, 12, snapshot));
  unlink(file.c_str());
  rmdir(folder.c_str());
}

TEST(GetFileAttributes, HiddenByDotNamesBelowTheRoot) {
  char pattern[] = "/tmp/.tpws-attr-XXXXXX";  // a dot in the root's own name never counts
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string root = pattern;
  ASSERT_EQ(mkdir((root + "/.git").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  for (const char* name : {"/.git/config", "/sub/.env", "/sub/page.html"})
    std::ofstream(root + name) << "x";
  using namespace platform;
  struct {
    std::string path;
    std::uint32_t bits;
  } cases[] = {
      {root, FILE_ATTRIBUTE_DIRECTORY},
      {root + "/sub", FILE_ATTRIBUTE_DIRECTORY},
      {root + "/sub/page.html", FILE_ATTRIBUTE_NORMAL},
      {root + "/sub/.env", FILE_ATTRIBUTE_HIDDEN},
      {root + "/.git", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {root + "/.git/config", FILE_ATTRIBUTE_HIDDEN},
      {root + "/missing", INVALID_FILE_ATTRIBUTES},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetFileAttributes(c.path, root), c.bits);
  }
  // With "/" as the root every component counts, the temporary folder's dot name too.
  EXPECT_EQ(GetFileAttributes(root + "/sub/page.html", "/"), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(GetFileAttributes("/tmp", "/"), FILE_ATTRIBUTE_DIRECTORY);
  std::system(("rm -rf '" + root + "'").c_str());
}

// A handler on an eventfd that records what it got, and can remove another handler. With
// `consume` it reads its event, as a real handler uses up its readiness.
struct Probe : platform::EventHandler {
  int fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // readable from the start
  int events = 0;
  bool consume = false;
  std::function<void()> onEvent;
  ~Probe() override { close(fd); }
  void OnEvents(std::uint32_t) override {
    ++events;
    std::uint64_t count;
    if (consume) {
      EXPECT_EQ(read(fd, &count, sizeof count), 8);
    }
    if (onEvent) onEvent();
  }
};

// True when the descriptor becomes readable within the time.
bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

TEST(ToUtc, GivesTheFieldsTheCLibraryGives) {
  // Around the epoch, leap days of 2000 and 2100, the last HTTP date, year 1 and year 0,
  // then a sweep over ±3,000 years in steps that land on every hour and weekday.
  std::vector<platform::TimeValue> times = {0,
                                            -1,
                                            86399,
                                            86400,
                                            951782400,
                                            951868799,
                                            4107542400LL,
                                            4107455999LL,
                                            253402300799LL,
                                            -62135596800LL,
                                            -62167219200LL};
  for (platform::TimeValue t = -94670856000LL; t < 94670856000LL; t += 9999991) times.push_back(t);
  for (platform::TimeValue t : times) {
    std::time_t value = static_cast<std::time_t>(t);
    std::tm expected{};
    ASSERT_NE(gmtime_r(&value, &expected), nullptr);
    std::tm got{};
    ASSERT_TRUE(platform::ToUtc(t, got));
    SCOPED_TRACE(t);
    EXPECT_EQ(got.tm_year, expected.tm_year);
    EXPECT_EQ(got.tm_mon, expected.tm_mon);
    EXPECT_EQ(got.tm_mday, expected.tm_mday);
    EXPECT_EQ(got.tm_hour, expected.tm_hour);
    EXPECT_EQ(got.tm_min, expected.tm_min);
    EXPECT_EQ(got.tm_sec, expected.tm_sec);
    EXPECT_EQ(got.tm_wday, expected.tm_wday);
    EXPECT_EQ(got.tm_yday, expected.tm_yday);
    EXPECT_EQ(got.tm_isdst, 0);
    if (HasFailure()) return;  // one wrong time is enough to show
  }
}

TEST(EventLoop, HandlerRemovedDuringABatchGetsNoFurtherEvent) {
  platform::EventLoop loop;
  auto first = std::make_unique<Probe>();
  auto second = std::make_unique<Probe>();
  ASSERT_TRUE(loop.Add(*first, first->fd, EPOLLIN));
  ASSERT_TRUE(loop.Add(*second, second->fd, EPOLLIN));
  // Whichever runs first destroys the other: its event, already in this batch, must not
  // reach the destroyed object.
  Probe* firstRaw = first.get();
  first->onEvent = [&] { second.reset(); };
  second->onEvent = [&] { first.reset(); };
  loop.RunOnce(100);
  int delivered = (first ? first->events : 0) + (second ? second->events : 0);
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(first == nullptr || first.get() == firstRaw);
}

TEST(EventLoop, PostedFunctionsRunOnTheLoopThreadInOrder) {
  platform::EventLoop loop;
  std::vector<int> seen;
  std::thread::id loopThread = std::this_thread::get_id();
  bool sameThread = true;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i)
      loop.Post([&, i] {
        seen.push_back(i);
        sameThread = sameThread && std::this_thread::get_id() == loopThread;
        if (i == 2) loop.Quit();
      });
  });
  loop.Run();
  poster.join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(sameThread);
}

// A CGI run's notice is queued this way from within the run's own start, whose caller keeps
// the run only after it returns: the function must not run before the handler has returned,
// and must run in the same turn, since nothing wakes the loop for it.
TEST(EventLoop, FunctionQueuedAfterTheCurrentHandlerRunsWhenItReturnsInTheSameTurn) {
  platform::EventLoop loop;
  Probe probe;
  probe.consume = true;
  std::vector<std::string> order;
  probe.onEvent = [&] {
    loop.RunAfterCurrent([&] {
      order.push_back("queued");
      // Queued from a queued function: the same turn runs it as well.
      loop.RunAfterCurrent([&] { order.push_back("queued again"); });
    });
    order.push_back("handler returns");
  };
  ASSERT_TRUE(loop.Add(probe, probe.fd, EPOLLIN));
  loop.RunOnce(0);
  EXPECT_EQ(order, (std::vector<std::string>{"handler returns", "queued", "queued again"}));
  loop.Remove(probe);
  // Outside a turn nothing would run it within one: it is posted, and the loop's descriptor
  // is readable until a turn has run it.
  bool ran = false;
  loop.RunAfterCurrent([&] { ran = true; });
  pollfd ready{loop.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 0), 1);
  loop.RunOnce(0);
  EXPECT_TRUE(ran);
}

TEST(EventLoop, TimersFireByDeadlineAndCanBeCancelled) {
  platform::EventLoop loop;
  std::vector<int> order;
  loop.AddTimer(std::chrono::milliseconds(30), [&] {
    order.push_back(2);
    loop.Quit();
  });
  loop.AddTimer(std::chrono::milliseconds(10), [&] { order.push_back(1); });
  auto cancelled = loop.AddTimer(std::chrono::milliseconds(20), [&] { order.push_back(9); });
  loop.CancelTimer(cancelled);
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(EventLoop, IdleHookRunsAfterEveryBatchUntilItHasNoMoreWork) {
  platform::EventLoop loop;
  std::vector<long> counts;
  loop.SetIdleHook([&](long count) {
    counts.push_back(count);
    return count < 2;
  });
  loop.Post([] {});
  loop.RunOnce(100);
  EXPECT_EQ(counts, (std::vector<long>{0, 1, 2}));
}

// A host loop (the desktop's) sees only fd(): a timer that is due must make it readable.
TEST(EventLoop, DueTimerMakesTheDescriptorReadable) {
  platform::EventLoop loop;
  loop.AddTimer(std::chrono::seconds(600), [] {});
  EXPECT_FALSE(Readable(loop.fd(), 0)) << "readable with nothing due";
  bool fired = false;
  loop.AddTimer(std::chrono::milliseconds(20), [&] { fired = true; });
  ASSERT_TRUE(Readable(loop.fd(), 10000)) << "a due timer left fd() quiet";
  loop.RunOnce(0);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(Readable(loop.fd(), 0)) << "still readable with the next timer far off";
}

// Driven as the desktop drives it: a plain poll on fd(), and RunOnce(0) whenever it is
// readable. Timers, posted functions, descriptors and the idle hook all get their turn, and
// fd() never stays quiet while work is due.
TEST(EventLoop, RunsFromAPlainPollLoopAsAHostLoopDrivesIt) {
  platform::EventLoop loop;
  int ticks = 0;
  loop.AddTimer(
      std::chrono::milliseconds(5), [&] { ++ticks; }, true);
  int posted = 0;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) loop.Post([&] { ++posted; });
  });
  Probe probe;
  probe.consume = true;
  ASSERT_TRUE(loop.Add(probe, probe.fd, EPOLLIN));
  long idleCalls = 0;
  loop.SetIdleHook([&](long) {
    ++idleCalls;
    return false;
  });
  for (int round = 0; round < 10000 && (ticks < 3 || posted < 3); ++round) {
    ASSERT_TRUE(Readable(loop.fd(), 10000)) << "fd() stayed quiet with work due";
    loop.RunOnce(0);
  }
  poster.join();
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(posted, 3);
  EXPECT_EQ(probe.events, 1);
  EXPECT_GT(idleCalls, 0);
}

// A handler that runs the loop again, as a modal dialog opened from a handler does. What the
// inner turn removes is never called again, and what it served is not served twice for the
// same readiness by the outer batch; only the outermost turn frees (checked by ASan too).
TEST(EventLoop, NestedTurnNeitherCallsARemovedHandlerNorCallsOneTwice) {
  platform::EventLoop loop;
  std::map<Probe*, std::unique_ptr<Probe>> probes;
  std::vector<Probe*> order;
  bool nested = false, inInner = false, removedOne = false;
  Probe* removed = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto probe = std::make_unique<Probe>();
    probe->consume = true;
    Probe* self = probe.get();
    probe->onEvent = [&, self] {
      order.push_back(self);
      if (!nested) {
        nested = inInner = true;
        loop.RunOnce(0);  // the "modal dialog"
        inInner = false;
      } else if (inInner && !removedOne) {
        // The first handler of the inner turn destroys a probe not yet called, whose event
        // both the inner and the outer batch already hold.
        removedOne = true;
        for (const auto& [raw, owned] : probes) {
          if (raw != self && std::find(order.begin(), order.end(), raw) == order.end()) {
            removed = raw;
            break;
          }
        }
        if (removed) probes.erase(removed);
      }
    };
    ASSERT_TRUE(loop.Add(*probe, probe->fd, EPOLLIN));
    probes[self] = std::move(probe);
  }
  loop.RunOnce(1000);
  ASSERT_TRUE(nested);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(order.size(), 2u) << "one handler was called twice, or a removed one was called";
  EXPECT_EQ(std::count(order.begin(), order.end(), removed), 0);
  for (auto& [raw, owned] : probes) EXPECT_EQ(owned->events, 1);
  loop.RunOnce(0);  // the next plain turn: nothing left to deliver
  EXPECT_EQ(order.size(), 2u);
}

// A socket whose peer hangs up with data still unread: OnReceive gets the data first, then
// OnClose reports the end.
TEST(CAsyncSocket, HangUpWithDataPendingDeliversTheDataFirst) {
  struct Recorder : platform::CAsyncSocket {
    std::vector<std::string> seen;
    void OnReceive(int) override {
      char buffer[1024];
      int n = Receive(buffer, sizeof buffer);
      seen.push_back("receive " + (n > 0 ? std::string(buffer, n) : std::to_string(n)));
    }
    void OnClose(int) override { seen.push_back("close"); }
  };
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  platform::EventLoop loop;
  Recorder socket;
  ASSERT_TRUE(socket.Attach(loop, pair[0], platform::FD_READ | platform::FD_CLOSE));
  ASSERT_EQ(write(pair[1], "last words", 10), 10);
  close(pair[1]);  // a hang-up: both directions are gone at once
  for (int i = 0; i < 100 && (socket.seen.empty() || socket.seen.back() != "close"); ++i)
    loop.RunOnce(1000);
  EXPECT_EQ(socket.seen, (std::vector<std::string>{"receive last words", "close"}));
}

// A loopback peer's long answers change their congestion control, so a client elsewhere
// taken for one would have its stream sent under a control the system did not choose.
TEST(IsLoopbackAddress, TakesTheWholeLoopbackNetOfBothFamiliesAndNothingElse) {
  const struct {
    int family;
    const char* text;
    bool loopback;
  } cases[] = {
      {AF_INET, "127.0.0.1", true},
      {AF_INET, "127.254.3.9", true},
      {AF_INET, "128.0.0.1", false},
      {AF_INET, "10.127.0.1", false},
      {AF_INET, "0.0.0.0", false},
      {AF_INET6, "::1", true},
      {AF_INET6, "::ffff:127.0.0.1", true},
      {AF_INET6, "::ffff:192.168.1.127", false},
      {AF_INET6, "::2", false},
      {AF_INET6, "fe80::1", false},
      {AF_INET6, "::", false},
      {AF_INET6, "::127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage address{};
    address.ss_family = static_cast<sa_family_t>(c.family);
    void* bytes = c.family == AF_INET
                      ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr)
                      : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    ASSERT_EQ(inet_pton(c.family, c.text, bytes), 1);
    EXPECT_EQ(platform::IsLoopbackAddress(address), c.loopback);
  }
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  EXPECT_FALSE(platform::IsLoopbackAddress(local));
}

// An accepted socket inherits TCP_NODELAY from the listener and knows its peer from the
// accept; its input is handled at once, and it joins the loop only when the handler is left
// waiting for more.
TEST(CAsyncSocket, AcceptedSocketIsReadAtOnceAndJoinsTheLoopOnlyToWait) {
  struct Reader : platform::CAsyncSocket {
    bool closeAfterRead = false;
    std::string received;
    void OnReceive(int) override {
      char buffer[64];
      int n = Receive(buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      if (closeAfterRead) Close();
    }
    bool watched() const { return registration() != nullptr; }
  };
  platform::EventLoop loop;
  platform::CAsyncSocket listener;
  ASSERT_TRUE(listener.Create(loop, 0, platform::FD_ACCEPT, "127.0.0.1"));
  ASSERT_TRUE(listener.Listen(8));
  for (bool closeAfterRead : {true, false}) {
    SCOPED_TRACE(closeAfterRead ? "answered at once" : "left waiting");
    platform::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(listener.GetBoundPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(send(client.get(), "hello", 5, 0), 5);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&from), &size), 0);
    pollfd ready{listener.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);

    Reader accepted;
    accepted.closeAfterRead = closeAfterRead;
    ASSERT_TRUE(listener.Accept(accepted, loop));
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(getsockopt(accepted.fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    std::string address;
    int port = 0;
    ASSERT_TRUE(accepted.GetPeerName(address, port));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, ntohs(from.sin_port));
    EXPECT_TRUE(accepted.PeerIsLoopback());

    ASSERT_TRUE(accepted.HandleInputNow(platform::FD_READ | platform::FD_CLOSE));
    EXPECT_EQ(accepted.received, "hello");
    EXPECT_EQ(accepted.watched(), !closeAfterRead);
  }
}

}  // namespace

namespace {

// Items the sink could not write yet are handed to it again, before the ones that came
// later, and they count toward the bound while they wait; Stop tells how many were left.
// A batch the sink has in hand is not written yet: while the sink works on it the queue is
// empty, but the bound still counts its bytes.
TEST(BackgroundWriter, BatchInTheSinksHandCountsTowardTheBound) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inHand = false, release = false;
  platform::BackgroundWriter<std::string> writer(10, [&](std::vector<std::string>& batch) {
    std::unique_lock<std::mutex> lock(mutex);
    inHand = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return batch.size();
  });
  ASSERT_TRUE(writer.Queue("a", 10));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inHand; }));
  }
  EXPECT_FALSE(writer.Queue("b", 4)) << "taken past the bound while a batch was in hand";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(20)));
  EXPECT_TRUE(writer.Queue("c", 4));
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(20)));
}

TEST(BackgroundWriter, ItemsLeftBySinkWaitFirstAndStayCounted) {
  std::mutex mutex;
  bool refusing = true;
  std::vector<std::string> written;
  platform::BackgroundWriter<std::string> writer(10, [&](std::vector<std::string>& batch) {
    std::lock_guard<std::mutex> lock(mutex);
    if (refusing) return std::size_t{0};
    written.insert(written.end(), batch.begin(), batch.end());
    return batch.size();
  });
  ASSERT_TRUE(writer.Queue("a", 4));
  EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(100)));  // handed back, waiting
  ASSERT_TRUE(writer.Queue("b", 4));
  EXPECT_FALSE(writer.Queue("c", 4));  // "a" still counts
  {
    std::lock_guard<std::mutex> lock(mutex);
    refusing = false;
  }
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(20)));
  ASSERT_TRUE(writer.Queue("c", 4));
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(20)));
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c"}));

  {
    std::lock_guard<std::mutex> lock(mutex);
    refusing = true;
  }
  ASSERT_TRUE(writer.Queue("d", 1));
  ASSERT_TRUE(writer.Queue("e", 1));
  EXPECT_EQ(writer.Stop(std::chrono::milliseconds(100)), 2u);
  EXPECT_FALSE(writer.Queue("f", 1));
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// A listening socket that never accepts: a connection completes in the kernel's backlog,
// which is all the display probe asks of a display server.
platform::UniqueFd Listen(int family, const sockaddr* address, socklen_t length) {
  platform::UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(fd.get(), address, length) != 0 || listen(fd.get(), 4) != 0) fd.reset();
  return fd;
}

platform::UniqueFd ListenUnix(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
  return Listen(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
}

// Each kind of display name reaches a server that listens where the name says, and the
// same names answer nothing once it is gone; names of no known form never answer.
TEST(DisplayProbe, ReachesTheServerEachNameFormNamesAndNothingElse) {
  sockaddr_in tcp{};
  tcp.sin_family = AF_INET;
  tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  platform::UniqueFd tcpServer = Listen(AF_INET, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp);
  ASSERT_TRUE(tcpServer.valid());
  socklen_t size = sizeof tcp;
  getsockname(tcpServer.get(), reinterpret_cast<sockaddr*>(&tcp), &size);
  const std::string tcpNumber = std::to_string(ntohs(tcp.sin_port) - 6000);

  // The abstract namespace is shared by every test of the machine: take a free number.
  platform::UniqueFd localServer;
  std::string local;
  for (int n = 50000 + getpid() % 9000; !localServer.valid() && n < 60000; ++n) {
    local = std::to_string(n);
    localServer = ListenUnix("/tmp/.X11-unix/X" + local, true);
  }
  ASSERT_TRUE(localServer.valid());

  const char* base = std::getenv("TPWS_TEST_TMP");
  fs::path parent = base && *base ? base : "/tmp";
  fs::create_directories(parent);
  std::string runtime = (parent / "wl-XXXXXX").string();
  ASSERT_NE(mkdtemp(runtime.data()), nullptr);
  platform::UniqueFd waylandServer = ListenUnix(runtime + "/wayland-7", false);
  ASSERT_TRUE(waylandServer.valid());

  const std::vector<std::string> xNames = {":" + local, ":" + local + ".0", "unix:" + local + ".1",
                                           "127.0.0.1:" + tcpNumber,
                                           "localhost:" + tcpNumber + ".0"};
  for (const std::string& name : xNames) EXPECT_TRUE(platform::XDisplayAnswers(name)) << name;
  EXPECT_TRUE(platform::WaylandDisplayAnswers("wayland-7", runtime));
  EXPECT_TRUE(platform::WaylandDisplayAnswers(runtime + "/wayland-7", ""));
  EXPECT_FALSE(platform::WaylandDisplayAnswers("wayland-7", ""));
  EXPECT_FALSE(platform::WaylandDisplayAnswers("wayland-8", runtime));
  for (const char* name : {"", "0", ":", ":x", ":1x", "127.0.0.1:", ":123456"})
    EXPECT_FALSE(platform::XDisplayAnswers(name)) << name;

  tcpServer.reset();
  localServer.reset();
  waylandServer.reset();
  for (const std::string& name : xNames) EXPECT_FALSE(platform::XDisplayAnswers(name)) << name;
  EXPECT_FALSE(platform::WaylandDisplayAnswers(runtime + "/wayland-7", ""));
  fs::remove_all(runtime);
}

// Qt's plugins are found by their file names in a folder's platforms/, in any of the folders.
TEST(QtPlatformPlugin, IsFoundByItsFileNameInAnyFolder) {
  const char* base = std::getenv("TPWS_TEST_TMP");
  fs::path parent = base && *base ? base : "/tmp";
  fs::create_directories(parent);
  std::string top = (parent / "qtp-XXXXXX").string();
  ASSERT_NE(mkdtemp(top.data()), nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the second folder's platforms/
    bool wayland, xcb;
  } cases[] = {
      {"none", {}, false, false},
      {"the generic Wayland plugin", {"libqwayland-generic.so"}, true, false},
      {"the EGL Wayland plugin", {"libqwayland-egl.so"}, true, false},
      {"X11's", {"libqxcb.so"}, false, true},
      {"both", {"libqxcb.so", "libqwayland-generic.so"}, true, true},
      {"not a library", {"libqwayland-generic.so.debug", "libqxcb.txt"}, false, false},
      {"another platform", {"libqoffscreen.so", "libqwaylandx.so"}, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = fs::path(top) / std::to_string(n++);
    fs::create_directories(folder / "platforms");
    for (const std::string& file : c.files) std::ofstream(folder / "platforms" / file).put('x');
    const std::vector<std::string> folders = {top + "/absent", folder.string()};
    EXPECT_EQ(platform::QtPlatformPluginPresent(folders, "wayland"), c.wayland);
    EXPECT_EQ(platform::QtPlatformPluginPresent(folders, "xcb"), c.xcb);
  }
  fs::remove_all(top);
}

}  // namespace

namespace {

// At exit a group whose members have all ended is not waited for, also when one of them is a
// zombie no one has reaped yet (its parent is gone, and the system's init takes its time):
// the exit path tells ended from running as the running path does, and so takes no part of
// the exit grace for it. The test process stands in for a slow init as the subreaper that
// inherits the zombie and does not reap it until the end.
TEST(ChildReaper, ExitDoesNotWaitForAGroupOfZombies) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  const pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    setpgid(0, 0);
    const pid_t member = fork();
    if (member == 0) _exit(0);
    // The member is left a zombie: its end is waited for but it is not reaped.
    siginfo_t info{};
    if (member > 0) waitid(P_PID, static_cast<id_t>(member), &info, WEXITED | WNOWAIT);
    (void)!write(told[1], &member, sizeof member);
    _exit(0);
  }
  close(told[1]);
  setpgid(leader, leader);
  platform::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, leader, 0)));
  ASSERT_TRUE(pidfd.valid());
  pid_t zombie = 0;
  ASSERT_EQ(read(told[0], &zombie, sizeof zombie), static_cast<ssize_t>(sizeof zombie));
  close(told[0]);
  ASSERT_GT(zombie, 0);
  // Once its parent has ended the member is this process's, still a zombie in the group.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT), 0);

  platform::EventLoop loop;
  {
    platform::ChildReaper reaper(loop);
    reaper.Adopt(leader, std::move(pidfd));
    ASSERT_EQ(reaper.Count(), 1);  // the group is not empty: it holds the zombie
    const auto start = std::chrono::steady_clock::now();
    reaper.CloseAll();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reaper.Count(), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(took, std::chrono::milliseconds(platform::ChildReaper::kExitGrace) / 4);
#endif
  }
  EXPECT_EQ(waitpid(zombie, nullptr, 0), zombie);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
