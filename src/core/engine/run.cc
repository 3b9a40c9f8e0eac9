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

void arm_regular(EngineCore& c, const std::string& id, Instant next) {
  c.state.next_runs[id] = next;
  push_due(c, DueEntry{id, std::nullopt, next, 1});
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

// Ends a run: it no longer counts as in flight, for the engine and for its
// timer; shutdown hears of it.
void leave(EngineCore& c, const std::string& id) QUOR_REQUIRES(c.mu) {
  if (c.in_flight > 0) --c.in_flight;
  auto it = c.running.find(id);
  if (it != c.running.end() && --it->second == 0) c.running.erase(it);
  c.idle.notify_all();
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
  uint64_t task_no = 0;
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
                       [&c, id, finished]() QUOR_REQUIRES(c.mu) {
                         rearm(c, id, finished);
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
    then = [&c, id, finished]() QUOR_REQUIRES(c.mu) {
      auto spec = c.state.specs.find(id);
      if (spec != c.state.specs.end() && is_recurring(spec->second.schedule)) {
        rearm(c, id, finished);
      }
      leave(c, id);
    };
  }
  submit_run_records(c, id, std::move(events), std::move(then));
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
  RunAttempt attempt{run.attempt, false};
  {
    MutexLock lk(c.mu);
    drop = drop_reason(c, id);
    if (drop == Drop::kNone) {
      if (auto it = c.tasks.find(id); it != c.tasks.end()) fn = it->second;
      if (auto spec = c.state.specs.find(id); spec != c.state.specs.end()) {
        policy = spec->second.retry;
        attempt.last = !retry_delay(*policy, attempt.number);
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
  CallOutcome outcome;
  try {
    outcome = guarded_call(*fn, id, run.run_id, attempt, run.task_no);
  } catch (abi::__forced_unwind&) {
    // The thread is ended inside the call: record the run before it goes.
    settle(c, run, started, fn->cut_short_text(), policy);
    throw;
  }
  fn.reset();
  settle(c, run, started, std::move(outcome), policy);
}

// Hands a run to the pool, or, when no thread could be started for it, to
// the firing loop. Called under mu (from an apply step).
void hand_to_pool(EngineCore& c, std::function<void()> job) QUOR_REQUIRES(c.mu) {
  if (!c.pool.submit(std::move(job))) {
    c.stranded.push_back(std::move(job));
    c.wake.notify_one();
  }
}

// Hands runs whose RUN_DUE was written (or failed: `abandoned`, they have
// left then) to the pool. `holder` is the core reference the write kept;
// it goes along with the last run, so that the writer's thread never drops
// the last reference to the core (that would end the writer from inside).
void hand_over(EngineCore& c, std::vector<DispatchedRun>& runs,
               std::shared_ptr<EngineCore>& holder, bool abandoned) QUOR_REQUIRES(c.mu) {
  for (size_t k = 0; k < runs.size(); ++k) {
    DispatchedRun& run = runs[k];
    if (abandoned) {
      leave(c, run.timer_id);
      run.abandoned = true;
    }
    std::shared_ptr<EngineCore> ref = k + 1 == runs.size() ? std::move(holder) : holder;
    hand_to_pool(c, [ref = std::move(ref), run = std::move(run)] { run_task(ref, run); });
  }
}

// Entries per log write when the loop records a burst: the writer applies
// one write at a time under the engine lock, so readers get it in between.
constexpr size_t kDueChunk = 64;

// Hands RUN_DUE for every entry popped at one wake-up to the writer (a
// handful of writes, however many entries) without waiting. Once durable,
// each write's apply step hands its runs to the pool; when it fails, the
// runs are abandoned.
void dispatch(const std::shared_ptr<EngineCore>& core, std::vector<DispatchedRun> runs,
              const std::vector<Instant>& dues) {
  EngineCore& c = *core;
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
    w.apply = [&c, chunk, holder, events = std::move(events)]() QUOR_REQUIRES(c.mu) {
      for (const Event& e : events) quor::apply(c.state, e);
      for (const Event& e : events) c.metrics.applied(e);  // metrics
      hand_over(c, *chunk, *holder, false);
      for (const Event& e : events) publish_status(c, event_timer_id(e));
    };
    w.failed = [&c, chunk, holder]() QUOR_REQUIRES(c.mu) { hand_over(c, *chunk, *holder, true); };
    c.log->submit(std::move(w));
  }
}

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
  for (;;) {
    std::vector<DispatchedRun> runs;
    std::vector<Instant> dues;
    std::optional<Instant> next;
    std::vector<std::function<void()>> stranded;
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
      if (c.stopping) {
        const bool idle = c.in_flight == 0;
        lk.unlock();
        if (idle) c.idle.notify_all();
        return;
      }
      std::vector<DueEntry> due = c.heap.pop_due(Instant::now());
      next = c.heap.peek_due();
      runs.reserve(due.size());
      for (DueEntry& entry : due) {
        if (halted(c.state, entry.timer_id)) continue;  // paused or cancelled meanwhile
        if (!entry.run_id) {
          // The timer's one regular fire leaves the heap.
          auto armed = c.state.next_runs.find(entry.timer_id);
          if (armed != c.state.next_runs.end() && armed->second == entry.due) {
            c.state.next_runs.erase(armed);
          }
        }
        ++c.in_flight;
        ++c.running[entry.timer_id];
        dues.push_back(entry.due);
        runs.push_back(DispatchedRun{std::move(entry.timer_id),
                                     entry.run_id ? std::move(*entry.run_id) : std::string(),
                                     entry.attempt, ++c.task_count});
      }
    }
    // Fresh run ids are made without the lock (a burst needs thousands).
    for (DispatchedRun& run : runs) {
      if (run.run_id.empty()) run.run_id = new_run_id();
    }
    if (!runs.empty()) dispatch(core, std::move(runs), dues);
    c.wake.wait_for(next ? sleep_until(*next) : std::chrono::milliseconds(100));
  }
}

}  // namespace quor
