// Live reload through the server document: a change under the root reaches a stream on
// whichever loop holds it, and turning live reload off ends the streams.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event_loop.h"
#include "platform/unique_fd.h"
#include "server/tpws_doc.h"

namespace {

using namespace std::chrono_literals;

class LiveReloadDocument : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tpws-live-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // Runs the document's loop until the condition holds or 10 s have passed.
  bool Serve(platform::EventLoop& loop, const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.RunOnce(10);
    }
    return true;
  }
  std::string root_;
};

TEST_P(LiveReloadDocument, AChangeReachesTheStreamAndTurningOffEndsIt) {
  platform::EventLoop loop;
  CTpwsDoc doc(loop, nullptr);
  doc.ioThreads = GetParam();
  doc.liveReloadThisRun = true;
  doc.SetOverrides({root_, 0});
  doc.OnNewDocument();
  ASSERT_TRUE(doc.listenSocket);
  ASSERT_TRUE(doc.liveReload);

  // The client reads on a thread of its own while this one serves.
  std::mutex mutex;
  std::string received;
  std::atomic<bool> ended = false;
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(doc.port));
  ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /.well-known/tpws-live-reload/events HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0) {
      std::lock_guard lock(mutex);
      received.append(buffer, static_cast<std::size_t>(n));
    }
    ended = true;
  });
  auto holds = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    return received.find(text) != std::string::npos;
  };
  EXPECT_TRUE(Serve(loop, [&] { return holds("retry: 1000\n\n"); }));
  std::ofstream(root_ + "/page.html") << "changed";
  EXPECT_TRUE(Serve(loop, [&] { return holds("data: [\"/page.html\"]\n\n"); }));

  ServerSettings off = doc.settings();
  off.liveReload = false;
  doc.ApplySettings(off);
  EXPECT_TRUE(Serve(loop, [&] { return ended.load(); }));
  if (!ended) shutdown(fd.get(), SHUT_RDWR);
  reader.join();
}

INSTANTIATE_TEST_SUITE_P(Loops, LiveReloadDocument, ::testing::Values(1, 3));

}  // namespace
