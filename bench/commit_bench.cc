// Group-commit benchmark: schedule() of new timers from 1 and 8 threads
// beside a raw write+fsync loop on the same file system, and a burst of
// one-shot timers due at one instant (max lateness, syncs per burst),
// rounds interleaved, medians reported with ratios.
//
//   commit_bench [seconds_per_case] [rounds] [burst]
//
// Defaults: 2 s per case, 3 rounds, bursts of 1000 and 10000. Data goes to
// $QUOR_BENCH_TMP (or /var/tmp, which is a real disk on most machines).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.h"
#include "core/storage/fs.h"

namespace {

using namespace quor;
using Clock = std::chrono::steady_clock;

// mkdtemp replaces the trailing six X's of tmpl in place, so the returned string is the path of
// the directory it created. An unset or empty QUOR_BENCH_TMP falls back to /var/tmp, and failure
// ends the process.
std::string make_dir(const char* tag) {
  const char* base = std::getenv("QUOR_BENCH_TMP");
  std::string root = base != nullptr && *base != '\0' ? base : "/var/tmp";
  std::string tmpl = root + "/quor-commit-" + tag + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// Takes a copy so the caller's samples keep their order. For an even count it picks the upper of
// the two middle values, e.g. index 2 of 4, and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The real file system, counting syncs.
class CountingFs final : public FileSystem {
 public:
  // Atomic, so increments from concurrent callers of sync are not lost.
  std::atomic<long> syncs{0};
  // Every override forwards to this file system unchanged; only sync adds anything.
  FileSystem& real = default_fs();
  SysResult<int> open(const std::string& p, int f, mode_t m) override { return real.open(p, f, m); }
  SysResult<size_t> write(int fd, const void* d, size_t n) override { return real.write(fd, d, n); }
  SysResult<size_t> read(int fd, void* b, size_t n) override { return real.read(fd, b, n); }
  SysResult<size_t> pread(int fd, void* b, size_t n, uint64_t o) override {
    return real.pread(fd, b, n, o);
  }
  SysResult<uint64_t> seek(int fd, int64_t o, int w) override { return real.seek(fd, o, w); }
  SysResult<FileInfo> stat(const std::string& p) override { return real.stat(p); }
  SysResult<FileInfo> fstat(int fd) override { return real.fstat(fd); }
  // The count is taken before forwarding, so a sync that fails is still counted.
  SysResult<void> sync(int fd) override {
    syncs++;
    return real.sync(fd);
  }
  SysResult<void> rename(const std::string& a, const std::string& b) override {
    return real.rename(a, b);
  }
  SysResult<void> unlink(const std::string& p) override { return real.unlink(p); }
  SysResult<void> mkdir(const std::string& p, mode_t m) override { return real.mkdir(p, m); }
  SysResult<void> chmod(const std::string& p, mode_t m) override { return real.chmod(p, m); }
  SysResult<void> truncate(int fd, uint64_t s) override { return real.truncate(fd, s); }
  SysResult<void> lock(int fd) override { return real.lock(fd); }
  SysResult<void> close(int fd) override { return real.close(fd); }
};

class Noop : public TaskFunction {
 public:
  std::string name() const override { return "noop"; }
  CallOutcome call(const std::string&, const std::string&) override { return std::nullopt; }
};

// Records when each call starts, against the due instant.
class Lateness : public TaskFunction {
 public:
  // Each call is measured against this one fixed instant, so all timers of a burst must share it.
  explicit Lateness(Instant due) : due_(due) {}
  std::string name() const override { return "late"; }
  CallOutcome call(const std::string&, const std::string&) override {
    // Nanoseconds from due_ to the call's start, as milliseconds: 2,500,000 ns gives 2.5 ms.
    const double ms = static_cast<double>(due_.nanos_until(Instant::now())) / 1e6;
    // Calls may run at once, so the maximum and the count are updated together under the lock.
    std::lock_guard<std::mutex> lk(mu_);
    max_ms_ = std::max(max_ms_, ms);
    ++calls_;
    return std::nullopt;
  }
  // Read under the same lock that call() writes under.
  long calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  double max_ms() {
    std::lock_guard<std::mutex> lk(mu_);
    return max_ms_;
  }

 private:
  const Instant due_;
  std::mutex mu_;
  long calls_ = 0;
  double max_ms_ = 0;
};

// write+fsync of a 250-byte line, one after the other, per second.
double raw_fsync_rate(double seconds) {
  std::string dir = make_dir("raw");
  int fd = ::open((dir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // 249 'x' plus the newline makes the 250-byte line.
  std::string line(249, 'x');
  line.push_back('\n');
  long n = 0;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    // A failed or short write ends the loop, so n counts only whole lines written.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    ::fsync(fd);
    ++n;
  }
  // Divides by the real elapsed time, which includes the last write+fsync that ran past the
  // deadline.
  double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  // Removed so that rounds do not fill the disk.
  std::filesystem::remove_all(dir);
  return rate;
}

// New timers per second from `threads` threads calling schedule().
double schedule_rate(int threads, double seconds) {
  std::string dir = make_dir("sched");
  auto engine = Engine::open(dir);
  if (!engine.ok()) std::exit(1);
  auto task = std::make_shared<Noop>();
  std::atomic<long> n{0};
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      // Ids of the form t<thread>-<k> never repeat within a run, so every call asks for a new
      // timer.
      for (long k = 0; Clock::now() < end; ++k) {
        std::string id = "t" + std::to_string(i) + "-" + std::to_string(k);
        // Any failed schedule() ends the whole benchmark rather than skewing the rate.
        if (!(*engine)->schedule(id, EverySchedule{86400}, task).ok()) std::exit(1);
        // Counted only after schedule() has returned success.
        n++;
      }
    });
  }
  for (auto& t : ts) t.join();
  double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  // Drops the engine before its directory is deleted.
  engine->reset();
  std::filesystem::remove_all(dir);
  return rate;
}

struct Burst {
  double max_late_ms;
  long syncs;
};

// `n` one-shot timers due at one instant: max lateness and syncs used from
// the instant until every run has settled.
Burst burst(int n) {
  std::string dir = make_dir("burst");
  // Declared before the engine, which is given its address, and the engine is reset before fs goes
  // out of scope.
  CountingFs fs;
  auto opened = Engine::open(dir, &fs);
  if (!opened.ok()) std::exit(1);
  auto& engine = *opened;
  // Registered from 32 threads (their syncs are shared), with time to spare.
  const Instant due = Instant::now().add_millis(1000 + n / 2).value();
  auto task = std::make_shared<Lateness>(due);
  std::vector<std::thread> ts;
  // Thread t takes ids t, t+32, t+64 and so on; with n = 1000, threads 0 to 7 register 32 timers
  // and threads 8 to 31 register 31.
  for (int t = 0; t < 32; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < n; i += 32) {
        if (!engine->schedule("b" + std::to_string(i), AtSchedule{due}, task).ok()) std::exit(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  // Only a warning: the burst is still measured, but its lateness then includes the overrun.
  if (Instant::now() >= due) std::fprintf(stderr, "warning: registration ran past the due instant\n");
  if (!engine->start().ok()) std::exit(1);
  // Taken after registration and start(), so only syncs from the firing onward are counted.
  const long before = fs.syncs;
  while (task->calls() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The shutdown's own syncs fall inside the count taken on the next line.
  if (!engine->shutdown(std::chrono::seconds(60)).ok()) std::exit(1);
  Burst b{task->max_ms(), fs.syncs - before};
  // Engine destroyed while fs is still alive.
  engine.reset();
  std::filesystem::remove_all(dir);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<int> bursts = {1000, 10000};
  // A third argument replaces both default burst sizes with one.
  if (argc > 3) bursts = {std::atoi(argv[3])};

  std::vector<double> raw, one, eight, raw_ms;
  std::vector<std::vector<double>> late(bursts.size()), syncs(bursts.size());
  // Each round runs every case once, so slow drift of the disk affects all cases alike.
  for (int r = 0; r < rounds; ++r) {
    raw.push_back(raw_fsync_rate(secs));
    one.push_back(schedule_rate(1, secs));
    eight.push_back(schedule_rate(8, secs));
    for (size_t b = 0; b < bursts.size(); ++b) {
      Burst res = burst(bursts[b]);
      late[b].push_back(res.max_late_ms);
      syncs[b].push_back(static_cast<double>(res.syncs));
    }
  }
  const double raw_rate = median(raw);
  std::printf("raw write+fsync (250 B lines)    %9.0f /s   (%.3f ms each)\n", raw_rate,
              1000.0 / raw_rate);
  std::printf("schedule() new timers, 1 thread  %9.0f /s   %.2fx raw\n", median(one),
              median(one) / raw_rate);
  std::printf("schedule() new timers, 8 threads %9.0f /s   %.2fx raw\n", median(eight),
              median(eight) / raw_rate);
  for (size_t b = 0; b < bursts.size(); ++b) {
    // Lateness is also shown in raw fsyncs: 20 ms at 500 fsyncs/s is 20 × 500 / 1000 = 10. Syncs
    // per run divides the burst's syncs by its size, e.g. 50 syncs for 1000 runs gives 0.050.
    std::printf("burst of %5d at one instant: max lateness %8.1f ms (%.0fx one raw fsync), "
                "%5.0f syncs (%.3f per run)\n",
                bursts[b], median(late[b]), median(late[b]) * raw_rate / 1000.0,
                median(syncs[b]), median(syncs[b]) / bursts[b]);
  }
  return 0;
}
