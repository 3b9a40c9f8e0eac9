// Compaction benchmark: what a compaction in the middle of a busy run costs
// the run, beside the same workload without one, in the same run.
//
//   compaction_bench [timers] [runs_per_second] [phase_seconds]
//       Defaults: 100000 timers, 1000 of them firing every second, phases
//       of 8 s. Phases alternate: without compaction, with a compaction
//       (started at the phase's start), twice; then once with the log held
//       for the whole snapshot write, as compaction was done before it ran
//       beside the engine. Reported per kind of phase: p99 and max of fire
//       lateness (due -> call start) and of schedule() latency, the max of
//       status() latency, and the compaction's time and longest log hold.
//
//   compaction_bench soak [seconds] [runs_per_second]
//       A busy engine with default thresholds (defaults: 600 s, 1000 runs
//       per second from 1000 timers): samples the data directory's size
//       every second and reports its maximum, the compactions and the
//       files at the end.
//
// Data goes to $QUOR_BENCH_TMP (or /tmp).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/engine/core.h"
#include "core/engine/engine.h"
#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "core/storage/store.h"

namespace quor {

// The compaction as it was before it ran beside the engine: the log and
// the engine lock held for the whole snapshot write. Only for comparison.
struct EngineTestAccess {
  static Status held_compaction(Engine& e) {
    EngineCore& c = *e.core_;
    return c.log->exclusive([&c](std::unique_ptr<Aof>& aof) {
      MutexLock lk(c.mu);
      auto done = compact_store(c.fs, c.data_dir, c.state);
      if (!done.ok()) return Status(done.error().error);
      auto fresh = open_aof(c.fs, join_path(c.data_dir, "quor.aof"));
      if (!fresh.ok()) return Status(std::move(fresh).error());
      aof = std::move(fresh).value();
      return ok_status();
    });
  }
};

}  // namespace quor

namespace {

using namespace quor;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string make_dir(const char* tag) {
  const char* base = std::getenv("QUOR_BENCH_TMP");
  std::string root = base != nullptr && *base != '\0' ? base : "/tmp";
  std::string tmpl = root + "/quor-bench-" + tag + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double max_of(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) < 0) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

class NopTask : public TaskFunction {
 public:
  std::string name() const override { return "nop"; }
  CallOutcome call(const std::string&, const std::string&) override { return std::nullopt; }
};

// Records the instant each call starts, by run id.
class StampTask : public TaskFunction {
 public:
  std::string name() const override { return "stamp"; }
  CallOutcome call(const std::string&, const std::string& run_id) override {
    Instant now = Instant::now();
    std::lock_guard<std::mutex> lk(mu_);
    starts_[run_id] = now;
    return std::nullopt;
  }
  std::unordered_map<std::string, Instant> starts() {
    std::lock_guard<std::mutex> lk(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Instant> starts_;
};

std::shared_ptr<Engine> open_engine(const std::string& dir) {
  auto e = Engine::open(dir);
  if (!e.ok()) {
    std::fprintf(stderr, "open failed: %s\n", e.error().message().c_str());
    std::exit(1);
  }
  return std::move(e).value();
}

// Schedules `n` idle timers from several threads, so that their records
// share syncs.
void add_idle_timers(Engine& engine, size_t n) {
  auto nop = std::make_shared<NopTask>();
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < n;) {
        if (!engine.schedule("idle-" + std::to_string(i), EverySchedule{86400}, nop).ok()) {
          std::exit(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Spreads `n` timers firing every second over one second.
void add_firing_timers(Engine& engine, int n, const std::shared_ptr<TaskFunction>& task) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000LL * i / n));
    if (!engine.schedule("hot-" + std::to_string(i), EverySchedule{1}, task).ok()) std::exit(1);
  }
}

enum class Kind { kNone, kBeside, kHeld };
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kNone: return "no compaction";
    case Kind::kBeside: return "compaction beside the engine";
    default: return "log held for the whole snapshot";
  }
}

struct Phase {
  Kind kind;
  Instant from, to;
  double compaction_s = 0;
  double held_ms = 0;
};

// One call's latency, stamped with its start.
struct Sample {
  Instant at;
  double ms;
};

void bench_compare(size_t timers, int firing, int phase_seconds) {
  std::string dir = make_dir("compact");
  std::printf("compaction beside a busy engine: %zu timers, %d firing every second, "
              "phases of %d s; load average before: %s\n",
              timers, firing, phase_seconds, load_average().c_str());
  auto engine = open_engine(dir);  // QUOR_COMPACT_MIN_BYTES=0 is set by main
  if (!engine->start().ok()) std::exit(1);
  auto t_setup = Clock::now();
  add_idle_timers(*engine, timers - static_cast<size_t>(firing));
  auto task = std::make_shared<StampTask>();
  add_firing_timers(*engine, firing, task);
  std::printf("  set-up: %zu timers in %.1f s, log %.1f MiB\n", timers,
              ms_between(t_setup, Clock::now()) / 1000,
              static_cast<double>(std::filesystem::file_size(dir + "/quor.aof")) / (1 << 20));

  std::mutex mu;
  std::vector<Sample> schedule_ms, status_ms;
  std::atomic<bool> stop{false};
  // schedule() of fresh timers and status() of random ones, ~200/s each.
  std::thread scheduler([&] {
    auto nop = std::make_shared<NopTask>();
    for (int i = 0; !stop; ++i) {
      const Instant at = Instant::now();
      auto t0 = Clock::now();
      if (!engine->schedule("churn-" + std::to_string(i), EverySchedule{86400}, nop).ok()) {
        std::exit(1);
      }
      const double ms = ms_between(t0, Clock::now());
      {
        std::lock_guard<std::mutex> lk(mu);
        schedule_ms.push_back({at, ms});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread reader([&] {
    for (int i = 0; !stop; ++i) {
      const Instant at = Instant::now();
      auto t0 = Clock::now();
      (void)engine->status("idle-" + std::to_string((i * 7919) % 1000));
      const double ms = ms_between(t0, Clock::now());
      {
        std::lock_guard<std::mutex> lk(mu);
        status_ms.push_back({at, ms});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // Every RunDue, by run id; gathered from "quor.aof.old" after each
  // compaction (it then holds everything since the last one) and from
  // "quor.aof" at the end.
  std::unordered_map<std::string, Instant> dues;
  auto harvest = [&](const std::string& path) {
    (void)scan_log(default_fs(), path, 0, [&](LogEntry&& e) {
      if (const auto* due = std::get_if<RunDue>(&e.event)) dues[due->run_id] = due->scheduled_at;
    });
  };

  std::vector<Phase> phases;
  const Kind plan[] = {Kind::kNone, Kind::kBeside, Kind::kNone, Kind::kBeside, Kind::kNone,
                       Kind::kHeld};
  std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up
  for (Kind kind : plan) {
    Phase p{kind, Instant::now(), Instant::now()};
    const auto t0 = Clock::now();
    if (kind != Kind::kNone) {
      CompactionReport report;
      engine->set_compaction_listener([&report](const CompactionReport& r) { report = r; });
      Status s = kind == Kind::kBeside ? engine->compact()
                                       : EngineTestAccess::held_compaction(*engine);
      if (!s.ok()) {
        std::fprintf(stderr, "compaction failed: %s\n", s.error().message().c_str());
        std::exit(1);
      }
      p.compaction_s = ms_between(t0, Clock::now()) / 1000;
      p.held_ms = kind == Kind::kBeside ? report.held_ms : p.compaction_s * 1000;
    }
    std::this_thread::sleep_until(t0 + std::chrono::seconds(phase_seconds));
    p.to = Instant::now();
    phases.push_back(p);
    if (kind != Kind::kNone) harvest(dir + "/quor.aof.old");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // not measured
  }
  stop = true;
  scheduler.join();
  reader.join();
  (void)engine->shutdown(std::chrono::seconds(30));
  harvest(dir + "/quor.aof");
  auto starts = task->starts();

  auto in = [](const Phase& p, Instant t) { return !(t < p.from) && t < p.to; };
  struct Figures {
    std::vector<double> late, sched, status;
    double compaction_s = 0, held_ms = 0;
  };
  Figures by_kind[3];
  for (const Phase& p : phases) {
    Figures& f = by_kind[static_cast<int>(p.kind)];
    for (const auto& [run, due] : dues) {
      auto it = starts.find(run);
      if (it == starts.end() || !in(p, due)) continue;
      f.late.push_back(static_cast<double>(due.nanos_until(it->second)) / 1e6);
    }
    for (const Sample& s : schedule_ms) {
      if (in(p, s.at)) f.sched.push_back(s.ms);
    }
    for (const Sample& s : status_ms) {
      if (in(p, s.at)) f.status.push_back(s.ms);
    }
    f.compaction_s = std::max(f.compaction_s, p.compaction_s);
    f.held_ms = std::max(f.held_ms, p.held_ms);
  }
  for (int k = 0; k < 3; ++k) {
    const Figures& f = by_kind[k];
    std::printf("  %s: %zu runs, %zu schedules\n", kind_name(static_cast<Kind>(k)),
                f.late.size(), f.sched.size());
    std::printf("    fire lateness  p99 %8.1f ms  max %8.1f ms\n", percentile(f.late, 0.99),
                max_of(f.late));
    std::printf("    schedule()     p99 %8.1f ms  max %8.1f ms\n", percentile(f.sched, 0.99),
                max_of(f.sched));
    std::printf("    status()       p99 %8.1f ms  max %8.1f ms\n", percentile(f.status, 0.99),
                max_of(f.status));
    if (k != 0) {
      std::printf("    compaction %.2f s, log held %.1f ms at most\n", f.compaction_s, f.held_ms);
    }
  }
  const Figures& base = by_kind[0];
  const Figures& beside = by_kind[1];
  const double add_late = percentile(beside.late, 0.99) - percentile(base.late, 0.99);
  const double add_sched = percentile(beside.sched, 0.99) - percentile(base.sched, 0.99);
  const double worst =
      std::max({max_of(beside.late), max_of(beside.sched), max_of(beside.status)});
  std::printf("  compaction adds to p99: lateness %+.1f ms, schedule() %+.1f ms (goal <= 50 ms); "
              "longest wait %.1f ms (goal <= 250 ms)\n",
              add_late, add_sched, worst);
  std::printf("  load average after: %s\n", load_average().c_str());
  engine.reset();
  std::filesystem::remove_all(dir);
}

uint64_t dir_bytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

void bench_soak(int seconds, int firing) {
  std::string dir = make_dir("soak");
  std::printf("busy engine with default thresholds: %d runs/s for %d s; load average: %s\n",
              firing, seconds, load_average().c_str());
  auto engine = open_engine(dir);
  std::atomic<int> compactions{0};
  engine->set_compaction_listener([&](const CompactionReport& r) {
    if (r.error) std::fprintf(stderr, "compaction failed: %s\n", r.error->c_str());
    ++compactions;
    std::printf("  compaction: %.1f MiB of log, snapshot %.1f MiB, history %.1f MiB, %.2f s, "
                "held %.1f ms\n",
                static_cast<double>(r.log_bytes) / (1 << 20),
                static_cast<double>(r.snapshot_bytes) / (1 << 20),
                static_cast<double>(r.history_bytes) / (1 << 20), r.seconds, r.held_ms);
    std::fflush(stdout);
  });
  if (!engine->start().ok()) std::exit(1);
  auto task = std::make_shared<NopTask>();
  add_firing_timers(*engine, firing, task);
  uint64_t peak = 0;
  const auto t0 = Clock::now();
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    const uint64_t bytes = dir_bytes(dir);
    peak = std::max(peak, bytes);
    if (s % 60 == 0) {
      std::printf("  %4d s: directory %.1f MiB (peak %.1f MiB), %d compactions, load %s\n", s,
                  static_cast<double>(bytes) / (1 << 20), static_cast<double>(peak) / (1 << 20),
                  compactions.load(), load_average().c_str());
      std::fflush(stdout);
    }
  }
  (void)engine->shutdown(std::chrono::seconds(30));
  std::printf("  peak directory size %.1f MiB over %d s; files at the end:\n",
              static_cast<double>(peak) / (1 << 20), seconds);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) {
      std::printf("    %-20s %10.1f MiB\n", e.path().filename().c_str(),
                  static_cast<double>(e.file_size(ec)) / (1 << 20));
    }
  }
  engine.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "soak") {
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
    const int firing = argc > 3 ? std::atoi(argv[3]) : 1000;
    if (seconds <= 0 || firing <= 0) {
      std::fprintf(stderr, "usage: compaction_bench soak [seconds] [runs_per_second]\n");
      return 2;
    }
    bench_soak(seconds, firing);
    return 0;
  }
  const size_t timers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int firing = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int phase = argc > 3 ? std::atoi(argv[3]) : 8;
  if (firing <= 0 || timers < static_cast<size_t>(firing) || phase <= 0) {
    std::fprintf(stderr, "usage: compaction_bench [timers] [runs_per_second] [phase_seconds]\n");
    return 2;
  }
  // Only the compactions the benchmark starts.
  ::setenv("QUOR_COMPACT_MIN_BYTES", "0", 1);
  bench_compare(timers, firing, phase);
  return 0;
}
