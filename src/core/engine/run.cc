#include "core/engine/run.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/retry.h"
#include "core/schedule/next_fire.h"
#include "core/storage/log_writer.h"
#include "core/text.h"

namespace quor {

std::string timed_out_text(uint64_t seconds) {
  static constexpr std::pair<uint64_t, char> kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}};
  for (const auto& [size, unit] : kUnits) {
    if (seconds != 0 && seconds % size == 0) {
      return "timed out after " + std::to_string(seconds / size) + unit;
    }
  }
  return "timed out after " + std::to_string(seconds) + "s";
}

void TaskFunction::late_return(const std::string& timer_id, const std::string& run_id,
                               const RunAttempt& attempt, const CallOutcome& outcome) {
  (void)attempt;
  std::fprintf(stderr,
               "[quor] run %s of timer %s returned after it timed out (%s); ignored\n",
               run_id.c_str(), timer_id.c_str(), outcome ? outcome->c_str() : "success");
}

void stop_after_failed_append(EngineCore& c, const EngineError& error) {
  c.closed = true;
  c.stopping = true;
  std::fprintf(stderr, "[quor] ERROR: stopping engine after durable log append failed: %s\n",
               error.message().c_str());
  c.wake.notify_one();
}

// Wakes the loop only when the entry is now the earliest: the loop sleeps
// until the earliest entry it saw, and every push that became the earliest
// since has woken it (the wake is kept as a permit), so a later entry needs
// no wake. Scheduling many timers then costs no context switch each.
void push_due(EngineCore& c, DueEntry entry) {
  const std::optional<Instant> first = c.heap.peek_due();
  const bool earliest = !first || entry.due < *first;
  c.heap.push(std::move(entry));
  if (earliest) c.wake.notify_one();
}

void arm_regular(EngineCore& c, const std::string& id, Instant next,
                 std::optional<Instant> nominal) {
  c.state.next_runs[id] = next;
  push_due(c, DueEntry{id, std::nullopt, next, 1, nominal});
}

void rearm(EngineCore& c, const std::string& id, Instant now) {
  if (c.stopping || c.closed) return;
  if (c.state.next_runs.count(id) != 0 || halted(c.state, id)) return;
  auto spec = c.state.specs.find(id);
  if (spec == c.state.specs.end()) return;
  auto next = regular_fire_after(spec->second, now);
  if (next.ok() && next->has_value()) arm_regular(c, id, **next);
}

namespace {

// Overlap "queue": the entries held while the timer's runs were in flight go
// back to the heap (they are due, so they fire at once, one at a time),
// unless the timer was halted or the engine stops meanwhile.
void release_held(EngineCore& c, const std::string& id) QUOR_REQUIRES(c.mu) {
  auto held = c.held.find(id);
  if (held == c.held.end()) return;
  std::vector<DueEntry> entries = std::move(held->second);
  c.held.erase(held);
  if (c.stopping || c.closed || halted(c.state, id)) return;
  for (DueEntry& e : entries) push_due(c, std::move(e));
}

// Ends a run: it no longer counts as in flight, for the engine and for its
// timer; shutdown hears of it.
void leave(EngineCore& c, const std::string& id) QUOR_REQUIRES(c.mu) {
  if (c.in_flight > 0) --c.in_flight;
  auto it = c.running.find(id);
  if (it != c.running.end() && --it->second == 0) {
    c.running.erase(it);
    release_held(c, id);
  }
  c.idle.notify_all();
}

// Overlap "queue": holds a due entry of a timer with a run in flight. At
// most one regular fire waits; a later one is skipped.
void hold(EngineCore& c, DueEntry entry) QUOR_REQUIRES(c.mu) {
  std::vector<DueEntry>& waiting = c.held[entry.timer_id];
  if (!entry.run_id && std::any_of(waiting.begin(), waiting.end(),
                                   [](const DueEntry& e) { return !e.run_id; })) {
    ++c.skipped[entry.timer_id];
    return;
  }
  waiting.push_back(std::move(entry));
}

// A regular fire: its due instant and, for `every`, its nominal one.
struct RegularFire {
  Instant due;
  std::optional<Instant> nominal;
};

// The regular fire after the fire `due` (overlap "queue" and "allow"):
// the schedule's next fire after it (with the timer's jitter and bounds),
// for `every` its nominal instant plus the interval, so that jitter never
// moves the grid. When the loop is late past that, the first one after
// `now` on the same grid instead: a late wake-up makes no backlog.
std::optional<RegularFire> nominal_next(const TimerSpec& spec, const DueEntry& fired,
                                        Instant now) {
  if (const auto* every = std::get_if<EverySchedule>(&spec.schedule)) {
    Instant from = fired.nominal.value_or(fired.due);
    const uint64_t step = every->seconds * 1000000000ULL;
    if (from < now) {
      // The last grid point at or before now; the fire after it is after
      // now. The span from a fire to now fits in nanoseconds.
      const uint64_t behind = static_cast<uint64_t>(from.nanos_until(now));
      auto base = from.add_nanos(static_cast<int64_t>(behind / step * step));
      if (!base) return std::nullopt;
      from = *base;
    }
    auto next = regular_fire_after(spec, from);
    if (!next.ok() || !next->has_value()) return std::nullopt;
    // regular_fire_after's nominal instant for `every`: from plus the
    // interval, or start_at when that is later.
    auto nominal = from.add_nanos(static_cast<int64_t>(step));
    if (!nominal) return std::nullopt;
    if (spec.policy.start_at && *nominal < *spec.policy.start_at) nominal = *spec.policy.start_at;
    return RegularFire{**next, *nominal};
  }
  auto after_due = regular_fire_after(spec, fired.due);
  if (!after_due.ok() || !after_due->has_value()) return std::nullopt;
  if (**after_due > now) return RegularFire{**after_due, std::nullopt};
  auto after_now = regular_fire_after(spec, now);
  if (!after_now.ok() || !after_now->has_value()) return std::nullopt;
  return RegularFire{**after_now, std::nullopt};
}

// The most cron fires counted as skipped for one run (a bound on the work
// under the lock; a run that long is counted as this many).
constexpr uint64_t kMaxSkippedCounted = 100000;

// Overlap "skip": before a settled run arms the next fire after its end,
// counts the cron fires that came due during the run (after its due
// instant, up to its end): they are never run.
void count_skipped(EngineCore& c, const std::string& id, Instant due, Instant finished)
    QUOR_REQUIRES(c.mu) {
  if (c.stopping || c.closed || c.state.next_runs.count(id) != 0 || halted(c.state, id)) return;
  auto spec = c.state.specs.find(id);
  if (spec == c.state.specs.end() || spec->second.policy.overlap != Overlap::kSkip ||
      !std::holds_alternative<CronSchedule>(spec->second.schedule)) {
    return;
  }
  uint64_t n = 0;
  for (Instant t = due; n < kMaxSkippedCounted; ++n) {
    auto next = next_fire(spec->second.schedule, t, spec->second.timezone);
    if (!next.ok() || !next->has_value() || **next > finished) break;
    t = **next;
  }
  if (n != 0) c.skipped[id] += n;
}

// Arms the next fire after a settled run (run.h: rearm), counting what a
// "skip" timer lost to the run first.
void rearm_after_run(EngineCore& c, const std::string& id, Instant due, Instant finished)
    QUOR_REQUIRES(c.mu) {
  count_skipped(c, id, due, finished);
  rearm(c, id, finished);
}

// Hands a run's records to the writer without waiting: once durable they
// are applied in log order and then `then` runs, both under mu. When the
// write fails (the log is poisoned and the engine stops) the run is
// abandoned: it only leaves. `then` must end the run when `ends` is set.
void submit_run_records(EngineCore& c, const std::string& id, std::vector<Event> events,
                        std::function<void()> then = {}, bool ends = true) {
  LogWrite w;
  const Instant now = Instant::now();
  for (const Event& e : events) w.add(e, now);
  w.fatal = true;
  w.apply = [&c, id, events = std::move(events), then = std::move(then)]() QUOR_REQUIRES(c.mu) {
    for (const Event& e : events) quor::apply(c.state, e);
    for (const Event& e : events) c.metrics.applied(e);  // metrics
    if (then) then();
    publish_status(c, id);
  };
  if (ends) w.failed = [&c, id]() QUOR_REQUIRES(c.mu) { leave(c, id); };
  c.log->submit(std::move(w));
}

// The message in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(const std::string& msg) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : msg) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string fault_text(uint64_t task_no, const char* what) {
  std::string text = "task panicked: task " + std::to_string(task_no) + " panicked";
  if (what != nullptr && *what != '\0') text += " with message " + quoted(lossy_utf8(what));
  return text;
}

// Calls the task; an exception escaping it is a call that ended abnormally.
CallOutcome guarded_call(TaskFunction& fn, const std::string& timer_id,
                         const std::string& run_id, const RunAttempt& attempt,
                         uint64_t task_no) {
  try {
    return fn.call_attempt(timer_id, run_id, attempt);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended; run_task records the run first
  } catch (const std::exception& e) {
    return fault_text(task_no, e.what());
  } catch (...) {
    return fault_text(task_no, nullptr);
  }
}

// One entry taken from the heap; it runs once its RUN_DUE is durable.
struct DispatchedRun {
  std::string timer_id;
  std::string run_id;
  uint32_t attempt = 1;
  uint64_t task_no = 0;  // also the call's number (RunAttempt::call_no)
  Instant due;
  bool abandoned = false;  // its RUN_DUE could not be written
};

// Why a run may not call its task now: its timer was paused or cancelled,
// or shutdown has begun.
enum class Drop { kNone, kPaused, kCancelled, kShutdown };

Drop drop_reason(const EngineCore& c, const std::string& id) QUOR_REQUIRES(c.mu) {
  if (c.stopping) return Drop::kShutdown;
  auto st = c.state.states.find(id);
  if (st == c.state.states.end()) return Drop::kNone;
  if (st->second == TimerState::kPaused) return Drop::kPaused;
  if (st->second == TimerState::kCancelled) return Drop::kCancelled;
  return Drop::kNone;
}

// Records the outcome of a run that is not called (run.h says which).
void drop_run(EngineCore& c, const DispatchedRun& run, Drop why) {
  const std::string& id = run.timer_id;
  const Instant now = Instant::now();
  std::vector<Event> events;
  if (why == Drop::kShutdown) {
    events.push_back(RunRetrying{id, run.run_id, run.attempt, now});
  } else {
    const char* text = why == Drop::kPaused ? kDroppedPaused : kDroppedCancelled;
    events.push_back(RunFailed{id, run.run_id, now, text, run.attempt});
    events.push_back(RunDead{id, run.run_id, now});
  }
  submit_run_records(c, id, std::move(events), [&c, id]() QUOR_REQUIRES(c.mu) { leave(c, id); });
}

// Records the outcome of a call and arms what comes next, then ends the
// run. A failed attempt is the attempt the run was started with; a run of a
// timer paused or cancelled meanwhile gets no retry.
void settle(EngineCore& c, const DispatchedRun& run, Instant started, CallOutcome outcome,
            const std::optional<RetryPolicy>& policy) {
  const std::string& id = run.timer_id;
  const Instant finished = Instant::now();
  if (!outcome.has_value()) {
    uint64_t ms = static_cast<uint64_t>(std::max<int64_t>(0, started.millis_until(finished)));
    submit_run_records(c, id, {RunSucceeded{id, run.run_id, finished, ms}},
                       [&c, id, due = run.due, finished]() QUOR_REQUIRES(c.mu) {
                         rearm_after_run(c, id, due, finished);
                         leave(c, id);
                       });
    return;
  }
  const uint32_t attempt = run.attempt;
  // A delay that cannot be added to the finish instant makes the run dead
  // rather than wrapping or failing. The policy is the one the run started
  // with; a timer halted since gets no retry (checked again when applied).
  std::optional<Instant> next_retry;
  if (policy) {
    if (auto delay = retry_delay(*policy, attempt)) next_retry = finished.add_seconds(*delay);
  }
  if (next_retry) {
    MutexLock lk(c.mu);
    if (halted(c.state, id)) next_retry.reset();
  }
  std::vector<Event> events{RunFailed{id, run.run_id, finished, lossy_utf8(*outcome), attempt}};
  std::function<void()> then;
  if (next_retry) {
    events.push_back(RunRetrying{id, run.run_id, attempt + 1, *next_retry});
    then = [&c, id, run_id = run.run_id, at = *next_retry, attempt]() QUOR_REQUIRES(c.mu) {
      if (!c.stopping && !c.closed && !halted(c.state, id)) {
        push_due(c, DueEntry{id, run_id, at, attempt + 1});
      }
      leave(c, id);
    };
  } else {
    events.push_back(RunDead{id, run.run_id, finished});
    then = [&c, id, due = run.due, finished]() QUOR_REQUIRES(c.mu) {
      auto spec = c.state.specs.find(id);
      if (spec != c.state.specs.end() && is_recurring(spec->second.schedule)) {
        rearm_after_run(c, id, due, finished);
      }
      leave(c, id);
    };
  }
  submit_run_records(c, id, std::move(events), std::move(then));
}

// Registers a call's deadline with the firing loop; returns it (nothing
// when it lies beyond the range of instants).
// Sets the call's deadline (unless it lies beyond the range of instants)
// and registers it with the firing loop.
void arm_deadline(EngineCore& c, const DispatchedRun& run, Instant started, uint64_t timeout,
                  const RetryPolicy& retry, std::shared_ptr<TaskFunction> fn,
                  RunAttempt& attempt) {
  attempt.deadline = started.add_seconds(timeout);
  if (!attempt.deadline) return;
  attempt.timeout_seconds = timeout;
  {
    MutexLock lk(c.mu);
    c.timed_calls[run.task_no] =
        TimedCall{run.timer_id, run.run_id, attempt, run.due, started, retry, std::move(fn)};
  }
  c.wake.notify_one();  // the loop may sleep past the deadline
}

// Whether the caller owns the outcome of a call that has a deadline: false
// once the firing loop recorded the run as timed out.
bool claim_outcome(EngineCore& c, uint64_t call_no) {
  MutexLock lk(c.mu);
  return c.timed_calls.erase(call_no) != 0;
}

// At their deadline: records each call's run as timed out (a failed
// attempt, retried like any) and asks its task to interrupt it.
void time_out(EngineCore& c, std::vector<std::pair<uint64_t, TimedCall>>& expired) {
  for (auto& [call_no, call] : expired) {
    call.fn->interrupt(call.timer_id, call.run_id, call.attempt);
    call.fn.reset();
    const DispatchedRun run{call.timer_id, call.run_id, call.attempt.number, call_no, call.due};
    settle(c, run, call.started, timed_out_text(call.attempt.timeout_seconds), call.retry);
  }
  expired.clear();
}

// A run on a pool thread. It decides under the engine lock whether it may
// still call (a control that returned before finds the call not made),
// hands RUN_STARTED to the writer, calls the task without the lock and
// hands over the outcome; it never waits for a sync.
void run_task(const std::shared_ptr<EngineCore>& core, const DispatchedRun& run) {
  EngineCore& c = *core;
  const std::string& id = run.timer_id;
  if (run.abandoned) return;  // its RUN_DUE failed; it has left already
  Drop drop;
  std::shared_ptr<TaskFunction> fn;
  std::optional<RetryPolicy> policy;
  std::optional<uint64_t> timeout;
  RunAttempt attempt;
  attempt.number = run.attempt;
  attempt.call_no = run.task_no;
  {
    MutexLock lk(c.mu);
    drop = drop_reason(c, id);
    if (drop == Drop::kNone) {
      if (auto it = c.tasks.find(id); it != c.tasks.end()) fn = it->second;
      if (auto spec = c.state.specs.find(id); spec != c.state.specs.end()) {
        policy = spec->second.retry;
        attempt.last = !retry_delay(*policy, attempt.number);
        attempt.concurrent = spec->second.policy.overlap == Overlap::kAllow;
        timeout = spec->second.policy.timeout_seconds;
      }
      // No spec: nothing to record; no function bound: a failure that only
      // unbinds the timer (its RUN_STARTED is recorded first).
      if (!policy) {
        leave(c, id);
        return;
      }
    }
  }
  if (drop != Drop::kNone) return drop_run(c, run, drop);

  const Instant started = Instant::now();
  if (fn == nullptr) {
    submit_run_records(c, id, {RunStarted{id, run.run_id, started, run.attempt}},
                       [&c, id]() QUOR_REQUIRES(c.mu) {
                         unbind(c.state, id);
                         leave(c, id);
                       });
    return;
  }
  submit_run_records(c, id, {RunStarted{id, run.run_id, started, run.attempt}}, {},
                     /*ends=*/false);
  if (timeout) arm_deadline(c, run, started, *timeout, *policy, fn, attempt);
  // With a deadline, the loop may have recorded the run as timed out: then
  // what the call returns is only reported, never recorded.
  auto owns_outcome = [&] { return !attempt.deadline || claim_outcome(c, run.task_no); };
  CallOutcome outcome;
  try {
    outcome = guarded_call(*fn, id, run.run_id, attempt, run.task_no);
  } catch (abi::__forced_unwind&) {
    // The thread is ended inside the call: record the run before it goes.
    if (owns_outcome()) settle(c, run, started, fn->cut_short_text(), policy);
    throw;
  }
  if (!owns_outcome()) {
    fn->late_return(id, run.run_id, attempt, outcome);
    return;
  }
  if (attempt.deadline && Instant::now() >= *attempt.deadline) {
    // Still going at its deadline, though the loop had not got to it yet.
    fn->interrupt(id, run.run_id, attempt);
    outcome = timed_out_text(attempt.timeout_seconds);
  }
  fn.reset();
  settle(c, run, started, std::move(outcome), policy);
}

// While runs wait in the pool's queue, the firing loop looks at least this
// often whether it moved, and gets one more thread to it when it did not
// (a run that blocks holds up the runs behind it at most about this long).
// The loop wakes this often anyway while timers fire steadily.
constexpr std::chrono::nanoseconds kPoolWatch = std::chrono::milliseconds(5);

// Hands runs whose RUN_DUE was written (or failed: `abandoned`, they have
// left then) to the pool, all with one submission; when no thread could be
// started for them, to the firing loop. `holder` is the core reference the
// write kept; it goes along with the last run, so that the writer's thread
// never drops the last reference to the core (that would end the writer
// from inside). Called under mu (from an apply step).
void hand_over(EngineCore& c, std::vector<DispatchedRun>& runs,
               std::shared_ptr<EngineCore>& holder, bool abandoned) QUOR_REQUIRES(c.mu) {
  std::vector<std::function<void()>> jobs;
  jobs.reserve(runs.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    DispatchedRun& run = runs[k];
    if (abandoned) {
      leave(c, run.timer_id);
      run.abandoned = true;
    }
    std::shared_ptr<EngineCore> ref = k + 1 == runs.size() ? std::move(holder) : holder;
    jobs.emplace_back([ref = std::move(ref), run = std::move(run)] { run_task(ref, run); });
  }
  if (!c.pool.submit_all(jobs)) {
    for (auto& job : jobs) c.stranded.push_back(std::move(job));
    c.wake.notify_one();
    return;
  }
  // The loop watches the queue from its next wake-up; sooner than it
  // planned when that is far off.
  c.pool_handed = true;
  const auto soon = Instant::now().add_nanos(kPoolWatch.count());
  if (!c.loop_wake_at || !soon || *soon < *c.loop_wake_at) c.wake.notify_one();
}

// Entries per log write when the loop records a burst: the writer applies
// one write at a time under the engine lock, so readers get it in between.
constexpr size_t kDueChunk = 64;

// Hands RUN_DUE for every entry popped at one wake-up to the writer (a
// handful of writes, however many entries, queued together so that one
// sync covers them) without waiting. Once durable, each write's apply step
// hands its runs to the pool; when it fails, the runs are abandoned.
void dispatch(const std::shared_ptr<EngineCore>& core, std::vector<DispatchedRun> runs,
              const std::vector<Instant>& dues) {
  EngineCore& c = *core;
  std::vector<LogWrite> writes;
  writes.reserve((runs.size() + kDueChunk - 1) / kDueChunk);
  for (size_t i = 0; i < runs.size(); i += kDueChunk) {
    const size_t end = std::min(runs.size(), i + kDueChunk);
    LogWrite w;
    const Instant now = Instant::now();
    std::vector<Event> events;
    events.reserve(end - i);
    for (size_t k = i; k < end; ++k) {
      events.push_back(RunDue{runs[k].timer_id, runs[k].run_id, dues[k]});
      w.add(events.back(), now);
    }
    // Whichever step runs hands the runs (and the core reference) over.
    auto chunk = std::make_shared<std::vector<DispatchedRun>>(
        std::make_move_iterator(runs.begin() + i), std::make_move_iterator(runs.begin() + end));
    auto holder = std::make_shared<std::shared_ptr<EngineCore>>(core);
    w.fatal = true;
    w.prompt = true;  // the runs start once it is applied
    w.apply = [&c, chunk, holder, events = std::move(events)]() QUOR_REQUIRES(c.mu) {
      for (const Event& e : events) quor::apply(c.state, e);
      for (const Event& e : events) c.metrics.applied(e);  // metrics
      hand_over(c, *chunk, *holder, false);
      for (const Event& e : events) publish_status(c, event_timer_id(e));
    };
    w.failed = [&c, chunk, holder]() QUOR_REQUIRES(c.mu) { hand_over(c, *chunk, *holder, true); };
    writes.push_back(std::move(w));
  }
  c.log->submit_all(std::move(writes));
}

// Entries due within this span of the last take wait for the end of it and
// leave the heap together: one wake-up and one RUN_DUE sync for all of
// them, never before their due instant. A lone entry is taken at its due
// instant; a stream of entries due close together is late by at most this.
constexpr std::chrono::nanoseconds kFireTick = std::chrono::milliseconds(3);

// The longest single sleep; the loop recomputes its sleep when it wakes, so
// this only bounds the duration arithmetic for entries far in the future.
constexpr int64_t kMaxSleepMs = 24LL * 3600 * 1000;

// The time until `next` to the nanosecond (a whole-millisecond sleep would
// make the loop spin through the last millisecond before each due entry),
// 0 when it is due, at most kMaxSleepMs.
std::chrono::nanoseconds sleep_until(Instant next) {
  const int64_t ns = Instant::now().nanos_until(next);
  return std::chrono::nanoseconds(std::clamp<int64_t>(ns, 0, kMaxSleepMs * 1000000));
}

}  // namespace

void firing_loop(std::shared_ptr<EngineCore> core) {
  EngineCore& c = *core;
  // When the loop last took due entries from the heap: it takes them at
  // most once per kFireTick (see there).
  std::optional<Instant> last_take;
  bool watch_pool = false;             // runs wait in the pool's queue
  std::optional<Instant> last_nudge;   // when the loop last looked at it
  for (;;) {
    std::vector<DispatchedRun> runs;
    std::vector<Instant> dues;
    std::optional<Instant> next;
    std::vector<std::function<void()>> stranded;
    std::vector<std::pair<uint64_t, TimedCall>> expired;
    {
      MutexLock lk(c.mu);
      stranded.swap(c.stranded);
    }
    // Runs no pool thread could be started for happen here, one by one.
    for (auto& job : stranded) job();
    stranded.clear();
    {
      MutexLock lk(c.mu);
      if (c.loop_exit) return;
      // While stopping, the loop only serves the deadlines of calls in
      // flight, then exits.
      if (c.stopping && c.timed_calls.empty()) {
        const bool idle = c.in_flight == 0;
        lk.unlock();
        if (idle) c.idle.notify_all();
        return;
      }
      const Instant now = Instant::now();
      for (auto it = c.timed_calls.begin(); it != c.timed_calls.end();) {
        const Instant deadline = *it->second.attempt.deadline;
        if (deadline <= now) {
          expired.emplace_back(it->first, std::move(it->second));
          it = c.timed_calls.erase(it);
        } else {
          if (!next || deadline < *next) next = deadline;
          ++it;
        }
      }
      std::vector<DueEntry> due;
      if (!c.stopping) {
        const std::optional<Instant> tick =
            last_take ? last_take->add_nanos(kFireTick.count()) : std::nullopt;
        if (!tick || *tick <= now) {
          due = c.heap.pop_due(now);
          if (!due.empty()) last_take = now;
        }
        if (auto first = c.heap.peek_due()) {
          // Never before the entry's due instant; not within a tick of the
          // last take either.
          Instant wake_at = *first;
          if (last_take) {
            if (auto t = last_take->add_nanos(kFireTick.count()); t && wake_at < *t) wake_at = *t;
          }
          if (!next || wake_at < *next) next = wake_at;
        }
      }
      c.loop_wake_at = next;
      if (c.pool_handed) {
        c.pool_handed = false;
        watch_pool = true;
      }
      runs.reserve(due.size());
      for (DueEntry& entry : due) {
        if (halted(c.state, entry.timer_id)) continue;  // paused or cancelled meanwhile
        auto spec = c.state.specs.find(entry.timer_id);
        const Overlap overlap =
            spec == c.state.specs.end() ? Overlap::kSkip : spec->second.policy.overlap;
        if (!entry.run_id) {
          // The timer's one regular fire leaves the heap; under "queue" and
          // "allow" the next one is armed now, at its nominal time.
          auto armed = c.state.next_runs.find(entry.timer_id);
          if (armed != c.state.next_runs.end() && armed->second == entry.due) {
            c.state.next_runs.erase(armed);
            if (overlap != Overlap::kSkip) {
              if (auto following = nominal_next(spec->second, entry, now)) {
                arm_regular(c, entry.timer_id, following->due, following->nominal);
                if (!next || following->due < *next) next = following->due;
              }
            }
          }
        }
        if (overlap == Overlap::kQueue && c.running.count(entry.timer_id) != 0) {
          hold(c, std::move(entry));
          continue;
        }
        ++c.in_flight;
        ++c.running[entry.timer_id];
        dues.push_back(entry.due);
        runs.push_back(DispatchedRun{std::move(entry.timer_id),
                                     entry.run_id ? std::move(*entry.run_id) : std::string(),
                                     entry.attempt, ++c.task_count, entry.due});
      }
    }
    time_out(c, expired);
    // Fresh run ids are made without the lock (a burst needs thousands).
    for (DispatchedRun& run : runs) {
      if (run.run_id.empty()) run.run_id = new_run_id();
    }
    if (!runs.empty()) dispatch(core, std::move(runs), dues);
    if (watch_pool) {
      const Instant now = Instant::now();
      std::optional<Instant> look = last_nudge ? last_nudge->add_nanos(kPoolWatch.count())
                                               : std::nullopt;
      if (!look || *look <= now) {
        watch_pool = c.pool.nudge();
        last_nudge = now;
        look = now.add_nanos(kPoolWatch.count());
      }
      if (watch_pool && look && (!next || *look < *next)) next = look;
    }
    c.wake.wait_for(next ? sleep_until(*next) : std::chrono::milliseconds(100));
  }
}

}  // namespace quor
