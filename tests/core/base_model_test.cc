/*
 * Checks the timer engine's data model and run ids using tests that call only pure functions. Most
 * tests build an EngineState by hand or with the helpers t, spec and busy_state. They feed events
 * to apply, bind, unbind and track_open_run, then compare whole states or the TimerStatus that
 * status_of derives. Table rows pair an input with the expected edit to a baseline, so whole-state
 * equality catches any field an event should leave alone. The run id tests cover the shape of
 * new_run_id output, uniqueness across threads and the digit layout of encode_ulid.
 */
#include "core/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/run_id.h"

namespace quor {
namespace {

// Builds an Instant from whole Unix seconds and unwraps from_unix with value(), so tables can
// write t(90) inline.
Instant t(int64_t seconds) { return Instant::from_unix(seconds).value(); }

// Builds a minimal definition: an every-N schedule (default 60), a fixed creation time t(1000) and
// default values elsewhere, including the retry policy, so two calls with equal arguments compare
// equal.
TimerSpec spec(const std::string& id, uint64_t every = 60) {
  TimerSpec s;
  s.id = id;
  s.schedule = EverySchedule{every};
  s.created_at = t(1000);
  return s;
}

// ---- Names and tags ----

TEST(TimerStateNames, StoredAndLowerNamesRoundTrip) {
  // Rows are in enum order, so each row's index must equal its state's numeric value.
  const struct {
    TimerState state;
    const char* name;
    const char* lower;
  } cases[] = {
      {TimerState::kScheduled, "Scheduled", "scheduled"},
      {TimerState::kRunning, "Running", "running"},
      {TimerState::kRetrying, "Retrying", "retrying"},
      {TimerState::kDead, "Dead", "dead"},
      {TimerState::kOrphaned, "Orphaned", "orphaned"},
      {TimerState::kPaused, "Paused", "paused"},
      {TimerState::kCancelled, "Cancelled", "cancelled"},
  };
  // Fails if a state is added to the enum without a row here.
  ASSERT_EQ(std::size(cases), static_cast<size_t>(kTimerStateCount));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<size_t>(c.state), i);
    EXPECT_STREQ(timer_state_name(c.state), c.name);
    EXPECT_STREQ(timer_state_lower_name(c.state), c.lower);
    // Only the stored, capitalised name parses back; the lower-case form is never accepted by
    // timer_state_from_name.
    EXPECT_EQ(timer_state_from_name(c.name), c.state);
  }
  // Parsing is exact and case-sensitive: empty, lower-case, all-caps, a trailing space and an
  // unknown word all give no value.
  for (const char* bad : {"", "scheduled", "SCHEDULED", "Scheduled ", "Unknown"}) {
    EXPECT_FALSE(timer_state_from_name(bad).has_value()) << bad;
  }
}

TEST(EventTags, EveryVariantHasItsTagAndTimer) {
  // One row per Event alternative in variant order, each aimed at timer "a" so event_timer_id can
  // be checked the same way for all.
  const struct {
    Event event;
    const char* tag;
  } cases[] = {
      {TimerCreated{spec("a")}, "TIMER_CREATED"},
      {TimerUpdated{spec("a")}, "TIMER_UPDATED"},
      {TimerPaused{"a", t(1)}, "TIMER_PAUSED"},
      {TimerResumed{"a", t(1)}, "TIMER_RESUMED"},
      {TimerCancelled{"a", t(1)}, "TIMER_CANCELLED"},
      {RunDue{"a", "r", t(1)}, "RUN_DUE"},
      {RunStarted{"a", "r", t(1), 1}, "RUN_STARTED"},
      {RunSucceeded{"a", "r", t(1), 5}, "RUN_SUCCEEDED"},
      {RunFailed{"a", "r", t(1), "boom", 1}, "RUN_FAILED"},
      {RunRetrying{"a", "r", 2, t(1)}, "RUN_RETRYING"},
      {RunDead{"a", "r", t(1)}, "RUN_DEAD"},
  };
  // Fails if an event type joins the variant without a row; the index check below pins each row to
  // its alternative.
  ASSERT_EQ(std::size(cases), std::variant_size_v<Event>);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].event.index(), i);
    EXPECT_STREQ(event_tag(cases[i].event), cases[i].tag);
    EXPECT_EQ(event_timer_id(cases[i].event), "a") << cases[i].tag;
  }
}

TEST(RetryPolicyModel, DefaultPolicyAndSpecEquality) {
  // The default policy is 3 attempts with ExponentialBackoff{30, 3600}; passing a count replaces
  // only the attempt limit, and a value-initialised RetryPolicy equals the default.
  EXPECT_EQ(RetryPolicy::default_policy(), (RetryPolicy{3, ExponentialBackoff{30, 3600}}));
  EXPECT_EQ(RetryPolicy::default_policy(7), (RetryPolicy{7, ExponentialBackoff{30, 3600}}));
  EXPECT_EQ(RetryPolicy{}, RetryPolicy::default_policy());

  // Any single field difference makes the definition differ.
  const TimerSpec base = spec("a");
  // Each lambda alters one field of a copy of base, including a change of schedule or backoff
  // kind; every change must make the spec unequal.
  std::vector<std::function<void(TimerSpec&)>> changes = {
      [](TimerSpec& s) { s.id = "b"; },
      [](TimerSpec& s) { s.schedule = EverySchedule{61}; },
      [](TimerSpec& s) { s.schedule = CronSchedule{"* * * * *"}; },
      [](TimerSpec& s) { s.retry.max_attempts = 4; },
      [](TimerSpec& s) { s.retry.backoff = ExponentialBackoff{30, 3601}; },
      [](TimerSpec& s) { s.retry.backoff = FixedBackoff{30}; },
      [](TimerSpec& s) { s.timezone = "Europe/Paris"; },
      [](TimerSpec& s) { s.created_at = t(1001); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    TimerSpec other = base;
    changes[i](other);
    EXPECT_NE(other, base) << "change " << i;
  }
  // Rebuilding the same spec compares equal, so equality is by value.
  EXPECT_EQ(spec("a"), base);
  // AfterSchedule values that differ only in their Instant compare unequal.
  EXPECT_NE(Schedule(AfterSchedule{5, t(1)}), Schedule(AfterSchedule{5, t(2)}));
  // Cron and every schedules are recurring; at and after schedules are not.
  EXPECT_TRUE(is_recurring(CronSchedule{"* * * * *"}));
  EXPECT_TRUE(is_recurring(EverySchedule{1}));
  EXPECT_FALSE(is_recurring(AtSchedule{t(1)}));
  EXPECT_FALSE(is_recurring(AfterSchedule{1, t(1)}));
}

// ---- apply ----

// A timer "a" that has a bound function, a next fire, a previous success,
// a pending retry and one retry counted; plus an untouched timer "b".
EngineState busy_state() {
  EngineState s;
  s.specs["a"] = spec("a");
  s.states["a"] = TimerState::kRetrying;
  s.bindings["a"] = "fn_a";
  s.last_runs["a"] = LastRunInfo{"run_old", t(50), 12, "OK"};
  s.next_runs["a"] = t(500);
  s.retries_7d["a"] = 1;
  // The pending retry belongs to run_old, the same run as the last result, so in the cases below
  // only outcomes of run_old remove it.
  s.pending_retries["a"] = PendingRetry{"run_old", t(80), 2};
  s.specs["b"] = spec("b");
  s.states["b"] = TimerState::kScheduled;
  s.next_runs["b"] = t(600);
  return s;
}

TEST(Apply, EveryEventOnABusyTimer) {
  // Each case applies one event to a fresh busy_state() and writes its expectation as edits to
  // another fresh busy_state(), so anything the lambda leaves alone must come out unchanged.
  const struct {
    const char* name;
    Event event;
    std::function<void(EngineState&)> expect;  // edits busy_state() into the result
  } cases[] = {
      {"TimerCreated", TimerCreated{spec("a", 5)},
       [](EngineState& s) {
         // Recreating a timer replaces its spec and sets Orphaned even though the binding for "a"
         // remains; run history is kept.
         s.specs["a"] = spec("a", 5);
         s.states["a"] = TimerState::kOrphaned;
       }},
      {"TimerUpdated", TimerUpdated{spec("a", 7)},
       [](EngineState& s) { s.specs["a"] = spec("a", 7); }},
      {"TimerPaused", TimerPaused{"a", t(90)},
       [](EngineState& s) { s.states["a"] = TimerState::kPaused; }},
      {"TimerResumed (bound)", TimerResumed{"a", t(90)},
       [](EngineState& s) {
         // With a binding present, resume gives Scheduled and drops the recorded retry.
         s.states["a"] = TimerState::kScheduled;
         s.pending_retries.erase("a");
       }},
      {"TimerCancelled", TimerCancelled{"a", t(90)},
       [](EngineState& s) { s.states["a"] = TimerState::kCancelled; }},
      {"RunDue", RunDue{"a", "run_new", t(90)},
       [](EngineState& s) { s.states["a"] = TimerState::kRunning; }},
      {"RunStarted", RunStarted{"a", "run_new", t(90), 1},
       [](EngineState& s) { s.states["a"] = TimerState::kRunning; }},
      {"RunSucceeded of the retried run", RunSucceeded{"a", "run_old", t(95), 250},
       [](EngineState& s) {
         s.states["a"] = TimerState::kScheduled;
         // The last run is replaced wholesale with the event's time, 250 ms duration and "OK".
         s.last_runs["a"] = LastRunInfo{"run_old", t(95), 250, "OK"};
         // Removed because the retry's run id, run_old, matches the run that succeeded.
         s.pending_retries.erase("a");
       }},
      // Another run's outcome leaves the pending retry to come.
      {"RunSucceeded of another run", RunSucceeded{"a", "run_new", t(95), 250},
       [](EngineState& s) {
         // Scheduled is set even though run_old's retry is still pending, and that retry entry
         // stays.
         s.states["a"] = TimerState::kScheduled;
         s.last_runs["a"] = LastRunInfo{"run_new", t(95), 250, "OK"};
       }},
      {"RunFailed", RunFailed{"a", "run_new", t(95), "ValueError: bad", 3},
       [](EngineState& s) {
         // A failure records "FAILED: " plus the message with no duration and changes neither the
         // state nor the pending retry.
         s.last_runs["a"] = LastRunInfo{"run_new", t(95), std::nullopt, "FAILED: ValueError: bad"};
       }},
      {"RunRetrying", RunRetrying{"a", "run_new", 4, t(200)},
       [](EngineState& s) {
         s.states["a"] = TimerState::kRetrying;
         // The new run's retry replaces run_old's, and the counter goes from 1 to 2. In the last
         // case, re-recording run_old's retry with the same attempt 2 only moves its time to t(60)
         // and counts nothing.
         s.pending_retries["a"] = PendingRetry{"run_new", t(200), 4};
         s.retries_7d["a"] = 2;
       }},
      {"RunDead", RunDead{"a", "run_old", t(99)},
       [](EngineState& s) {
         // State Dead, status "DEAD" with no duration, and the pending retry removed because it
         // belongs to run_old.
         s.states["a"] = TimerState::kDead;
         s.last_runs["a"] = LastRunInfo{"run_old", t(99), std::nullopt, "DEAD"};
         s.pending_retries.erase("a");
       }},
      {"RunRetrying of the pending retry again (moved by trigger)",
       RunRetrying{"a", "run_old", 2, t(60)},
       [](EngineState& s) { s.pending_retries["a"] = PendingRetry{"run_old", t(60), 2}; }},
  };
  for (const auto& c : cases) {
    EngineState got = busy_state();
    apply(got, c.event);
    EngineState want = busy_state();
    c.expect(want);
    // Whole-state equality: bindings and next_runs must be untouched.
    EXPECT_EQ(got, want) << c.name;
  }
}

// From an empty state, each event must add only the entries it writes. For example, TimerUpdated
// adds a spec but no state, and a spec without a state gives no status.
TEST(Apply, EventsForAnUnknownTimerCreateOnlyWhatTheyWrite) {
  const struct {
    const char* name;
    Event event;
    std::function<void(EngineState&)> expect;
  } cases[] = {
      {"TimerCreated", TimerCreated{spec("n")},
       [](EngineState& s) {
         s.specs["n"] = spec("n");
         s.states["n"] = TimerState::kOrphaned;
       }},
      {"TimerUpdated", TimerUpdated{spec("n")}, [](EngineState& s) { s.specs["n"] = spec("n"); }},
      {"TimerResumed (unbound)", TimerResumed{"n", t(1)},
       [](EngineState& s) { s.states["n"] = TimerState::kOrphaned; }},
      {"RunFailed", RunFailed{"n", "r", t(2), "e", 1},
       [](EngineState& s) { s.last_runs["n"] = LastRunInfo{"r", t(2), std::nullopt, "FAILED: e"}; }},
      {"RunRetrying", RunRetrying{"n", "r", 2, t(3)},
       [](EngineState& s) {
         // With no earlier retry for "n", the counter starts at 1.
         s.states["n"] = TimerState::kRetrying;
         s.pending_retries["n"] = PendingRetry{"r", t(3), 2};
         s.retries_7d["n"] = 1;
       }},
  };
  for (const auto& c : cases) {
    EngineState got;
    apply(got, c.event);
    EngineState want;
    c.expect(want);
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(Apply, ReplaySequences) {
  {  // Created then succeeded: scheduled, "OK", the recorded duration.
    EngineState s;
    apply(s, TimerCreated{spec("a")});
    apply(s, RunSucceeded{"a", "r1", t(10), 42});
    // Once a state entry exists, status_of combines the state and the last run into one
    // TimerStatus.
    auto st = status_of(s, "a");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, TimerState::kScheduled);
    EXPECT_EQ(st->last_status, "OK");
    EXPECT_EQ(st->last_duration_ms, 42u);
  }
  {  // A failure alone clears the duration and keeps the state.
    EngineState s;
    apply(s, TimerCreated{spec("a")});
    apply(s, RunSucceeded{"a", "r1", t(10), 42});
    apply(s, RunFailed{"a", "r2", t(20), "boom", 1});
    auto st = status_of(s, "a");
    EXPECT_EQ(st->state, TimerState::kScheduled);
    EXPECT_EQ(st->last_status, "FAILED: boom");
    EXPECT_EQ(st->last_duration_ms, std::nullopt);
    EXPECT_EQ(st->last_run_at, t(20));
  }
  {  // Retries are counted however old; resume while replaying is orphaned.
    EngineState s;
    apply(s, TimerCreated{spec("a")});
    // r1's success clears its retry, and r2's retry at t(100000) then counts as the second.
    apply(s, RunRetrying{"a", "r1", 2, t(1)});
    apply(s, RunSucceeded{"a", "r1", t(2), 1});
    apply(s, RunRetrying{"a", "r2", 2, t(100000)});
    apply(s, TimerPaused{"a", t(100001)});
    // No bind was called, so the resume finds no binding and gives Orphaned instead of Scheduled.
    apply(s, TimerResumed{"a", t(100002)});
    auto st = status_of(s, "a");
    EXPECT_EQ(st->retries_last_7d, 2u);
    EXPECT_EQ(st->state, TimerState::kOrphaned);
    EXPECT_EQ(s.pending_retries.count("a"), 0u);  // the resumed timer starts afresh
  }
  {  // A full failing run under the default policy ends dead.
    EngineState s;
    apply(s, TimerCreated{spec("a")});
    // Binding after creation turns Orphaned into Scheduled before the runs start.
    bind(s, "a", "f");
    for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
      apply(s, RunStarted{"a", "r", t(attempt * 100), attempt});
      apply(s, RunFailed{"a", "r", t(attempt * 100 + 1), "x", attempt});
      // Only attempts 1 and 2 are followed by a retry; the third failure goes to RunDead, matching
      // the default limit of 3, so the counter ends at 2.
      if (attempt < 3) apply(s, RunRetrying{"a", "r", attempt + 1, t(attempt * 100 + 30)});
    }
    apply(s, RunDead{"a", "r", t(302)});
    EXPECT_EQ(s.states.at("a"), TimerState::kDead);
    EXPECT_EQ(s.last_runs.at("a"), (LastRunInfo{"r", t(302), std::nullopt, "DEAD"}));
    EXPECT_EQ(s.pending_retries.count("a"), 0u);
    EXPECT_EQ(s.retries_7d.at("a"), 2u);
    // Death keeps the binding.
    EXPECT_EQ(s.bindings.at("a"), "f");
  }
}

TEST(Apply, RetryCounterSaturates) {
  EngineState s;
  // Starting at the largest uint32_t, one more retry must not wrap to 0.
  s.retries_7d["a"] = UINT32_MAX;
  apply(s, RunRetrying{"a", "r", 2, t(1)});
  EXPECT_EQ(s.retries_7d.at("a"), UINT32_MAX);
}

// ---- bind / unbind ----

// A run that was in flight when its timer was paused or cancelled still
// records its outcome, but leaves the state alone.
TEST(Apply, RunEventsLeavePausedAndCancelledAlone) {
  // One event of each run kind except RunFailed, which does not change the state in any case.
  const Event runs[] = {
      RunDue{"a", "r", t(1)},        RunStarted{"a", "r", t(1), 1},
      RunSucceeded{"a", "r", t(2), 5}, RunRetrying{"a", "r", 2, t(3)},
      RunDead{"a", "r", t(4)},
  };
  for (TimerState held : {TimerState::kPaused, TimerState::kCancelled}) {
    for (const Event& e : runs) {
      EngineState s;
      apply(s, TimerCreated{spec("a")});
      // The held state is written directly after creation, with no binding.
      s.states["a"] = held;
      apply(s, e);
      EXPECT_EQ(s.states.at("a"), held) << event_tag(e);
    }
  }
  EngineState s;
  apply(s, TimerCreated{spec("a")});
  apply(s, TimerPaused{"a", t(1)});
  // The outcome of a run that was in flight is still recorded while paused.
  apply(s, RunSucceeded{"a", "r", t(2), 5});
  EXPECT_EQ(status_of(s, "a")->last_status, "OK");
  apply(s, TimerResumed{"a", t(3)});
  // After the resume, which gives Orphaned because nothing is bound, run events change the state
  // again.
  apply(s, RunDead{"a", "r2", t(4)});
  EXPECT_EQ(s.states.at("a"), TimerState::kDead);
}

// Replays events through track_open_run (then apply) and returns the runs
// of "a" left open, by run id.
std::vector<OpenRun> open_after(const std::vector<Event>& events) {
  EngineState state;
  RunMap<OpenRun> open;
  for (const Event& e : events) {
    // The tracker is given the state as it stood before this event is applied.
    track_open_run(open, state, e);
    apply(state, e);
  }
  std::vector<OpenRun> out;
  for (const auto& [run_id, run] : open) {
    if (run.timer_id == "a") out.push_back(run);
  }
  // Sorting by run id gives a fixed order to compare with the expected list.
  std::sort(out.begin(), out.end(),
            [](const OpenRun& x, const OpenRun& y) { return x.run_id < y.run_id; });
  return out;
}

TEST(TrackOpenRun, FollowsEveryUnsettledRun) {
  const Event due1 = RunDue{"a", "r1", t(1)};
  const Event started1 = RunStarted{"a", "r1", t(1), 1};
  const Event failed1 = RunFailed{"a", "r1", t(2), "x", 1};
  const Event retrying = RunRetrying{"a", "r1", 2, t(3)};
  const Event due2 = RunDue{"a", "r1", t(3)};
  // The third field is the time of a failure that no retry or death decision has settled yet.
  auto open = [](const char* run, uint32_t attempt, std::optional<Instant> failed = {}) {
    return OpenRun{run, attempt, failed, "a"};
  };
  const struct {
    const char* name;
    std::vector<Event> events;
    std::vector<OpenRun> open;
  } cases[] = {
      {"due", {due1}, {open("r1", 1)}},
      {"started", {due1, started1}, {open("r1", 1)}},
      {"failed without decision", {due1, started1, failed1}, {open("r1", 1, t(2))}},
      {"retry decided", {due1, started1, failed1, retrying}, {}},
      {"retry due takes the retry's attempt", {due1, started1, failed1, retrying, due2},
       {open("r1", 2)}},
      {"succeeded", {due1, started1, RunSucceeded{"a", "r1", t(2), 5}}, {}},
      {"dead", {due1, started1, failed1, RunDead{"a", "r1", t(2)}}, {}},
      {"new run after a pending retry starts at 1",
       {due1, started1, failed1, retrying, RunDue{"a", "r2", t(4)}},
       {open("r2", 1)}},
      {"another run's outcome leaves it open",
       {due1, RunDue{"a", "r2", t(1)}, RunSucceeded{"a", "r1", t(2), 5}},
       {open("r2", 1)}},
      {"two overlapping runs stay open each",
       {due1, started1, RunDue{"a", "r2", t(1)}, RunStarted{"a", "r2", t(1), 1}},
       {open("r1", 1), open("r2", 1)}},
      {"other timers do not count", {RunDue{"b", "r1", t(1)}}, {}},
  };
  // In the table, a run opens at RunDue and a failure only marks it. A retry decision, a success
  // or a death closes it. A later RunDue for the same run id reopens it at the retry's attempt 2,
  // while a new run id starts at 1.
  for (const auto& c : cases) EXPECT_EQ(open_after(c.events), c.open) << c.name;
}

TEST(Bind, TransitionsFromEveryState) {
  const struct {
    std::optional<TimerState> before;
    std::optional<TimerState> after_bind;
    std::optional<TimerState> after_unbind;
  } cases[] = {
      {std::nullopt, TimerState::kScheduled, std::nullopt},
      {TimerState::kOrphaned, TimerState::kScheduled, TimerState::kOrphaned},
      {TimerState::kScheduled, TimerState::kScheduled, TimerState::kOrphaned},
      {TimerState::kRunning, TimerState::kRunning, TimerState::kOrphaned},
      {TimerState::kRetrying, TimerState::kRetrying, TimerState::kOrphaned},
      {TimerState::kDead, TimerState::kDead, TimerState::kDead},
      {TimerState::kPaused, TimerState::kPaused, TimerState::kPaused},
      {TimerState::kCancelled, TimerState::kCancelled, TimerState::kCancelled},
  };
  // Maps an absent state to nullopt so absent and present states fit in one table.
  auto state_of = [](const EngineState& s) -> std::optional<TimerState> {
    auto it = s.states.find("a");
    if (it == s.states.end()) return std::nullopt;
    return it->second;
  };
  for (const auto& c : cases) {
    const std::string label = c.before ? timer_state_name(*c.before) : "(none)";
    EngineState s;
    if (c.before) s.states["a"] = *c.before;
    // The neighbour timer checks that bind and unbind touch only "a".
    s.states["other"] = TimerState::kOrphaned;

    // Bind turns a missing or Orphaned timer into Scheduled and leaves every other state as it
    // was.
    bind(s, "a", "fn");
    EXPECT_EQ(state_of(s), c.after_bind) << label;
    EXPECT_EQ(s.bindings.at("a"), "fn") << label;
    bind(s, "a", "fn2");  // rebinding replaces the name
    EXPECT_EQ(s.bindings.at("a"), "fn2") << label;
    EXPECT_EQ(state_of(s), c.after_bind) << label;

    EngineState u;
    if (c.before) u.states["a"] = *c.before;
    u.bindings["a"] = "fn";
    // Unbind turns Scheduled, Running and Retrying into Orphaned, keeps Dead, Paused and
    // Cancelled, and never creates a state where none existed.
    unbind(u, "a");
    EXPECT_EQ(state_of(u), c.after_unbind) << label;
    EXPECT_EQ(u.bindings.count("a"), 0u) << label;

    // Other timers are never touched.
    EXPECT_EQ(s.states.at("other"), TimerState::kOrphaned);
    EXPECT_EQ(s.bindings.count("other"), 0u);
  }
}

// ---- status_of ----

TEST(StatusOf, FieldsPresentAndAbsent) {
  EngineState s;
  s.specs["only_spec"] = spec("only_spec");
  // A spec alone is not enough: without a state entry status_of returns nothing, as it does for an
  // unknown id.
  EXPECT_EQ(status_of(s, "only_spec"), std::nullopt);
  EXPECT_EQ(status_of(s, "missing"), std::nullopt);

  // Never ran: id, state, fn_name, next_run_at, and zero retries.
  apply(s, TimerCreated{spec("a")});
  bind(s, "a", "job");
  s.next_runs["a"] = t(700);
  TimerStatus want;
  want.id = "a";
  want.state = TimerState::kScheduled;
  want.fn_name = "job";
  want.next_run_at = t(700);
  EXPECT_EQ(status_of(s, "a"), want);

  // After a success every field is filled.
  apply(s, RunRetrying{"a", "r", 2, t(750)});
  // The success of run r clears the retry recorded just before it, so next_run_at stays at the
  // armed t(700) while the counter keeps 1.
  apply(s, RunSucceeded{"a", "r", t(800), 33});
  want.state = TimerState::kScheduled;
  want.last_run_at = t(800);
  want.last_duration_ms = 33;
  want.last_status = "OK";
  want.last_run_id = "r";
  want.retries_last_7d = 1;
  EXPECT_EQ(status_of(s, "a"), want);

  // Unbound and dead, no next fire: fn_name, duration and next_run_at absent.
  unbind(s, "a");
  apply(s, RunDead{"a", "r2", t(900)});
  // next_runs is edited only by hand here; the events applied in this test leave it alone.
  s.next_runs.erase("a");
  want.state = TimerState::kDead;
  want.fn_name.reset();
  want.last_run_at = t(900);
  want.last_duration_ms.reset();
  want.last_status = "DEAD";
  want.last_run_id = "r2";
  want.next_run_at.reset();
  EXPECT_EQ(status_of(s, "a"), want);
}

TEST(StatusOf, NextRunIsTheEarlierOfTheArmedFireAndTheRetry) {
  struct Case {
    const char* what;
    std::optional<Instant> armed;
    bool paused;  // a pause keeps the recorded retry from firing
    std::optional<Instant> want;
    bool want_retry;
  };
  // The retry is due at t(750). An armed fire at t(900) is later, so the retry is shown. One at
  // t(700) is earlier, so it wins and next_is_retry is false. When paused with nothing armed, no
  // next run is shown.
  const Case cases[] = {
      {"retry only", std::nullopt, false, t(750), true},
      {"retry before the armed fire", t(900), false, t(750), true},
      {"armed fire first", t(700), false, t(700), false},
      {"paused", std::nullopt, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EngineState s;
    apply(s, TimerCreated{spec("a")});
    bind(s, "a", "job");
    apply(s, RunFailed{"a", "r", t(720), "boom", 1});
    apply(s, RunRetrying{"a", "r", 2, t(750)});
    if (c.armed) s.next_runs["a"] = *c.armed;
    // The pause comes after the retry, so the retry stays stored but no longer counts as the next
    // fire.
    if (c.paused) apply(s, TimerPaused{"a", t(730)});
    auto st = status_of(s, "a");
    ASSERT_TRUE(st) << c.what;
    EXPECT_EQ(st->next_run_at, c.want) << c.what;
    EXPECT_EQ(st->next_is_retry, c.want_retry) << c.what;
  }
}

// ---- Run ids ----

TEST(RunId, ShapeAndAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_run_id();
    // The "run_" prefix plus 26 base-32 digits: 26 × 5 = 130 bits, of which the ULID uses 128.
    ASSERT_EQ(id.size(), 30u) << id;
    ASSERT_EQ(id.substr(0, 4), "run_") << id;
    // Lower-case Crockford alphabet, which leaves out i, l, o and u.
    for (char c : id.substr(4)) {
      ASSERT_NE(std::string("0123456789abcdefghjkmnpqrstvwxyz").find(c), std::string::npos)
          << id;
    }
    // The first digit carries only 3 bits.
    ASSERT_LE(id[4], '7') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RunId, DistinctAcrossThreads) {
  // Each thread appends only to its own vector made[i], and the vectors are read after every join.
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&made, i] {
      for (int j = 0; j < kEach; ++j) made[i].push_back(new_run_id());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  // 4 × 500 = 2000 distinct ids means no id repeated within or across threads.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(RunId, EncodingIsBigEndianCrockford) {
  const uint8_t zeros[10] = {};
  const uint8_t ones[10] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // The time argument fills 48 bits and the 10 bytes give 80 random bits, 128 in all.
  EXPECT_EQ(encode_ulid(0, zeros), "00000000000000000000000000");
  // The largest 48-bit time with all-ones bytes gives the top value; its first digit is '7'
  // because that digit holds only 3 bits.
  EXPECT_EQ(encode_ulid((uint64_t{1} << 48) - 1, ones), "7zzzzzzzzzzzzzzzzzzzzzzzzz");
  // The time part of a well-known ULID, 01ARYZ6S41...
  EXPECT_EQ(encode_ulid(1469918176385, zeros).substr(0, 10), "01aryz6s41");
  // The last random bit is the last digit's lowest bit.
  const uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Byte order is big-endian: the last byte's low bit is the lowest bit of the whole value.
  EXPECT_EQ(encode_ulid(0, one), "00000000000000000000000001");
  // The time lives in the first 10 digits only.
  EXPECT_EQ(encode_ulid(1, zeros), "00000000010000000000000000");
}

TEST(RunId, TimePartFollowsTheClock) {
  const Instant before = Instant::now();
  const std::string id = new_run_id();
  const Instant after = Instant::now();
  const uint8_t zeros[10] = {};
  auto ms = [](Instant i) {
    // Truncates to whole milliseconds to match the ULID time part.
    return static_cast<uint64_t>(i.unix_seconds() * 1000 + i.nanos() / 1'000'000);
  };
  const std::string lo = encode_ulid(ms(before), zeros).substr(0, 10);
  const std::string hi = encode_ulid(ms(after), zeros).substr(0, 10);
  // Fixed-width digits in this alphabet sort in ASCII order as their values do, so string
  // comparison places the id's time between the two clock readings.
  EXPECT_GE(id.substr(4, 10), lo);
  EXPECT_LE(id.substr(4, 10), hi);
}

}  // namespace
}  // namespace quor
