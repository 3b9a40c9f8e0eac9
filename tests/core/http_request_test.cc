// The transport against hostile loopback servers: the timeout bounds the
// whole request, and the interrupt check can abandon a wait.
#include "core/http/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quor::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-connection server on 127.0.0.1: reads the request head, then plays
// its part until the client goes away or the test ends.
class Server {
 public:
  enum class Mode { kAnswer, kTrickle, kSilent };

  explicit Server(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }

 private:
  // Waits up to 10 ms for `events`; false when the test is over.
  bool ready(int fd, short events) {
    while (!stop_) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!ready(fd_, POLLIN)) return;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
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
  int fd_ = -1;
  std::string address_;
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
