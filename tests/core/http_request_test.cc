// The transport against hostile loopback servers: the timeout bounds the
// whole request, and the interrupt check can abandon a wait.
#include "core/http/request.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_loopback.h"

namespace quor::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-connection server on 127.0.0.1: reads the request head, then plays
// its part until the client goes away or the test ends.
class Server {
 public:
  enum class Mode { kAnswer, kTrickle, kSilent };

  explicit Server(Mode mode) : mode_(mode), listener_(4) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  const std::string& address() const { return listener_.address(); }

 private:
  bool ready(int fd, short events) { return wait_ready(fd, events, stop_); }

  void serve() {
    if (!ready(listener_.fd(), POLLIN)) return;
    const int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && ready(conn, POLLIN)) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}";
    if (mode_ == Mode::kAnswer) {
      (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    } else if (mode_ == Mode::kTrickle) {
      // One byte every 100 ms, for up to 60 s: each read finishes quickly.
      const auto end = Clock::now() + 60s;
      for (size_t i = 0; !stop_ && Clock::now() < end; ++i) {
        if (::send(conn, &answer[i % answer.size()], 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(100ms);
      }
    } else {
      while (ready(conn, POLLIN)) {
        if (::recv(conn, buf, sizeof buf, 0) <= 0) break;
      }
    }
    ::close(conn);
  }

  Mode mode_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(HttpRequest, AnswersAreParsed) {
  Server server(Server::Mode::kAnswer);
  auto r = http_json_request(server.address(), "tok", "GET", "/v1/timers", json::Value(), 30s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::to_sorted(*r), "{\"ok\":true}");
}

// A server that sends one byte at a time never lets a single read time
// out; the deadline of the whole request still ends it.
TEST(HttpRequest, TimeoutBoundsTheWholeResponse) {
  Server server(Server::Mode::kTrickle);
  const auto t0 = Clock::now();
  auto r = http_json_request(server.address(), "tok", "GET", "/v1/timers", json::Value(), 1s);
  const double took = seconds_since(t0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Resource temporarily unavailable");
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 10.0);  // the server would go on for 60 s
}

TEST(HttpRequest, InterruptCheckAbandonsAWait) {
  Server server(Server::Mode::kSilent);
  int checks = 0;
  const InterruptCheck interrupted = [&] { return ++checks == 3; };
  const auto t0 = Clock::now();
  auto r = http_json_request(server.address(), "tok", "GET", "/v1/timers", json::Value(), 60s,
                             interrupted);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kInterrupted);
  EXPECT_EQ(checks, 3);
  EXPECT_LT(seconds_since(t0), 10.0);
}

TEST(HttpRequest, HugeTimeoutDoesNotOverflowTheDeadline) {
  Server server(Server::Mode::kAnswer);
  auto r = http_json_request(server.address(), "tok", "GET", "/v1/timers", json::Value(),
                             std::chrono::nanoseconds::max());
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace quor::http
