// A connection driven over a socketpair on its own loop and engine: what the client reads
// when the file cannot go through sendfile.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "http/engine.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "platform/event_loop.h"

namespace {

namespace fs = std::filesystem;

// Holds a reference to each request, so that bytesSent can still be read once the connection has
// gone.
struct Site : ServerContext {
  void AddRequest(CRequest* request) override { requests.emplace_back(request); }
  std::vector<Ref<CRequest>> requests;
};

// A file system that cannot hand pages to a socket: every sendfile is refused with EINVAL.
class NoSendfileConnection : public CRequestSocket {
 public:
  using CRequestSocket::CRequestSocket;
  long long SendFile(int, long long, long long) override {
    ++refused;
    SetLastError(EINVAL);
    return platform::SOCKET_ERROR;
  }
  // Static, so the count can be read without the connection object, which the test does not touch
  // after attaching it.
  static inline int refused = 0;
};

TEST(Connection, FileSentByReadAndSendWhenSendfileIsRefusedKeepsItsOffset) {
  const char* base = std::getenv("TPWS_TEST_TMP");
  fs::path parent = base && *base ? base : "/tmp";
  fs::create_directories(parent);
  // mkdtemp writes the final name over the X's, so it needs a modifiable string.
  std::string root = (parent / "conn-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  // Several read-and-send steps past the first chunk, with no two steps alike.
  std::string content(5 * 64 * 1024 + 777, '\0');
  // The fixed seed gives the same bytes on every run. A step that lost its offset would repeat or
  // skip bytes and show up in the comparison.
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // asked for.
  std::ofstream(root + "/big.bin", std::ios::binary) << content;

  platform::EventLoop loop;
  BodyBudget bodies;
  Engine engine(loop, bodies);
  Site site;
  site.rootFolder = root;
  int pair[2];
  // Both ends are non-blocking: client and server share this thread, and a client read that waited
  // would keep the loop from turning.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  auto* connection = new NoSendfileConnection(&site, engine);
  ASSERT_TRUE(connection->Attach(loop, pair[0], platform::FD_READ | platform::FD_CLOSE));
  const std::string ask = "GET /big.bin HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(pair[1], ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));

  std::string received;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each turn empties the client's end, making room for the next send. EAGAIN means more may come;
  // end of file or another error ends the loop, and the deadline ends it if the connection never
  // closes.
  for (bool open = true; open && std::chrono::steady_clock::now() < deadline;) {
    loop.RunOnce(100);
    char buffer[65536];
    ssize_t n;
    while ((n = read(pair[1], buffer, sizeof buffer)) > 0) received.append(buffer, n);
    open = n < 0 && errno == EAGAIN;
  }
  close(pair[1]);
  fs::remove_all(root);

  EXPECT_GT(NoSendfileConnection::refused, 0) << "the fallback was never taken";
  EXPECT_EQ(engine.LiveCount(), 0);
  std::size_t blank = received.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(received.compare(0, 17, "HTTP/1.0 200 OK\r\n"), 0);
  std::string body = received.substr(blank + 4);
  ASSERT_EQ(body.size(), content.size());
  // A plain truth check, so that a failure does not print 328457 random bytes.
  EXPECT_TRUE(body == content) << "the body differs from the file";
  ASSERT_EQ(site.requests.size(), 1u);
  // The count covers the status line and headers as well as the body.
  EXPECT_EQ(site.requests[0]->bytesSent, static_cast<long long>(received.size()));
}

}  // namespace
