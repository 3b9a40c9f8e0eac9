// Control endpoint throughput: authenticated "status" requests per second
// over the Unix socket and over TCP, with 1 and with 8 concurrent clients.
// Each request is a full connection: connect, one line out, one line back,
// close. The baseline, measured in the same run, is the same exchange with
// a trivial server (blocking accept, a thread per connection, a fixed
// reply), so the ratio shows what parsing, authentication, the engine
// lookup and the accept loop cost on top of the bare socket round trip.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.h"
#include "core/ipc/endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
// Length of each throughput measurement.
constexpr auto kRunTime = std::chrono::milliseconds(1000);

// sockaddr_storage is large enough for either family; len holds the size of the family's own
// struct.
struct Address {
  bool tcp = false;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Copies the path together with its terminating NUL into sun_path.
Address unix_address(const std::string& path) {
  Address a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.addr);
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
  a.len = sizeof(sockaddr_un);
  return a;
}

// Loopback only; port 0 lets the kernel pick a free port, which EchoServer uses.
Address tcp_address(uint16_t port) {
  Address a;
  a.tcp = true;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(port);
  a.len = sizeof(sockaddr_in);
  return a;
}

// One request on a new connection; true when a complete reply line came.
bool round_trip(const Address& a, const std::string& request) {
  // A new socket per request, so each round trip pays for connect and close.
  const int fd = socket(a.tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  std::string reply;
  char buf[4096];
  // Reads until the peer closes (recv returns 0) or fails, so the server must close after its
  // reply for this to end.
  while (ok) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // A reply that does not end in a newline counts as failed, even if some bytes came.
  return ok && !reply.empty() && reply.back() == '\n';
}

// Requests per second with `clients` threads looping for kRunTime.
double measure(const Address& a, const std::string& request, int clients) {
  std::atomic<uint64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      // Relaxed order is enough: stop only has to be seen eventually, and the counters are read
      // after join.
      while (!stop.load(std::memory_order_relaxed)) {
        if (round_trip(a, request)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(kRunTime);
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed.load() != 0) std::printf("  (%llu failed requests)\n", (unsigned long long)failed.load());
  return static_cast<double>(done.load()) / secs;
}

// The trivial server: reads up to the newline, writes a fixed line, closes.
class EchoServer {
 public:
  // For TCP, binding port 0 and then getsockname stores the kernel-chosen port in address_.
  explicit EchoServer(bool tcp, const std::string& unix_path) {
    if (tcp) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      address_ = tcp_address(0);
      bind(fd_, reinterpret_cast<sockaddr*>(&address_.addr), address_.len);
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address_.addr), &address_.len);
    } else {
      // Removes a socket file left by an earlier run, which would otherwise make bind fail.
      unlink(unix_path.c_str());
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      address_ = unix_address(unix_path);
      bind(fd_, reinterpret_cast<sockaddr*>(&address_.addr), address_.len);
    }
    listen(fd_, 128);
    thread_ = std::thread([this] {
      while (true) {
        // Accept errors are retried until the destructor sets stopping_.
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stopping_) return;
          continue;
        }
        // One detached thread per connection, matching a blocking, thread-per-connection server.
        std::thread([c] {
          char buf[8192];
          while (true) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            // Stops at the first chunk that holds a newline, or on EOF or error; the request is
            // never parsed.
            if (n <= 0 || std::memchr(buf, '\n', static_cast<size_t>(n))) break;
          }
          // sizeof kReply - 1 leaves out the string's terminating NUL.
          static const char kReply[] = "{\"status\":\"ok\",\"data\":null}\n";
          send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
          close(c);
        }).detach();
      }
    });
  }
  // stopping_ is set before shutdown() wakes the blocked accept4, so its failure ends the loop.
  // The listening socket is closed only after the join, so its descriptor cannot be reused while
  // accept4 may still use it.
  ~EchoServer() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  const Address& address() const { return address_; }

 private:
  int fd_ = -1;
  Address address_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class NopTask : public quor::TaskFunction {
 public:
  std::string name() const override { return "job"; }
  quor::CallOutcome call(const std::string&, const std::string&) override { return std::nullopt; }
};

// Milliseconds from connecting to the end of the reply (or the close).
double timed_round_trip_ms(const Address& a, const std::string& request) {
  const auto t0 = Clock::now();
  (void)round_trip(a, request);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// With n = 21 the sorted index 10 is the true middle.
double median_ms(const Address& a, const std::string& request, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(timed_round_trip_ms(a, request));
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// On Linux, /proc/self/task holds one entry per thread of the process.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// On Linux ru_maxrss is the peak resident size in kilobytes. It only grows, so a difference shows
// how far a step raised the peak.
long max_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// An authenticated "status" with 2,000 idle connections open, against the
// same request with none open; and the threads of the process meanwhile.
void idle_connections(const Address& tcp, const std::string& request) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlimit raised = lim;
  // The soft limit is raised to at least 4400 but never above the hard limit, since 2000 client
  // sockets plus the server's accepted ends, all in this process, need about 4000 descriptors.
  raised.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(lim.rlim_cur, 4400), lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &raised);
  // Measured before any idle connection exists.
  const double none = median_ms(tcp, request, 21);
  std::vector<int> idle;
  // Stops at the first socket or connect failure; idle.size() reports how many were opened.
  for (int i = 0; i < 2000; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&tcp.addr), tcp.len) != 0) {
      if (fd >= 0) close(fd);
      break;
    }
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them all be accepted
  const double with_idle = median_ms(tcp, request, 21);
  // The worst of 21 further round trips, taken separately from the median.
  const double worst = [&] {
    double w = 0;
    for (int i = 0; i < 21; ++i) w = std::max(w, timed_round_trip_ms(tcp, request));
    return w;
  }();
  const size_t threads = thread_count();
  std::printf("status with %zu idle connections: median %.2f ms, worst %.2f ms "
              "(baseline, none idle: %.2f ms); %zu threads\n",
              idle.size(), with_idle, worst, none, threads);
  std::printf("goal: answered within 100 ms with under 40 threads: %s\n",
              worst < 100 && threads < 40 ? "met" : "NOT met");
  for (int fd : idle) close(fd);
  // Restores the limits the process started with.
  setrlimit(RLIMIT_NOFILE, &lim);
}

// One line of just under 1 MB holding 90,000 keys, against a line of the
// same size holding one long string.
void many_keys(const Address& a) {
  std::string keys = "{\"cmd\":\"list\"";
  // Each key adds ,"k<i>":0; keys are added until the line nears 1,048,000 bytes or 90,000 keys
  // exist.
  for (int i = 0; keys.size() < 1048000 && i < 90000; ++i) keys += ",\"k" + std::to_string(i) + "\":0";
  keys += "}\n";
  // The 24 bytes taken off make room for the wrapper, so this line's length is within a few bytes
  // of the keyed one.
  std::string one = "{\"cmd\":\"list\",\"k\":\"" + std::string(keys.size() - 24, 'x') + "\"}\n";
  double k = 0, o = 0;
  // The two kinds alternate across five tries, and the slowest of each is kept.
  for (int i = 0; i < 5; ++i) {
    k = std::max(k, timed_round_trip_ms(a, keys));
    o = std::max(o, timed_round_trip_ms(a, one));
  }
  std::printf("%zu-byte line with 90,000 keys: %.1f ms (baseline, one long value: %.1f ms; "
              "ratio %.2f)\n", keys.size(), k, o, k / o);
  std::printf("goal: refused or answered within 100 ms: %s\n", k < 100 ? "met" : "NOT met");
}

// Peak memory of "history" with limit 5 on a log of about 100 MB, against
// the same request on a log of a few entries.
void history_memory(const std::string& dir, const Address& a, const std::string& token) {
  // The history request rides inside an auth envelope carrying the token.
  const std::string req = "{\"cmd\":\"auth\",\"token\":\"" + token +
                          "\",\"inner\":{\"cmd\":\"history\",\"name\":\"report\",\"limit\":5}}\n";
  // The peak covers the whole process, endpoint included, so only increases are reported.
  const long base_before = max_rss_kb();
  (void)round_trip(a, req);
  const long small = max_rss_kb() - base_before;
  // Grow the log by copying its lines: the engine keeps appending to it.
  std::string lines;
  {
    // The whole current log is read into memory.
    std::ifstream in(dir + "/quor.aof", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    lines = ss.str();
  }
  {
    std::ofstream out(dir + "/quor.aof", std::ios::binary | std::ios::app);
    std::string block;
    while (block.size() < (1u << 20)) block += lines;
    // Whole blocks are appended until at least 100 MiB have been written.
    for (size_t written = 0; written < (100u << 20); written += block.size()) out << block;
  }
  const long before = max_rss_kb();
  const auto t0 = Clock::now();
  const bool ok = round_trip(a, req);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("history limit 5 on a 100 MB log: %s in %.0f ms, peak memory +%ld kB "
              "(baseline, tiny log: +%ld kB)\n", ok ? "answered" : "FAILED", ms,
              max_rss_kb() - before, small);
}

// Only the first line of the file is returned.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quor-ipc-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  unsetenv("QUOR_IPC_HOST");
  unsetenv("QUOR_IPC_PORT");

  int rc = 0;
  {
    auto engine = quor::Engine::open(dir);
    if (!engine.ok()) {
      std::fprintf(stderr, "open: %s\n", engine.error().message().c_str());
      return 1;
    }
    (void)engine.value()->schedule("report", quor::EverySchedule{3600},
                                   std::make_shared<NopTask>());
    // The endpoint's thread is returned and joined at the end of main.
    auto unix_thread = quor::start_control_endpoint(engine.value());
    if (!unix_thread.ok()) {
      std::fprintf(stderr, "endpoint: %s\n", unix_thread.error().message().c_str());
      return 1;
    }
    const std::string token = read_file(quor::token_path(dir));
    const std::string port_text = read_file(quor::port_path(dir));
    const uint16_t port =
        static_cast<uint16_t>(std::stoi(port_text.substr(port_text.rfind(':') + 1)));
    const std::string request = "{\"cmd\":\"auth\",\"token\":\"" + token +
                                "\",\"inner\":{\"cmd\":\"status\",\"name\":\"report\"}}\n";

    std::printf("%-28s %14s %14s %8s\n", "status requests", "endpoint/s", "baseline/s", "ratio");
    double unix_one = 0;
    // Unix socket first, then TCP; a fresh echo server is made for each transport.
    for (bool tcp : {false, true}) {
      const Address endpoint = tcp ? tcp_address(port) : unix_address(quor::socket_path(dir));
      EchoServer echo(tcp, dir + "/echo.sock");
      for (int clients : {1, 8}) {
        // The baseline uses the same request bytes; the echo server ignores their content.
        const double base = measure(echo.address(), request, clients);
        const double got = measure(endpoint, request, clients);
        if (!tcp && clients == 1) unix_one = got;
        char label[64];
        std::snprintf(label, sizeof label, "%s, %d client%s", tcp ? "tcp" : "unix", clients,
                      clients == 1 ? "" : "s");
        std::printf("%-28s %14.0f %14.0f %8.2f\n", label, got, base, got / base);
      }
    }
    std::printf("goal: >= 5000 req/s with one client on the Unix socket: %s (%.0f)\n",
                unix_one >= 5000 ? "met" : "NOT met", unix_one);

    // The history check grows the log, so it runs after the throughput measurements.
    history_memory(dir, unix_address(quor::socket_path(dir)), token);
    idle_connections(tcp_address(port), request);
    many_keys(unix_address(quor::socket_path(dir)));

    std::filesystem::remove(quor::socket_path(dir));
    std::filesystem::remove(quor::port_path(dir));
    // Waits for the endpoint's thread; the socket and port files are removed just before.
    unix_thread.value().join();
  }
  // With an error_code, a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
