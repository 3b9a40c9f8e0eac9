// Metrics: the one definition of every metric quor exports (name, type,
// label names, buckets, help text), shared by the in-process engine and by
// quor-service (which reads it through the extension), and the engine's own
// counters with their rendering in the Prometheus text format 0.0.4.
//
// The engine counts from the records it applies: each run's RUN_DUE,
// RUN_STARTED and outcome records pass through EngineMetrics::applied()
// under the engine lock, right after the state has taken them, so counting
// costs one map lookup per record and takes no lock or atomic of its own;
// it allocates only for a timer it has not seen before. A scrape copies
// the numbers under the lock (snapshot()) and formats them without it
// (render_engine_metrics()).
//
// Per-timer series (runs by outcome, last success, next fire) exist for
// the timers the engine knows, so their number is bounded by the number of
// timers; histograms carry no labels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/instant.h"
#include "core/model.h"

namespace quor {

enum class MetricType : uint8_t { kCounter, kGauge, kHistogram };

// "counter", "gauge", "histogram": the TYPE line's word.
const char* metric_type_name(MetricType t);

// Which hosts of timers export a metric (bits of MetricDef::hosts).
inline constexpr uint8_t kMetricEngine = 1;
inline constexpr uint8_t kMetricService = 2;

struct MetricDef {
  std::string_view name;
  MetricType type;
  std::span<const std::string_view> labels;
  std::span<const double> buckets;  // histograms: upper bounds, ascending; +Inf implied
  uint8_t hosts;
  std::string_view help;
};

// Positions in metric_definitions().
enum class Metric : size_t {
  kRunsTotal,
  kRunDuration,
  kFireLateness,
  kRunsInProgress,
  kLastSuccess,
  kNextFire,
  kTimers,
  kLogSyncs,
  kLogBytes,
  kLeasesExpired,
  kStaleReports,
};

// Every metric, in the order they are rendered.
std::span<const MetricDef> metric_definitions();
const MetricDef& metric_def(Metric m);

// The values of quor_runs_total's "outcome" label. Each attempt of a run
// ends in exactly one: succeeded; failed (a retry follows); dead (no
// attempts left); interrupted (the process stopped during it, or on the
// service its lease ran out).
enum class RunOutcome : uint8_t { kSucceeded, kFailed, kDead, kInterrupted };
inline constexpr size_t kRunOutcomeCount = 4;
std::span<const std::string_view> run_outcome_names();

// Counts of one histogram: per bucket (not cumulative; the last one is
// +Inf), their sum and the number of observations.
struct HistogramCounts {
  std::vector<uint64_t> buckets;
  double sum = 0;
  uint64_t count = 0;
};

class Histogram {
 public:
  explicit Histogram(Metric m);
  // Negative values count as 0.
  void observe(double value);
  const HistogramCounts& counts() const { return counts_; }

 private:
  std::span<const double> bounds_;
  HistogramCounts counts_;
};

// Everything one scrape of the engine shows, copied out of the engine.
struct EngineMetricsSnapshot {
  struct Timer {
    std::string id;
    std::array<uint64_t, kRunOutcomeCount> runs{};
    std::optional<Instant> last_success;
    std::optional<Instant> next_fire;
  };
  std::vector<Timer> timers;  // sorted by id
  std::array<uint64_t, kTimerStateCount> states{};
  HistogramCounts duration;
  HistogramCounts lateness;
  uint64_t in_progress = 0;
  uint64_t log_syncs = 0;
  uint64_t log_bytes = 0;
};

// The engine's counters. Not locked itself: the engine calls every method
// under its own lock.
class EngineMetrics {
 public:
  EngineMetrics();

  // At open: `interrupted` are the timers whose runs the last process left
  // unsettled (closed out as interrupted attempts); the last success of
  // every timer whose last run succeeded is taken from `state`.
  void opened(const EngineState& state, const std::vector<std::string>& interrupted);
  // One run record, once the state has applied it.
  void applied(const Event& event);
  EngineMetricsSnapshot snapshot(const EngineState& state, uint64_t in_progress) const;

 private:
  // A run between its RUN_DUE and its outcome, known by the hash of its
  // id (a collision could only misplace one histogram sample): the due
  // instant until it starts, then the start.
  struct OpenRun {
    uint64_t run = 0;
    Instant at;
    bool started = false;
    bool used = false;
  };
  // Runs tracked per timer, held in place so that counting allocates
  // nothing per run; a run that never gets an outcome record (the engine
  // stopped) gives its slot to the next one once all are taken.
  static constexpr size_t kMaxOpenRuns = 4;
  struct PerTimer {
    std::array<uint64_t, kRunOutcomeCount> runs{};
    std::optional<Instant> last_success;
    std::array<OpenRun, kMaxOpenRuns> open{};
    uint8_t next_slot = 0;  // the slot a new run takes when none is free
  };

  PerTimer& timer(const std::string& id);
  static OpenRun* find(PerTimer& t, uint64_t run);
  // The open run's start, its slot freed; nothing when it was not seen
  // starting.
  static std::optional<Instant> take_start(PerTimer& t, uint64_t run);

  TimerMap<PerTimer> timers_;
  Histogram duration_;
  Histogram lateness_;
};

// At open, the timer of each run a stop cut short: every run the log
// leaves open without a recorded failure, and every timer `state` shows
// Running with no such run (only a snapshot shows it).
std::vector<std::string> interrupted_timers(const EngineState& state,
                                            const RunMap<OpenRun>& open_runs);

// The engine's metrics in the Prometheus text format.
std::string render_engine_metrics(const EngineMetricsSnapshot& s);

// Text-format pieces, shared with the tests: a number as Prometheus
// clients write it ("1.0", "0.005", "+Inf"), a label value escaped.
std::string prometheus_number(double v);
std::string prometheus_label_value(std::string_view v);

}  // namespace quor
