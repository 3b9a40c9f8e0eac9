/*
 * Names timer states, overlap modes and event tags, and folds logged events into the per-timer
 * tables of EngineState. apply hands each Event alternative to Applier, which updates specs,
 * states, last_runs, pending_retries and retries_7d but never bindings or next_runs. bind and
 * unbind change only bindings and the state they imply. track_open_run reads pending_retries, so
 * it has to run on an event before apply does. status_of gathers one timer's entries from every
 * table into a TimerStatus.
 */
#include "core/model.h"

#include <cstdint>
#include <iterator>
#include <type_traits>

namespace quor {

namespace {

// Indexed by the TimerState value, so this order has to follow the enumerators' order.
constexpr const char* kStateNames[kTimerStateCount] = {
    "Scheduled", "Running", "Retrying", "Dead", "Orphaned", "Paused", "Cancelled",
};
constexpr const char* kStateLowerNames[kTimerStateCount] = {
    "scheduled", "running", "retrying", "dead", "orphaned", "paused", "cancelled",
};

// Indexed by Event::index(), so the order has to follow the variant's alternatives. The array is
// sized by the variant's alternative count.
constexpr const char* kEventTags[std::variant_size_v<Event>] = {
    "TIMER_CREATED", "TIMER_UPDATED", "TIMER_PAUSED", "TIMER_RESUMED",
    "TIMER_CANCELLED", "RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED",
    "RUN_FAILED", "RUN_RETRYING", "RUN_DEAD",
};

}  // namespace

const char* timer_state_name(TimerState s) {
  const auto i = static_cast<size_t>(s);
  // A value outside the enumerators, such as a cast from a stray byte, gives "?" instead of
  // reading past the table.
  return i < kTimerStateCount ? kStateNames[i] : "?";
}

const char* timer_state_lower_name(TimerState s) {
  const auto i = static_cast<size_t>(s);
  return i < kTimerStateCount ? kStateLowerNames[i] : "?";
}

std::optional<TimerState> timer_state_from_name(std::string_view name) {
  for (int i = 0; i < kTimerStateCount; ++i) {
    // Exact, case-sensitive match against the capitalized names only, so "running" gives nullopt.
    if (name == kStateNames[i]) return static_cast<TimerState>(i);
  }
  return std::nullopt;
}

namespace {
constexpr const char* kOverlapNames[] = {"skip", "queue", "allow"};
}  // namespace

const char* overlap_name(Overlap o) {
  const auto i = static_cast<size_t>(o);
  // The index is the Overlap value: kSkip is 0 and maps to "skip".
  return i < std::size(kOverlapNames) ? kOverlapNames[i] : "?";
}

std::optional<Overlap> overlap_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kOverlapNames); ++i) {
    if (name == kOverlapNames[i]) return static_cast<Overlap>(i);
  }
  return std::nullopt;
}

// There is no range check: index() is always below the variant size that sizes the table.
const char* event_tag(const Event& e) { return kEventTags[e.index()]; }

const std::string& event_timer_id(const Event& e) {
  return std::visit(
      [](const auto& ev) -> const std::string& {
        using T = std::decay_t<decltype(ev)>;
        // Created and Updated carry the id inside their spec; every other alternative has a
        // timer_id field.
        if constexpr (std::is_same_v<T, TimerCreated> || std::is_same_v<T, TimerUpdated>) {
          return ev.spec.id;
        } else {
          return ev.timer_id;
        }
      },
      e);
}

namespace {

struct Applier {
  EngineState& s;

  // A run event sets the state of a timer, except that Paused and Cancelled
  // hold: a run that was in flight when its timer was paused or cancelled
  // still settles, but does not revive the timer.
  void run_state(const std::string& id, TimerState to) {
    // A timer with no state entry takes the run's state directly.
    auto it = s.states.find(id);
    if (it == s.states.end()) {
      s.states.emplace(id, to);
    } else if (it->second != TimerState::kPaused && it->second != TimerState::kCancelled) {
      it->second = to;
    }
  }

  // A run's outcome ends the pending retry of that run only: the retry of
  // another run of the timer (an overlapping run failed) still comes.
  void end_retry(const std::string& id, const std::string& run_id) {
    auto p = s.pending_retries.find(id);
    if (p != s.pending_retries.end() && p->second.run_id == run_id) s.pending_retries.erase(p);
  }

  // A created timer is Orphaned until bind supplies its function. A repeated creation replaces the
  // spec and resets the state.
  void operator()(const TimerCreated& e) {
    s.specs.insert_or_assign(e.spec.id, e.spec);
    s.states.insert_or_assign(e.spec.id, TimerState::kOrphaned);
  }
  // An update replaces only the definition; the state, the last run and any pending retry stay as
  // they were.
  void operator()(const TimerUpdated& e) { s.specs.insert_or_assign(e.spec.id, e.spec); }
  void operator()(const TimerPaused& e) {
    s.states.insert_or_assign(e.timer_id, TimerState::kPaused);
  }
  void operator()(const TimerResumed& e) {
    // Example: resuming a bound timer gives Scheduled; resuming a timer with no binding gives
    // Orphaned.
    const bool bound = s.bindings.count(e.timer_id) != 0;
    s.states.insert_or_assign(e.timer_id, bound ? TimerState::kScheduled : TimerState::kOrphaned);
    // The pause dropped any retry that was pending; the timer starts afresh,
    // and its next failure is attempt 1 again.
    s.pending_retries.erase(e.timer_id);
  }
  void operator()(const TimerCancelled& e) {
    s.states.insert_or_assign(e.timer_id, TimerState::kCancelled);
  }
  void operator()(const RunDue& e) { run_state(e.timer_id, TimerState::kRunning); }
  void operator()(const RunStarted& e) { run_state(e.timer_id, TimerState::kRunning); }
  void operator()(const RunSucceeded& e) {
    run_state(e.timer_id, TimerState::kScheduled);
    s.last_runs.insert_or_assign(e.timer_id,
                                 LastRunInfo{e.run_id, e.finished_at, e.duration_ms, "OK"});
    end_retry(e.timer_id, e.run_id);
  }
  // The state and the pending retry are left alone here, because the RunRetrying or RunDead that
  // follows settles them. There is no duration on a failure.
  void operator()(const RunFailed& e) {
    s.last_runs.insert_or_assign(
        e.timer_id, LastRunInfo{e.run_id, e.finished_at, std::nullopt, "FAILED: " + e.error});
  }
  void operator()(const RunRetrying& e) {
    run_state(e.timer_id, TimerState::kRetrying);
    // The same retry recorded again (moved to a new instant by trigger) is
    // not counted twice.
    auto p = s.pending_retries.find(e.timer_id);
    // Example: pending {run_a, attempt 2}, then RunRetrying {run_a, 2, later instant} moves the
    // retry but is not counted; RunRetrying {run_a, 3} is counted.
    const bool again =
        p != s.pending_retries.end() && p->second.run_id == e.run_id && p->second.attempt == e.attempt;
    s.pending_retries.insert_or_assign(e.timer_id,
                                       PendingRetry{e.run_id, e.next_retry_at, e.attempt});
    if (again) return;
    // Counts every retry ever applied; saturates rather than wrapping to 0.
    uint32_t& n = s.retries_7d[e.timer_id];
    if (n != UINT32_MAX) ++n;
  }
  void operator()(const RunDead& e) {
    run_state(e.timer_id, TimerState::kDead);
    s.last_runs.insert_or_assign(e.timer_id, LastRunInfo{e.run_id, e.at, std::nullopt, "DEAD"});
    end_retry(e.timer_id, e.run_id);
  }
};

}  // namespace

void apply(EngineState& state, const Event& event) { std::visit(Applier{state}, event); }

// Keeps a run open from its RunDue or RunStarted until RunSucceeded, RunRetrying or RunDead names
// its run id. RunFailed keeps the run open with failed_at set.
void track_open_run(RunMap<OpenRun>& open, const EngineState& state, const Event& event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, RunDue>) {
          // Example: a pending retry {run_a, attempt 3} and RunDue for run_a opens run_a at
          // attempt 3. RunDue for a different run opens it at attempt 1.
          uint32_t attempt = 1;
          auto p = state.pending_retries.find(e.timer_id);
          if (p != state.pending_retries.end() && p->second.run_id == e.run_id) {
            attempt = p->second.attempt;
          }
          open.insert_or_assign(e.run_id, OpenRun{e.run_id, attempt, std::nullopt, e.timer_id});
        } else if constexpr (std::is_same_v<T, RunStarted>) {
          open.insert_or_assign(e.run_id, OpenRun{e.run_id, e.attempt, std::nullopt, e.timer_id});
        } else if constexpr (std::is_same_v<T, RunFailed>) {
          open.insert_or_assign(e.run_id, OpenRun{e.run_id, e.attempt, e.finished_at, e.timer_id});
        } else if constexpr (std::is_same_v<T, RunSucceeded> || std::is_same_v<T, RunRetrying> ||
                             std::is_same_v<T, RunDead>) {
          // Erasing an id that was never opened does nothing.
          open.erase(e.run_id);
        }
      },
      event);
}

void bind(EngineState& state, const std::string& timer_id, const std::string& fn_name) {
  state.bindings.insert_or_assign(timer_id, fn_name);
  // Paused, Cancelled, Dead, Running and Retrying keep their state. Only Orphaned, or no entry at
  // all, becomes Scheduled.
  auto it = state.states.find(timer_id);
  if (it == state.states.end()) {
    state.states.emplace(timer_id, TimerState::kScheduled);
  } else if (it->second == TimerState::kOrphaned) {
    it->second = TimerState::kScheduled;
  }
}

void unbind(EngineState& state, const std::string& timer_id) {
  state.bindings.erase(timer_id);
  auto it = state.states.find(timer_id);
  if (it == state.states.end()) return;
  // Dead, Orphaned, Paused and Cancelled are left as they are. Only a state that expects a
  // function to run becomes Orphaned.
  switch (it->second) {
    case TimerState::kScheduled:
    case TimerState::kRunning:
    case TimerState::kRetrying:
      it->second = TimerState::kOrphaned;
      break;
    default:
      break;
  }
}

bool halted(const EngineState& state, const std::string& timer_id) {
  auto it = state.states.find(timer_id);
  // An id with no state entry counts as not halted.
  return it != state.states.end() &&
         (it->second == TimerState::kPaused || it->second == TimerState::kCancelled);
}

std::optional<TimerStatus> status_of(const EngineState& state, const std::string& timer_id) {
  auto st = state.states.find(timer_id);
  if (st == state.states.end()) return std::nullopt;
  TimerStatus out;
  out.id = timer_id;
  out.state = st->second;
  if (auto b = state.bindings.find(timer_id); b != state.bindings.end()) out.fn_name = b->second;
  if (auto l = state.last_runs.find(timer_id); l != state.last_runs.end()) {
    out.last_run_at = l->second.finished_at;
    out.last_duration_ms = l->second.duration_ms;
    out.last_status = l->second.status;
    out.last_run_id = l->second.run_id;
  }
  if (auto n = state.next_runs.find(timer_id); n != state.next_runs.end()) {
    out.next_run_at = n->second;
  }
  // The pending retry competes only while the timer is Retrying. Example: a regular fire at 10:00
  // and a retry at 09:30 give 09:30 with next_is_retry set. A retry also at 10:00 loses, because
  // the comparison is strict.
  if (out.state == TimerState::kRetrying) {
    if (auto r = state.pending_retries.find(timer_id); r != state.pending_retries.end()) {
      if (!out.next_run_at || r->second.next_retry_at < *out.next_run_at) {
        out.next_run_at = r->second.next_retry_at;
        out.next_is_retry = true;
      }
    }
  }
  if (auto r = state.retries_7d.find(timer_id); r != state.retries_7d.end()) {
    out.retries_last_7d = r->second;
  }
  return out;
}

}  // namespace quor
