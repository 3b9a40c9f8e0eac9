// Kept-alive requests against a scripted loopback server: connections are
// reused, responses are read by their framing, and a kept connection the
// server dropped is replaced without losing the request, but only when the
// server sent nothing back.
#include "core/http/session.h"

#include "core/http/response.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_loopback.h"

namespace quor::http {
namespace {

using namespace std::chrono_literals;

// What the server does with one request.
struct Reply {
  std::string bytes;   // sent back (may be a part of a response)
  bool close = false;  // then closes the connection
};

// Serves one connection at a time; `script(connection, request)` (both
// counted from 0) decides each reply.
class ScriptedServer {
 public:
  using Script = std::function<Reply(int connection, int request)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)), listener_(8) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  const std::string& address() const { return listener_.address(); }
  int connections() const { return connections_; }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  bool ready(int fd) { return wait_ready(fd, POLLIN, stop_); }

  void serve() {
    while (ready(listener_.fd())) {
      const int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      const int index = connections_++;
      std::string buf;
      char chunk[4096];
      for (int request = 0;; ++request) {
        size_t blank;
        bool open = true;
        while ((blank = buf.find("\r\n\r\n")) == std::string::npos && (open = ready(conn))) {
          const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          buf.append(chunk, static_cast<size_t>(n));
        }
        if (!open) break;
        const size_t length_at = buf.find("Content-Length: ");
        const size_t length = std::stoul(buf.substr(length_at + 16));
        while (buf.size() < blank + 4 + length && ready(conn)) {
          const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          buf.append(chunk, static_cast<size_t>(n));
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          paths_.push_back(buf.substr(0, buf.find(" HTTP/1.1")));
        }
        buf.erase(0, blank + 4 + length);
        const Reply reply = script_(index, request);
        (void)::send(conn, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
        if (reply.close) break;
      }
      ::close(conn);
    }
  }

  Script script_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

std::string ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

Result<json::Value, std::string> get(Session& s, const std::string& path) {
  return s.request("tok", "POST", path, json::Value(json::Object{}), 30s);
}

TEST(HttpSession, ResponsesAreFramedAndConnectionsReused) {
  // Content-Length, chunked (in pieces, with an extension and a trailer),
  // and an error status: all on one connection.
  ScriptedServer server([](int, int request) -> Reply {
    switch (request) {
      case 0:
        return {ok("{\"n\":0}")};
      case 1:
        return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3;x=y\r\n{\"n\r\n4\r\n\":1}\r\n0\r\nX-T: 1\r\n\r\n"};
      default:
        return {"HTTP/1.1 409 Conflict\r\nContent-Length: 16\r\n\r\n{\"error\":\"late\"}"};
    }
  });
  Session s(server.address());
  for (int n = 0; n < 2; ++n) {
    auto r = get(s, "/p" + std::to_string(n));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(json::to_sorted(*r), "{\"n\":" + std::to_string(n) + "}");
  }
  auto r = get(s, "/p2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HTTP 409 from " + server.address() + ": late");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(s.idle_count(), 1u);
}

TEST(HttpSession, ConnectionCloseAndUnframedAnswersAreNotKept) {
  const std::vector<Reply> replies = {
      {ok("{}", "Connection: close\r\n"), true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", true},
      {"HTTP/1.1 200 OK\r\n\r\n{\"to\":\"close\"}", true},
  };
  ScriptedServer server([&](int connection, int) { return replies.at(connection); });
  Session s(server.address());
  for (size_t i = 0; i < replies.size(); ++i) {
    auto r = get(s, "/");
    ASSERT_TRUE(r.ok()) << i << ": " << r.error();
    EXPECT_EQ(s.idle_count(), 0u) << i;
  }
  EXPECT_EQ(server.connections(), 3);
}

// The server drops the kept connection: after its idle timeout (closed
// before the next request), or on reading the request without answering.
// Either way the request reaches a fresh connection, once.
TEST(HttpSession, ADroppedKeptConnectionIsReplaced) {
  for (const bool answer_first : {true, false}) {
    ScriptedServer server([&](int connection, int request) -> Reply {
      if (connection == 0 && request == 0) return {ok("{\"n\":1}"), answer_first};
      if (connection == 0) return {"", true};
      return {ok("{\"n\":2}")};
    });
    Session s(server.address());
    ASSERT_TRUE(get(s, "/first").ok());
    auto r = get(s, "/second");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(json::to_sorted(*r), "{\"n\":2}");
    EXPECT_EQ(server.connections(), 2);
    const auto paths = server.paths();
    EXPECT_EQ(paths.back(), "POST /second");
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "POST /second"), answer_first ? 1 : 2);
  }
}

// A reply cut short may have been acted upon: never sent again. What
// arrived is judged as a one-shot request judges it.
TEST(HttpSession, AReplyCutShortIsAnErrorNotARetry) {
  ScriptedServer server([](int, int request) -> Reply {
    if (request == 0) return {ok("{}")};
    return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"n\"", true};
  });
  Session s(server.address());
  ASSERT_TRUE(get(s, "/a").ok());
  auto r = get(s, "/b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), parse_json_response("HTTP/1.1 200 OK\r\n\r\n{\"n\"", "").error());
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(s.idle_count(), 0u);
}

// A fresh connection the server closes without a word is an error, as in
// a one-shot request.
TEST(HttpSession, AFreshConnectionIsNotRetried) {
  ScriptedServer server([](int, int) -> Reply { return {"", true}; });
  Session s(server.address());
  auto r = get(s, "/a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid HTTP response");
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace quor::http
