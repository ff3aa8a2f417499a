// A restart of listening: on a changed port the connections the system had accepted already
// are taken before the old socket closes, and on the same port the socket is kept; whether the
// document's own loop serves or I/O loops of their own do. The one listening socket keeps its
// port to itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "platform/unique_fd.h"
#include "server/io_loop.h"
#include "server/tpws_doc.h"

namespace {

using platform::UniqueFd;

UniqueFd Connect(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  timeval limit{20, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Everything the server sends until it closes; "reset" when it cut the connection.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return text;
    if (n < 0) return errno == ECONNRESET ? "reset" : "error " + std::to_string(errno);
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request on a new connection, and everything the server sends until it closes, read
// while the document's loop turns (it serves when no I/O loop of its own does).
std::string AskTurning(platform::EventLoop& loop, int port, const std::string& request) {
  UniqueFd client = Connect(port);
  if (!client.valid()) return "refused";
  send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  std::atomic<bool> read = false;
  std::thread reader([&] {
    answer = ReadAll(client.get());
    read = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!read && std::chrono::steady_clock::now() < deadline) loop.RunOnce(10);
  reader.join();
  return answer;
}

int BindError(int port) {
  UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int zero = 0, one = 1;
  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  return bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

class Restart : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tpws-listen-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::ofstream(root_ + "/page.html") << "the page";
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  // Serves the test's root with the test's number of loops on a port the system picks.
  void Open(CTpwsDoc& doc) {
    doc.ioThreads = GetParam();
    doc.SetOverrides({root_, 0});
    doc.OnNewDocument();
  }
  std::string root_;
};

TEST_P(Restart, ConnectionsWaitingInTheBacklogAreAnsweredAndTheOldPortIsLetGo) {
  constexpr int kClients = 24;
  platform::EventLoop loop;
  CTpwsDoc doc(loop, nullptr);
  Open(doc);
  ASSERT_TRUE(doc.listenSocket);
  const int oldPort = doc.port;
  EXPECT_EQ(BindError(oldPort), EADDRINUSE) << "a second server must find the port in use";

  // Nobody accepts meanwhile: the document's loop is not run, and every I/O loop is held by a
  // posted function until the restart has begun.
  std::atomic<bool> release = false;
  for (const auto& io : doc.ioLoops())
    io->loop().Post([&release] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect(oldPort));
    ASSERT_TRUE(clients.back().valid());
    const char request[] = "GET /page.html HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(clients.back().get(), request, sizeof request - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof request - 1));
  }
  std::thread releaser([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
  });
  doc.port = 0;  // the system picks another port
  doc.OnServerRestart();
  releaser.join();
  ASSERT_TRUE(doc.listenSocket);

  std::atomic<bool> read = false;
  std::vector<std::string> answers(kClients);
  std::thread reader([&] {
    for (int i = 0; i < kClients; ++i) answers[i] = ReadAll(clients[i].get());
    read = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!read && std::chrono::steady_clock::now() < deadline) loop.RunOnce(10);
  reader.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(answers[i].substr(0, 16), "HTTP/1.0 200 OK\r") << "client " << i;
    EXPECT_NE(answers[i].find("\r\n\r\nthe page"), std::string::npos) << "client " << i;
  }
  // Once every loop has let go, the old socket is closed and its port free.
  while (BindError(oldPort) != 0 && std::chrono::steady_clock::now() < deadline) loop.RunOnce(10);
  EXPECT_EQ(BindError(oldPort), 0) << "the old socket is closed";
  // The new socket serves too.
  EXPECT_EQ(AskTurning(loop, doc.port, "GET /page.html HTTP/1.0\r\n\r\n").substr(0, 16),
            "HTTP/1.0 200 OK\r");
}

INSTANTIATE_TEST_SUITE_P(Threads, Restart, ::testing::Values(1, 4));

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class RestartUnderLoad : public Restart {};

// What the clients of the restart test saw.
struct Outcomes {
  std::atomic<int> answered = 0;
  std::atomic<int> reset = 0;
  std::atomic<int> refused = 0;
  std::atomic<int> other = 0;
};

// One client: connects, asks for a page or a program, and reads the answer, until `stop`.
void Client(int port, int index, const std::atomic<bool>& stop, Outcomes& seen) {
  for (int n = 0; !stop; ++n) {
    UniqueFd fd = Connect(port);
    if (!fd.valid()) {
      ++seen.refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const std::string request =
        (n + index) % 2 ? "GET /page.html HTTP/1.0\r\n\r\n" : "GET /run.bat HTTP/1.0\r\n\r\n";
    send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = ReadAll(fd.get());
    if (answer == "reset")
      ++seen.reset;
    else if (answer.rfind("HTTP/1.0 200 OK\r\n", 0) == 0)
      ++seen.answered;
    else
      ++seen.other;
    // As fast as they can in the normal build, where a restart that waits for the loops shows
    // in the turn's length; steady under a sanitizer, whose server is slower, so that the tests
    // that run alongside get their share of the machine.
    if (kSanitized) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A restart on the same port, while programs run and clients connect, keeps the socket: it
// listens after every restart (a program being started holds a copy of the socket, which made
// a new bind find the port in use), no waiting client is reset, and the document's thread
// never waits for a loop to serve.
TEST_P(RestartUnderLoad, RestartsOnTheSamePortKeepTheSocketAndNeverHoldTheDocumentsLoop) {
  constexpr int kRestarts = 200;
  constexpr int kClients = 6;
  std::ofstream(root_ + "/run.bat") << "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nran\\n'\n";
  ASSERT_EQ(chmod((root_ + "/run.bat").c_str(), 0755), 0);
  platform::EventLoop loop;
  CTpwsDoc doc(loop, nullptr);
  Open(doc);
  ASSERT_TRUE(doc.listenSocket);
  const int port = doc.port;

  std::atomic<bool> stop = false;
  Outcomes seen;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { Client(port, i, stop, seen); });

  using Clock = std::chrono::steady_clock;
  Clock::duration longest{};
  auto timed = [&longest](auto&& step) {
    const auto began = Clock::now();
    step();
    longest = std::max(longest, Clock::now() - began);
  };
  int notListening = 0;
  for (int i = 0; i < kRestarts; ++i) {
    timed([&] { doc.OnServerRestart(); });
    if (!doc.listenSocket || doc.port != port) ++notListening;
    // A few turns between restarts, as a window gives: each may serve, none may wait.
    for (int turn = 0; turn < 3; ++turn) timed([&] { loop.RunOnce(2); });
  }
  stop = true;
  // The clients finish their last requests on the loops, the document's one among them.
  std::atomic<int> joined = 0;
  std::thread joiner([&] {
    for (std::thread& client : clients) client.join();
    joined = 1;
  });
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!joined && Clock::now() < deadline) loop.RunOnce(10);
  joiner.join();

  EXPECT_EQ(notListening, 0) << "restarts that left the server not listening on its port";
  EXPECT_EQ(seen.reset.load(), 0) << "clients reset by a restart";
  EXPECT_EQ(seen.refused.load(), 0) << "clients refused by a restart";
  EXPECT_EQ(seen.other.load(), 0) << "answers other than 200";
  EXPECT_GT(seen.answered.load(), kClients) << "the clients were served meanwhile";
  std::printf("%d answers; the longest turn took %lld us\n", seen.answered.load(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));
  if (!kSanitized) {
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 50)
        << "the longest turn of the document's loop, in ms";
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, RestartUnderLoad, ::testing::Values(1, 8));

}  // namespace

// A folder's page kept in memory carries the server name and follows the listing switch: it
// is composed again once new settings are published, on every loop.
TEST_P(Restart, PublishedSettingsReachAPageKeptInMemory) {
  std::system(("mkdir '" + root_ + "/folder'").c_str());
  platform::EventLoop loop;
  CTpwsDoc doc(loop, nullptr);
  Open(doc);
  ASSERT_TRUE(doc.listenSocket);
  auto get = [&](const char* request) { return AskTurning(loop, doc.port, request); };
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(get("GET /folder/ HTTP/1.0\r\n\r\n").find("http://localhost/folder/"),
              std::string::npos);
  ServerSettings next = doc.settings();
  next.serverName = "renamed.example";
  doc.ApplySettings(next);
  for (int i = 0; i < 3; ++i) {
    const std::string answer = get("GET /folder/ HTTP/1.0\r\n\r\n");
    EXPECT_NE(answer.find("http://renamed.example/folder/"), std::string::npos) << answer;
  }
  next.allowListing = false;
  doc.ApplySettings(next);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(get("GET /folder/ HTTP/1.0\r\n\r\n").substr(0, 12), "HTTP/1.0 403");
}
