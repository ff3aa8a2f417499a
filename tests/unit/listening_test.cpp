// A restart of listening (a changed port) takes the connections the system had accepted
// already before the old socket closes, whether the document's own loop serves or I/O loops
// of their own do; and the one listening socket keeps its port to itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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
  std::string root_;
};

TEST_P(Restart, ConnectionsWaitingInTheBacklogAreAnsweredAndTheOldPortIsLetGo) {
  constexpr int kClients = 24;
  platform::EventLoop loop;
  CTpwsDoc doc(loop, nullptr);
  doc.ioThreads = GetParam();
  doc.SetOverrides({root_, 0});
  doc.OnNewDocument();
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
  EXPECT_FALSE(Connect(oldPort).valid()) << "the old socket is closed";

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
  // The new socket serves too.
  UniqueFd late = Connect(doc.port);
  ASSERT_TRUE(late.valid());
  send(late.get(), "GET /page.html HTTP/1.0\r\n\r\n", 27, MSG_NOSIGNAL);
  std::string lateAnswer;
  std::atomic<bool> lateRead = false;
  std::thread lateReader([&] {
    lateAnswer = ReadAll(late.get());
    lateRead = true;
  });
  while (!lateRead && std::chrono::steady_clock::now() < deadline) loop.RunOnce(10);
  lateReader.join();
  EXPECT_EQ(lateAnswer.substr(0, 16), "HTTP/1.0 200 OK\r");
}

INSTANTIATE_TEST_SUITE_P(Threads, Restart, ::testing::Values(1, 4));

}  // namespace
