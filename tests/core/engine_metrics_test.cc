// The engine's metrics: the shared definitions keep Prometheus' naming
// rules, the text format escapes what it must, and the counters follow the
// runs (outcomes, durations, lateness, log syncs, restarts).
#include "core/engine/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include "core/engine/engine.h"
#include "core/storage/aof.h"
#include "engine_fixtures.h"

namespace quor {
namespace {

using namespace testing_util;

// Fire time 50 ms ahead, close enough that the AtSchedule timers below fire almost at once;
// add_millis returns a checked result, unwrapped here with value().
Instant soon() { return Instant::now().add_millis(50).value(); }

// The value of the sample written exactly as `series` (name and labels),
// or nothing when the text has no such line.
std::optional<double> sample(const std::string& text, const std::string& series) {
  // Scans the exposition text line by line; the first line that starts with the exact series text
  // followed by a space gives the value, parsed with std::stod from the rest of that line.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The space check keeps a series from matching a longer one: quor_timers does not match
    // quor_timers{state="paused"} because the next character is a brace, and a label set must
    // match in full, label order included.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // Callers compare the optional directly: nullopt never equals a number, and EXPECT_FALSE on the
  // result asserts that the series is absent.
  return std::nullopt;
}

// Labels are written timer first, then outcome; the rendered text must use the same order, since
// sample() matches text exactly.
std::string runs(const std::string& timer, const std::string& outcome) {
  return "quor_runs_total{timer=\"" + timer + "\",outcome=\"" + outcome + "\"}";
}

// Name check used for both metric and label names: nonempty, no leading digit, and only letters,
// digits and underscores. The unsigned char casts keep std::isdigit and std::isalnum defined for
// bytes above 127.
bool valid_name(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

TEST(MetricDefinitions, FollowPrometheusNamingAndAreUnique) {
  std::set<std::string_view> names;
  for (const MetricDef& d : metric_definitions()) {
    SCOPED_TRACE(std::string(d.name));
    EXPECT_TRUE(names.insert(d.name).second) << "defined twice";
    EXPECT_TRUE(valid_name(d.name));
    EXPECT_EQ(d.name.substr(0, 5), "quor_");
    // A counter must end in _total and nothing else may; comparing the two booleans checks both
    // directions.
    EXPECT_EQ(d.type == MetricType::kCounter, d.name.ends_with("_total"));
    EXPECT_FALSE(d.help.empty());
    // hosts is a bit mask of where a metric is rendered, with kMetricEngine one of its bits as
    // tested below, so zero would give the metric no host.
    EXPECT_NE(d.hosts, 0);
    // le is the label that histogram bucket lines carry, so no definition may declare it.
    for (std::string_view l : d.labels) EXPECT_TRUE(valid_name(l) && l != "le") << l;
    EXPECT_EQ(d.type == MetricType::kHistogram, !d.buckets.empty());
    // Sorted and free of adjacent duplicates together mean the bucket bounds strictly increase.
    EXPECT_TRUE(std::is_sorted(d.buckets.begin(), d.buckets.end()));
    EXPECT_TRUE(std::adjacent_find(d.buckets.begin(), d.buckets.end()) == d.buckets.end());
  }
  EXPECT_EQ(metric_def(Metric::kStaleReports).name, "quor_stale_reports_total");
}

TEST(MetricText, NumbersAndLabelValuesAreWrittenAsClientsWriteThem) {
  // Whole numbers keep a trailing .0, and infinities and NaN use +Inf, -Inf and NaN. 1e20 switches
  // to exponent form, while 1765432100.25 keeps all its digits.
  const std::pair<double, const char*> numbers[] = {
      {0, "0.0"},         {1, "1.0"},        {0.005, "0.005"},   {3600, "3600.0"},
      {2.5, "2.5"},       {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"},
      {1e20, "1e+20"},    {1765432100.25, "1765432100.25"}};
  for (const auto& [v, text] : numbers) EXPECT_EQ(prometheus_number(v), text) << v;

  // Only the double quote, the backslash and the newline are escaped; the two bytes of a UTF-8
  // letter pass through unchanged.
  const std::pair<const char*, const char*> labels[] = {
      {"plain", "plain"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"},
      {"caf\xc3\xa9", "caf\xc3\xa9"}};
  for (const auto& [in, out] : labels) EXPECT_EQ(prometheus_label_value(in), out) << in;
}

TEST(MetricText, SnapshotRendersEveryEngineMetricOnce) {
  EngineMetricsSnapshot s;
  EngineMetricsSnapshot::Timer t;
  t.id = "odd \"name\"\n";
  // Distinct counts show which slot each outcome label reads: the assertions below find the 1
  // under dead and the 0 under interrupted.
  t.runs = {3, 2, 1, 0};
  // Half a second past a whole second, rendered below as 1700000000.5.
  t.last_success = Instant::from_unix(1700000000, 500000000);
  s.timers.push_back(t);
  s.states[static_cast<size_t>(TimerState::kPaused)] = 1;
  Histogram h(Metric::kRunDuration);
  // Worked buckets: -1 (taken as 0) and 0.003 fall at or under 0.005, giving 2, and 0.02 makes 3
  // at 0.025. 7200 exceeds the 3600 bound and shows only in +Inf, giving 4. The sum of 7200.023
  // shows that the -1 also adds 0 to the sum.
  for (double v : {-1.0, 0.003, 0.02, 7200.0}) h.observe(v);
  s.duration = h.counts();
  // An empty lateness histogram, which must still produce its TYPE line for the loop below.
  s.lateness = Histogram(Metric::kFireLateness).counts();
  s.log_syncs = 4;
  s.log_bytes = 1234;
  const std::string text = render_engine_metrics(s);

  for (const MetricDef& d : metric_definitions()) {
    // A TYPE line must appear for the definitions whose hosts mask has the engine bit and be
    // absent for all the others.
    const bool engine = (d.hosts & kMetricEngine) != 0;
    const std::string type = "# TYPE " + std::string(d.name) + " ";
    EXPECT_EQ(text.find(type) != std::string::npos, engine) << d.name;
  }
  // The timer id as escaped in label values: each quote becomes backslash-quote and the newline
  // becomes backslash-n.
  const std::string id = "odd \\\"name\\\"\\n";
  EXPECT_EQ(sample(text, "quor_runs_total{timer=\"" + id + "\",outcome=\"dead\"}"), 1);
  EXPECT_EQ(sample(text, "quor_runs_total{timer=\"" + id + "\",outcome=\"interrupted\"}"), 0);
  EXPECT_EQ(sample(text, "quor_last_success_timestamp_seconds{timer=\"" + id + "\"}"),
            1700000000.5);
  // The snapshot sets no next fire, so that timer's gauge line is left out rather than written as
  // zero.
  EXPECT_FALSE(sample(text, "quor_next_fire_timestamp_seconds{timer=\"" + id + "\"}"));
  // Buckets are cumulative; a negative observation counts as 0.
  EXPECT_EQ(sample(text, "quor_run_duration_seconds_bucket{le=\"0.005\"}"), 2);
  EXPECT_EQ(sample(text, "quor_run_duration_seconds_bucket{le=\"0.025\"}"), 3);
  EXPECT_EQ(sample(text, "quor_run_duration_seconds_bucket{le=\"3600.0\"}"), 3);
  EXPECT_EQ(sample(text, "quor_run_duration_seconds_bucket{le=\"+Inf\"}"), 4);
  EXPECT_EQ(sample(text, "quor_run_duration_seconds_count"), 4);
  EXPECT_DOUBLE_EQ(*sample(text, "quor_run_duration_seconds_sum"), 7200.023);
  EXPECT_EQ(sample(text, "quor_timers{state=\"paused\"}"), 1);
  EXPECT_EQ(sample(text, "quor_timers{state=\"scheduled\"}"), 0);
  EXPECT_EQ(sample(text, "quor_log_bytes_total"), 1234);
  // The text ends in a newline after its last sample.
  EXPECT_EQ(text.back(), '\n');
}

// The shared engine fixture: a data directory on a FaultFs, the engine and
// its scripted tasks.
class EngineMetricsTest : public EngineFixture {};

// Expected counts: flaky fails twice and then succeeds (failed 2, succeeded 1). doomed has a
// single attempt, and its failure counts as dead only, not also as failed. Four calls in all give
// the duration and lateness counts of 4.
TEST_F(EngineMetricsTest, CountersFollowRetriesDeathAndTheLog) {
  start();
  const Instant before = Instant::now();
  // A zero backoff runs each retry at once, so the waits below end quickly.
  const RetryPolicy retry{3, FixedBackoff{0}};
  ASSERT_TRUE(engine->schedule("flaky", AtSchedule{soon()},
                               task({Step::fail("a"), Step::fail("b"), Step::ok()}), retry)
                  .ok());
  ASSERT_TRUE(engine->schedule("doomed", AtSchedule{soon()},
                               task({Step::fail("x")}), RetryPolicy{1, FixedBackoff{0}})
                  .ok());
  // later first fires an hour out, so its task is never called; it is there to show the zero
  // series of a known timer and a next-fire gauge.
  auto idle = task({});  // blocks until released
  ASSERT_TRUE(engine->schedule("later", EverySchedule{3600}, idle).ok());
  ASSERT_TRUE(wait_last_status("flaky", "OK"));
  ASSERT_TRUE(wait_last_status("doomed", "DEAD"));

  const std::string text = engine->metrics_text();
  EXPECT_EQ(sample(text, runs("flaky", "failed")), 2);
  EXPECT_EQ(sample(text, runs("flaky", "succeeded")), 1);
  EXPECT_EQ(sample(text, runs("flaky", "dead")), 0);
  EXPECT_EQ(sample(text, runs("doomed", "dead")), 1);
  EXPECT_EQ(sample(text, runs("doomed", "failed")), 0);
  EXPECT_EQ(sample(text, runs("later", "succeeded")), 0);  // known timers show zeros
  EXPECT_EQ(sample(text, "quor_run_duration_seconds_count"), 4);
  EXPECT_EQ(sample(text, "quor_fire_lateness_seconds_count"), 4);
  EXPECT_EQ(sample(text, "quor_runs_in_progress"), 0);
  EXPECT_EQ(sample(text, "quor_timers{state=\"dead\"}"), 1);
  EXPECT_EQ(sample(text, "quor_timers{state=\"scheduled\"}"), 2);

  auto last = sample(text, "quor_last_success_timestamp_seconds{timer=\"flaky\"}");
  ASSERT_TRUE(last);
  EXPECT_GE(*last, static_cast<double>(before.unix_seconds()));
  EXPECT_FALSE(sample(text, "quor_last_success_timestamp_seconds{timer=\"doomed\"}"));
  auto next = sample(text, "quor_next_fire_timestamp_seconds{timer=\"later\"}");
  ASSERT_TRUE(next);
  // The next fire is about an hour after scheduling, with a minute of slack for the time the test
  // takes.
  EXPECT_NEAR(*next, static_cast<double>(before.unix_seconds()) + 3600, 60);

  // Every byte of the log came through synced writes of this engine.
  EXPECT_EQ(sample(text, "quor_log_bytes_total"),
            static_cast<double>(std::filesystem::file_size(dir.file("quor.aof"))));
  EXPECT_GE(*sample(text, "quor_log_syncs_total"), 3.0);  // at least one per definition
}

// A hanging call counts in quor_runs_in_progress and puts its timer in the running state; the
// gauge drops back to 0 once the call returns and the run settles.
TEST_F(EngineMetricsTest, RunsInProgressCountsACallThatHasNotReturned) {
  start();
  auto hang = task({Step::hang_ok()});
  ASSERT_TRUE(engine->schedule("slow", AtSchedule{soon()}, hang).ok());
  ASSERT_TRUE(hang->wait_running(1));
  EXPECT_EQ(sample(engine->metrics_text(), "quor_runs_in_progress"), 1);
  EXPECT_EQ(sample(engine->metrics_text(), "quor_timers{state=\"running\"}"), 1);
  hang->release();
  ASSERT_TRUE(wait_last_status("slow", "OK"));
  EXPECT_EQ(sample(engine->metrics_text(), "quor_runs_in_progress"), 0);
}

TEST_F(EngineMetricsTest, RestartCountsTheInterruptedRunAndKeepsTheLastSuccess) {
  // The LL suffix keeps 7200 seconds in nanoseconds from overflowing int arithmetic, since 7.2e12
  // needs 64 bits; created is two hours back and ok_at one hour back.
  const Instant created = Instant::now().add_nanos(-7200LL * 1000000000).value();
  const Instant ok_at = Instant::now().add_nanos(-3600LL * 1000000000).value();
  auto spec = [&](const std::string& id) {
    return TimerSpec{id, EverySchedule{60}, RetryPolicy{3, FixedBackoff{60}}, "UTC", created, {}};
  };
  {
    // The log is written by hand: cut's run has started with no outcome, and fine's run has
    // succeeded. The block destroys the appender before start() opens the same file.
    auto aof = open_aof(fs, dir.file("quor.aof"));
    ASSERT_TRUE(aof.ok());
    for (const Event& e : std::vector<Event>{
             TimerCreated{spec("cut")}, RunDue{"cut", "run_a", created},
             RunStarted{"cut", "run_a", created, 1},
             TimerCreated{spec("fine")}, RunDue{"fine", "run_b", created},
             RunStarted{"fine", "run_b", created, 1}, RunSucceeded{"fine", "run_b", ok_at, 5}}) {
      ASSERT_TRUE((*aof)->append(e).ok());
    }
  }
  start();
  const std::string text = engine->metrics_text();
  // Replay closes out cut's open run and counts it as interrupted.
  EXPECT_EQ(sample(text, runs("cut", "interrupted")), 1);
  EXPECT_EQ(sample(text, runs("cut", "failed")), 0);  // the close-out is not counted twice
  EXPECT_EQ(sample(text, runs("fine", "interrupted")), 0);
  EXPECT_EQ(sample(text, "quor_last_success_timestamp_seconds{timer=\"fine\"}"),
            static_cast<double>(ok_at.unix_seconds()) + ok_at.nanos() / 1e9);
  // No schedule() call binds a function in this engine, so both timers come back orphaned.
  EXPECT_EQ(sample(text, "quor_timers{state=\"orphaned\"}"), 2);
}

}  // namespace
}  // namespace quor
