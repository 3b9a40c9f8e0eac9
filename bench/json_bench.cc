// Log line codec throughput on one core: parse_log_line and
// encode_log_line over a mix of realistic lines, beside two baselines over
// the same bytes in the same run (scanning for line feeds with memchr, and
// copying each line with memcpy).
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/storage/record.h"

namespace {

using quor::Instant;
using quor::LogEntry;

// Time on this thread's CPU, so that other processes on a busy machine do
// not count against the figures.
double cpu_seconds() {
  // Example: tv_sec 2 and tv_nsec 500000000 give 2.5 seconds.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Unwraps the checked constructor. Callers here always pass a nanosecond part below one second.
Instant at(int64_t s, uint32_t ns) { return quor::Instant::from_unix(s, ns).value(); }

// The events a busy engine writes: mostly run events, some definitions.
std::vector<LogEntry> make_entries(size_t n) {
  std::vector<LogEntry> out;
  out.reserve(n);
  // A fixed base keeps each run's bytes the same; entry i is i seconds after it.
  const int64_t base = 1772352000;
  for (size_t i = 0; i < n; ++i) {
    // Timer names cycle over 500 values and run ids over 10, so lines vary in content but not in
    // shape.
    const std::string timer = "billing.invoice-reminder-" + std::to_string(i % 500);
    const std::string run = "run_01jnq3w8k2m5x7c9v0b4n6p8r" + std::to_string(i % 10);
    // Example: i = 1234 gives 234 * 1,000,000 + 123,000 = 234,123,000 ns. The largest value,
    // 999,123,000, is still under one second.
    const Instant t = at(base + static_cast<int64_t>(i), static_cast<uint32_t>(i % 1000) * 1'000'000 + 123'000);
    quor::Event e;
    // Cases 0 and 6 produce definitions, two entries in eight; the other six produce run events.
    switch (i % 8) {
      case 0:
        e = quor::TimerCreated{quor::TimerSpec{
            timer, quor::CronSchedule{"*/15 9-17 * * MON-FRI"},
            quor::RetryPolicy{5, quor::ExponentialBackoff{30, 3600}}, "Europe/Amsterdam", t, {}}};
        break;
      case 1: e = quor::RunDue{timer, run, t}; break;
      case 2: e = quor::RunStarted{timer, run, t, 1}; break;
      case 3: e = quor::RunSucceeded{timer, run, t, 1834}; break;
      case 4:
        e = quor::RunFailed{timer, run, t,
                            "ConnectionError: HTTPSConnectionPool(host='api.example.com', "
                            "port=443): Read timed out. (read timeout=30)",
                            2};
        break;
      case 5: e = quor::RunRetrying{timer, run, 3, t}; break;
      case 6:
        e = quor::TimerUpdated{quor::TimerSpec{timer, quor::AfterSchedule{86400, t},
                                               quor::RetryPolicy{3, quor::LinearBackoff{10, 20, 600}},
                                               "UTC", t, {}}};
        break;
      default: e = quor::RunDead{timer, run, t}; break;
    }
    out.push_back(LogEntry{1, t, std::move(e)});
  }
  return out;
}

struct Figure {
  double lines_per_s;
  double mb_per_s;
};

template <typename F>
Figure measure(size_t lines, size_t bytes, F&& pass) {
  // Repeat whole passes until at least a second of CPU time has gone by.
  size_t passes = 0;
  const double start = cpu_seconds();
  double elapsed = 0;
  do {
    pass();
    ++passes;
    elapsed = cpu_seconds() - start;
  } while (elapsed < 1.0);
  // Example: 20,000 lines and 3 passes in 1.2 s give 50,000 lines/s. All four loops pass the same
  // byte count, so their MB/s figures compare directly.
  return Figure{static_cast<double>(lines * passes) / elapsed,
                static_cast<double>(bytes * passes) / elapsed / 1e6};
}

}  // namespace

int main() {
  const size_t kLines = 20000;
  const std::vector<LogEntry> entries = make_entries(kLines);
  std::vector<std::string> lines;
  std::string file;
  for (const LogEntry& e : entries) {
    lines.push_back(quor::encode_log_line(e));
    // The file is the same lines, each ending in '\n', which feeds the memchr baseline.
    file += lines.back();
    file += '\n';
  }
  const size_t bytes = file.size();
  std::printf("json_bench: %zu lines, %zu bytes, %.0f bytes per line on average\n", kLines, bytes,
              static_cast<double>(bytes) / kLines);

  // Check once that every line reads back.
  for (size_t i = 0; i < kLines; ++i) {
    auto r = quor::parse_log_line(lines[i]);
    // Correctness is checked once, outside timing. The timed loop below only counts ok results.
    if (!r.ok() || !(*r == entries[i])) {
      std::fprintf(stderr, "line %zu does not read back\n", i);
      return 1;
    }
  }

  // Each pass stores its result here. Writes to a volatile cannot be dropped, so the compiler
  // cannot discard the measured loops.
  volatile size_t sink = 0;
  const Figure parse = measure(kLines, bytes, [&] {
    size_t ok = 0;
    for (const std::string& l : lines) ok += quor::parse_log_line(l).ok();
    sink = sink + ok;
  });
  std::string out;
  out.reserve(1024);
  const Figure encode = measure(kLines, bytes, [&] {
    size_t n = 0;
    for (const LogEntry& e : entries) {
      // The buffer is cleared, not replaced, so after the first entries encoding appends into
      // memory it already holds.
      out.clear();
      quor::encode_log_line(e, &out);
      n += out.size();
    }
    sink = sink + n;
  });
  const Figure scan = measure(kLines, bytes, [&] {
    size_t n = 0;
    const char* p = file.data();
    const char* end = p + file.size();
    // Every line ends in '\n', so n reaches kLines per pass.
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      p = static_cast<const char*>(nl) + 1;
      ++n;
    }
    sink = sink + n;
  });
  std::string copy(file.size(), '\0');
  const Figure memcpy_fig = measure(kLines, bytes, [&] {
    // Each line is copied to the start of the same buffer, a per-line floor that does not depend
    // on the destination's size.
    for (const std::string& l : lines) std::memcpy(copy.data(), l.data(), l.size());
    // Reading the copy gives the memcpy calls an observable use.
    sink = sink + static_cast<size_t>(copy[0]);
  });

  std::printf("  baseline memchr '\\n' scan: %12.0f lines/s  %8.1f MB/s\n", scan.lines_per_s,
              scan.mb_per_s);
  std::printf("  baseline memcpy per line:  %12.0f lines/s  %8.1f MB/s\n", memcpy_fig.lines_per_s,
              memcpy_fig.mb_per_s);
  std::printf("  parse_log_line:            %12.0f lines/s  %8.1f MB/s  (%.3f of memchr, goal >= 1000000 lines/s)\n",
              parse.lines_per_s, parse.mb_per_s, parse.lines_per_s / scan.lines_per_s);
  std::printf("  encode_log_line:           %12.0f lines/s  %8.1f MB/s  (%.3f of memchr, %.2fx parse)\n",
              encode.lines_per_s, encode.mb_per_s, encode.lines_per_s / scan.lines_per_s,
              encode.lines_per_s / parse.lines_per_s);
  return 0;
}
