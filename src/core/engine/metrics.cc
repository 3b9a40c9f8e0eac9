/*
 * Keeps the table of every exported metric, counts the engine's run records into per-timer
 * counters and two histograms, and renders a copy of those numbers in the Prometheus text format.
 * Each applied record goes through applied(), which tracks a run from RUN_DUE to its outcome in a
 * fixed slot of its timer's PerTimer and feeds the duration and lateness histograms. snapshot()
 * joins those counters with the engine state to give per-timer next fires and state counts.
 * render_engine_metrics() then formats the snapshot through Writer, with no access to the engine.
 */
#include "core/engine/metrics.h"

#include <unordered_set>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <type_traits>
#include <variant>

#include "core/text.h"

namespace quor {

namespace {

// Label names that kDefs points into through spans; they live in static storage, so the spans
// never dangle.
constexpr std::string_view kTimerOutcome[] = {"timer", "outcome"};
constexpr std::string_view kTimer[] = {"timer"};
constexpr std::string_view kState[] = {"state"};

// Runs last from milliseconds to hours; lateness from a millisecond (a
// sync) to minutes (a backlog behind busy workers).
constexpr double kDurationBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,  1,    2.5,
                                       5,     10,   30,    60,   120, 300,  600, 1800, 3600};
// Bounds must ascend, because Histogram::observe finds a value's bucket by binary search
// (std::lower_bound).
constexpr double kLatenessBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                       0.5,   1,      2.5,   5,    10,    30,   60,  300};

constexpr uint8_t kBoth = kMetricEngine | kMetricService;

// In Metric's order.
constexpr MetricDef kDefs[] = {
    {"quor_runs_total", MetricType::kCounter, kTimerOutcome, {}, kBoth,
     "Attempts of runs that ended, by timer and outcome: succeeded, failed (a retry follows), "
     "dead (no attempts left), interrupted (the process stopped during it, or its lease ran "
     "out)."},
    {"quor_run_duration_seconds", MetricType::kHistogram, {}, kDurationBuckets, kBoth,
     "Time from the start of an attempt to its outcome."},
    {"quor_fire_lateness_seconds", MetricType::kHistogram, {}, kLatenessBuckets, kBoth,
     "Time from a run's due instant to the start of its call (on the service, its lease)."},
    {"quor_runs_in_progress", MetricType::kGauge, {}, {}, kBoth,
     "Runs handed out (to a worker thread, or leased to a worker) and not yet ended."},
    {"quor_last_success_timestamp_seconds", MetricType::kGauge, kTimer, {}, kBoth,
     "Unix time at which the timer's last successful run ended."},
    {"quor_next_fire_timestamp_seconds", MetricType::kGauge, kTimer, {}, kBoth,
     "Unix time at which the timer fires next (a pending retry included)."},
    {"quor_timers", MetricType::kGauge, kState, {}, kBoth, "Timers by state."},
    {"quor_log_syncs_total", MetricType::kCounter, {}, {}, kMetricEngine,
     "Synced writes of the event log."},
    {"quor_log_bytes_total", MetricType::kCounter, {}, {}, kMetricEngine,
     "Bytes appended to the event log by synced writes."},
    {"quor_leases_expired_total", MetricType::kCounter, {}, {}, kMetricService,
     "Leases that ran out before their worker reported (counted when the run is leased "
     "again)."},
    {"quor_stale_reports_total", MetricType::kCounter, {}, {}, kMetricService,
     "Reports refused because their fencing token was no longer current."},
};

// Indexed by RunOutcome's value, so this order must stay that of the enum; render_engine_metrics
// labels runs[o] with kOutcomes[o].
constexpr std::string_view kOutcomes[kRunOutcomeCount] = {"succeeded", "failed", "dead",
                                                          "interrupted"};

// Nanoseconds to seconds, e.g. 1500000000 ns gives 1.5; a negative span, if nanos_until yields
// one, is clamped to 0 by Histogram::observe.
double seconds_between(Instant from, Instant to) {
  return static_cast<double>(from.nanos_until(to)) / 1e9;
}

// Whole Unix seconds plus nanos() scaled to seconds, e.g. 1000 s and 250000000 ns give 1000.25.
double unix_time(Instant t) {
  return static_cast<double>(t.unix_seconds()) + static_cast<double>(t.nanos()) / 1e9;
}

size_t index(RunOutcome o) { return static_cast<size_t>(o); }

// ---- Text format ----

class Writer {
 public:
  // The HELP text escapes only backslash and newline; double quotes pass unchanged, unlike in
  // label values.
  void header(Metric m) {
    const MetricDef& d = metric_def(m);
    out_ += "# HELP ";
    out_ += d.name;
    out_ += ' ';
    for (char c : d.help) {
      if (c == '\\') {
        out_ += "\\\\";
      } else if (c == '\n') {
        out_ += "\\n";
      } else {
        out_ += c;
      }
    }
    out_ += "\n# TYPE ";
    out_ += d.name;
    out_ += ' ';
    out_ += metric_type_name(d.type);
    out_ += '\n';
  }

  // One sample: name + suffix, labels as (name, value) pairs, value.
  void sample(Metric m, std::string_view suffix,
              std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              double value) {
    out_ += metric_def(m).name;
    out_ += suffix;
    // A sample with no labels is written with no braces at all.
    if (labels.size() != 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        out_ += prometheus_label_value(v);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += prometheus_number(value);
    out_ += '\n';
  }

  void scalar(Metric m, double value) {
    header(m);
    sample(m, "", {}, value);
  }

  // Counts are kept per bucket and written cumulatively: with bounds {1, 2} and counts {3, 0, 2},
  // the lines are le="1.0" 3, le="2.0" 3, le="+Inf" 5. The index one past the last bound is the
  // +Inf bucket.
  void histogram(Metric m, const HistogramCounts& h) {
    header(m);
    const auto bounds = metric_def(m).buckets;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < h.buckets.size(); ++i) {
      cumulative += h.buckets[i];
      const double le = i < bounds.size() ? bounds[i] : INFINITY;
      sample(m, "_bucket", {{"le", prometheus_number(le)}}, static_cast<double>(cumulative));
    }
    sample(m, "_sum", {}, h.sum);
    sample(m, "_count", {}, static_cast<double>(h.count));
  }

  // Moves the text out and leaves the buffer moved-from, so call it once, after the last metric.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

const char* metric_type_name(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
  }
  // Reached only for a value outside the three enumerators.
  return "untyped";
}

std::span<const MetricDef> metric_definitions() { return kDefs; }

// No bounds check: m must be a Metric, and kDefs must keep the enum's order.
const MetricDef& metric_def(Metric m) { return kDefs[static_cast<size_t>(m)]; }

std::span<const std::string_view> run_outcome_names() { return kOutcomes; }

std::string prometheus_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // When to_chars fails, the string is built empty rather than from unwritten bytes.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, ec == std::errc() ? end : buf);
  // Shortest round-trip form, with ".0" on whole numbers as Python writes
  // them, so that "le" values match those of the service's client library.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string prometheus_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // Escapes backslash, double quote and newline in the text lossy_utf8 returns; reserve() is only
  // a lower bound because escapes grow the output.
  for (char c : lossy_utf8(v)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Histogram::Histogram(Metric m) : bounds_(metric_def(m).buckets) {
  // One slot per bound plus the +Inf slot; a metric with no buckets gets just the single +Inf
  // slot.
  counts_.buckets.assign(bounds_.size() + 1, 0);
}

void Histogram::observe(double value) {
  // The negated test sends negatives, zero and NaN to 0, which lands in the first bucket.
  if (!(value > 0)) value = 0;  // NaN too
  // lower_bound puts a value equal to a bound in that bound's bucket (le is inclusive): 0.01 goes
  // in index 1 of the duration bounds, and 5000 in index 18, the +Inf slot.
  const size_t i = static_cast<size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  ++counts_.buckets[i];
  counts_.sum += value;
  ++counts_.count;
}

EngineMetrics::EngineMetrics()
    : duration_(Metric::kRunDuration), lateness_(Metric::kFireLateness) {}

// Gives the timer's entry; a new id gets a fresh PerTimer, the only allocation counting makes.
EngineMetrics::PerTimer& EngineMetrics::timer(const std::string& id) { return timers_[id]; }

EngineMetrics::OpenRun* EngineMetrics::find(PerTimer& t, uint64_t run) {
  for (OpenRun& r : t.open) {
    // The used flag must match too, so a freed slot that still holds an old hash is never found.
    if (r.used && r.run == run) return &r;
  }
  return nullptr;
}

std::optional<Instant> EngineMetrics::take_start(PerTimer& t, uint64_t run) {
  OpenRun* r = find(t, run);
  if (r == nullptr) return std::nullopt;
  // The slot is freed even when the run never started, so an outcome without RUN_STARTED still
  // releases it.
  r->used = false;
  if (!r->started) return std::nullopt;
  return r->at;
}

void EngineMetrics::opened(const EngineState& state, const std::vector<std::string>& interrupted) {
  // interrupted_timers may list an id once per cut-short run, and each listing counts one
  // interrupted attempt.
  for (const std::string& id : interrupted) ++timer(id).runs[index(RunOutcome::kInterrupted)];
  for (const auto& [id, last] : state.last_runs) {
    // Only the status "OK" counts as a success here.
    if (last.status == "OK") timer(id).last_success = last.finished_at;
  }
}

void EngineMetrics::applied(const Event& event) {
  const std::hash<std::string> hash;
  std::visit(
      [this, &hash](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RunDue>) {
          PerTimer& t = timer(e.timer_id);
          // A repeated RUN_DUE for the same run reuses its slot; otherwise the first free slot is
          // taken.
          OpenRun* slot = find(t, hash(e.run_id));
          for (size_t i = 0; slot == nullptr && i < kMaxOpenRuns; ++i) {
            if (!t.open[i].used) slot = &t.open[i];
          }
          // With all four slots used, the slots are evicted in turn: when next_slot is 3, slot 3
          // is overwritten and next_slot wraps to 0.
          if (slot == nullptr) {
            slot = &t.open[t.next_slot];
            t.next_slot = static_cast<uint8_t>((t.next_slot + 1) % kMaxOpenRuns);
          }
          *slot = OpenRun{hash(e.run_id), e.scheduled_at, false, true};
        } else if constexpr (std::is_same_v<E, RunStarted>) {
          OpenRun* r = find(timer(e.timer_id), hash(e.run_id));
          // Only the first start observes lateness; the slot then holds the start instant, which
          // the outcome measures duration from.
          if (r != nullptr && !r->started) {
            lateness_.observe(seconds_between(r->at, e.started_at));
            r->at = e.started_at;
            r->started = true;
          }
        } else if constexpr (std::is_same_v<E, RunSucceeded>) {
          PerTimer& t = timer(e.timer_id);
          auto start = take_start(t, hash(e.run_id));
          // With no tracked start, the record's own duration is used, e.g. duration_ms 1500 gives
          // 1.5 s.
          duration_.observe(start ? seconds_between(*start, e.finished_at)
                                  : static_cast<double>(e.duration_ms) / 1e3);
          ++t.runs[index(RunOutcome::kSucceeded)];
          t.last_success = e.finished_at;
        } else if constexpr (std::is_same_v<E, RunFailed>) {
          PerTimer& t = timer(e.timer_id);
          // RunFailed records only a duration; the outcome is counted by the RunRetrying (failed)
          // or RunDead (dead) that follows, so each attempt counts once.
          if (auto start = take_start(t, hash(e.run_id))) {
            duration_.observe(seconds_between(*start, e.finished_at));
          }
        } else if constexpr (std::is_same_v<E, RunRetrying>) {
          ++timer(e.timer_id).runs[index(RunOutcome::kFailed)];
        } else if constexpr (std::is_same_v<E, RunDead>) {
          ++timer(e.timer_id).runs[index(RunOutcome::kDead)];
        }
      },
      event);
}

// Only timers in state.specs appear; counters kept for other ids are not shown.
EngineMetricsSnapshot EngineMetrics::snapshot(const EngineState& state,
                                              uint64_t in_progress) const {
  EngineMetricsSnapshot s;
  s.timers.reserve(state.specs.size());
  for (const auto& [id, spec] : state.specs) {
    EngineMetricsSnapshot::Timer t;
    t.id = id;
    if (auto it = timers_.find(id); it != timers_.end()) {
      t.runs = it->second.runs;
      t.last_success = it->second.last_success;
    }
    if (auto n = state.next_runs.find(id); n != state.next_runs.end()) t.next_fire = n->second;
    auto st = state.states.find(id);
    if (st != state.states.end()) {
      ++s.states[static_cast<size_t>(st->second)];
      // A retry waits in the heap only while the timer shows Retrying.
      auto retry = state.pending_retries.find(id);
      // A pending retry replaces the regular next fire when it is earlier: with a regular fire at
      // 12:00 and a retry at 11:05, next_fire is 11:05.
      if (st->second == TimerState::kRetrying && retry != state.pending_retries.end() &&
          (!t.next_fire || retry->second.next_retry_at < *t.next_fire)) {
        t.next_fire = retry->second.next_retry_at;
      }
    }
    s.timers.push_back(std::move(t));
  }
  // Sorted by id, so the output order does not depend on how specs iterates.
  std::sort(s.timers.begin(), s.timers.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  s.duration = duration_.counts();
  s.lateness = lateness_.counts();
  s.in_progress = in_progress;
  return s;
}

std::vector<std::string> interrupted_timers(const EngineState& state,
                                            const RunMap<OpenRun>& open_runs) {
  std::vector<std::string> out;
  std::unordered_set<std::string> with_open_run;
  for (const auto& [run_id, run] : open_runs) {
    with_open_run.insert(run.timer_id);
    // A run whose failure is already in the log is not counted here, since that attempt was
    // counted as failed.
    if (!run.failed_at) out.push_back(run.timer_id);
  }
  for (const auto& [id, st] : state.states) {
    // Timers shown Running with no open run are added once each.
    if (st == TimerState::kRunning && with_open_run.count(id) == 0) out.push_back(id);
  }
  return out;
}

std::string render_engine_metrics(const EngineMetricsSnapshot& s) {
  Writer w;
  w.header(Metric::kRunsTotal);
  for (const auto& t : s.timers) {
    // Every outcome is written for every timer, zeros included, so each series exists before its
    // first count.
    for (size_t o = 0; o < kRunOutcomeCount; ++o) {
      w.sample(Metric::kRunsTotal, "", {{"timer", t.id}, {"outcome", kOutcomes[o]}},
               static_cast<double>(t.runs[o]));
    }
  }
  w.histogram(Metric::kRunDuration, s.duration);
  w.histogram(Metric::kFireLateness, s.lateness);
  w.scalar(Metric::kRunsInProgress, static_cast<double>(s.in_progress));
  w.header(Metric::kLastSuccess);
  for (const auto& t : s.timers) {
    // A timer with no recorded success gets no sample, while the header is still written.
    if (t.last_success) w.sample(Metric::kLastSuccess, "", {{"timer", t.id}}, unix_time(*t.last_success));
  }
  w.header(Metric::kNextFire);
  for (const auto& t : s.timers) {
    if (t.next_fire) w.sample(Metric::kNextFire, "", {{"timer", t.id}}, unix_time(*t.next_fire));
  }
  w.header(Metric::kTimers);
  // Every state is written, zero counts included, with its label taken from
  // timer_state_lower_name.
  for (int i = 0; i < kTimerStateCount; ++i) {
    w.sample(Metric::kTimers, "", {{"state", timer_state_lower_name(static_cast<TimerState>(i))}},
             static_cast<double>(s.states[static_cast<size_t>(i)]));
  }
  w.scalar(Metric::kLogSyncs, static_cast<double>(s.log_syncs));
  w.scalar(Metric::kLogBytes, static_cast<double>(s.log_bytes));
  return w.take();
}

}  // namespace quor
