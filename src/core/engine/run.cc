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
  auto next = next_fire(spec->second.schedule, now, spec->second.timezone);
  if (next.ok() && next->has_value()) arm_regular(c, id, **next);
}

namespace {

// A write of a run's records: once they are durable they are applied, in
// log order, and then `then` runs, both under mu. A failure poisons the log
// and stops the engine.
LogWrite run_records(EngineCore& c, std::vector<Event> events, std::function<void()> then = {}) {
  LogWrite w;
  const Instant now = Instant::now();
  for (const Event& e : events) w.add(e, now);
  w.fatal = true;
  w.apply = [&c, events = std::move(events), then = std::move(then)]() QUOR_REQUIRES(c.mu) {
    for (const Event& e : events) quor::apply(c.state, e);
    if (then) then();
  };
  return w;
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

// Ends a run: it no longer counts as in flight, for the engine and for its
// timer.
void leave(EngineCore& c, const std::string& id) QUOR_REQUIRES(c.mu) {
  if (c.in_flight > 0) --c.in_flight;
  auto it = c.running.find(id);
  if (it != c.running.end() && --it->second == 0) c.running.erase(it);
}

void leave_and_signal(EngineCore& c, const std::string& id) {
  {
    MutexLock lk(c.mu);
    leave(c, id);
  }
  c.idle.notify_all();
}

// Writes the records that end a run (their apply step leaves); when the
// write fails the engine has stopped and the run is abandoned.
void write_end(EngineCore& c, const std::string& id, LogWrite& w) {
  if (c.log->write(w).ok()) {
    c.idle.notify_all();
  } else {
    leave_and_signal(c, id);
  }
}

// One dispatched entry, its RUN_DUE already durable.
struct DispatchedRun {
  std::string timer_id;
  std::string run_id;
  uint32_t attempt = 1;
  uint64_t task_no = 0;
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
  LogWrite w = run_records(c, std::move(events),
                           [&c, &id]() QUOR_REQUIRES(c.mu) { leave(c, id); });
  write_end(c, id, w);
}

// Records the outcome of a call and arms what comes next, then ends the
// run. A failed attempt is the attempt the run was started with; a run of a
// timer paused or cancelled meanwhile gets no retry.
void settle(EngineCore& c, const DispatchedRun& run, Instant started, CallOutcome outcome) {
  const std::string& id = run.timer_id;
  const Instant finished = Instant::now();
  LogWrite w;
  if (!outcome.has_value()) {
    uint64_t ms = static_cast<uint64_t>(std::max<int64_t>(0, started.millis_until(finished)));
    w = run_records(c, {RunSucceeded{id, run.run_id, finished, ms}},
                    [&c, &id, finished]() QUOR_REQUIRES(c.mu) {
                      rearm(c, id, finished);
                      leave(c, id);
                    });
  } else {
    const uint32_t attempt = run.attempt;
    std::optional<Instant> next_retry;
    {
      MutexLock lk(c.mu);
      // A delay that cannot be added to the finish instant makes the run
      // dead rather than wrapping or failing.
      auto spec = c.state.specs.find(id);
      if (spec != c.state.specs.end() && !halted(c.state, id)) {
        if (auto delay = retry_delay(spec->second.retry, attempt)) {
          next_retry = finished.add_seconds(*delay);
        }
      }
    }
    std::vector<Event> events{
        RunFailed{id, run.run_id, finished, lossy_utf8(*outcome), attempt}};
    std::function<void()> then;
    if (next_retry) {
      events.push_back(RunRetrying{id, run.run_id, attempt + 1, *next_retry});
      then = [&c, &id, &run_id = run.run_id, at = *next_retry, attempt]() QUOR_REQUIRES(c.mu) {
        if (!c.stopping && !c.closed && !halted(c.state, id)) {
          push_due(c, DueEntry{id, run_id, at, attempt + 1});
        }
        leave(c, id);
      };
    } else {
      events.push_back(RunDead{id, run.run_id, finished});
      then = [&c, &id, finished]() QUOR_REQUIRES(c.mu) {
        auto spec = c.state.specs.find(id);
        if (spec != c.state.specs.end() && is_recurring(spec->second.schedule)) {
          rearm(c, id, finished);
        }
        leave(c, id);
      };
    }
    w = run_records(c, std::move(events), std::move(then));
  }
  write_end(c, id, w);
}

// A run on a pool thread: decides whether it may still call, records its
// start (the instant the call really starts), calls the task without the
// lock and settles the outcome.
void run_task(const std::shared_ptr<EngineCore>& core, const DispatchedRun& run) {
  EngineCore& c = *core;
  const std::string& id = run.timer_id;
  Drop drop;
  {
    MutexLock lk(c.mu);
    drop = drop_reason(c, id);
  }
  if (drop != Drop::kNone) return drop_run(c, run, drop);

  const Instant started = Instant::now();
  std::shared_ptr<TaskFunction> fn;
  bool has_spec = false;
  RunAttempt attempt{run.attempt, false};
  // The decision is made again when RUN_STARTED is applied: a control that
  // returned before the call must find it not made.
  LogWrite w = run_records(c, {RunStarted{id, run.run_id, started, run.attempt}},
                           [&]() QUOR_REQUIRES(c.mu) {
                             drop = drop_reason(c, id);
                             if (drop != Drop::kNone) return;
                             if (auto it = c.tasks.find(id); it != c.tasks.end()) fn = it->second;
                             auto spec = c.state.specs.find(id);
                             has_spec = spec != c.state.specs.end();
                             if (has_spec) {
                               attempt.last = !retry_delay(spec->second.retry, attempt.number);
                             }
                           });
  if (!c.log->write(w).ok()) return leave_and_signal(c, id);
  if (drop != Drop::kNone) return drop_run(c, run, drop);
  if (!has_spec) return leave_and_signal(c, id);

  // No function bound is a failure that only unbinds the timer.
  if (fn == nullptr) {
    {
      MutexLock lk(c.mu);
      unbind(c.state, id);
      leave(c, id);
    }
    c.idle.notify_all();
    return;
  }
  CallOutcome outcome;
  try {
    outcome = guarded_call(*fn, id, run.run_id, attempt, run.task_no);
  } catch (abi::__forced_unwind&) {
    // The thread is ended inside the call: record the run before it goes.
    settle(c, run, started, fn->cut_short_text());
    throw;
  }
  fn.reset();
  settle(c, run, started, std::move(outcome));
}

// Entries per log write when the loop records a burst: the writer applies
// one write at a time under the engine lock, so readers get it in between.
constexpr size_t kDueChunk = 64;

// Records RUN_DUE for every entry popped at one wake-up (a handful of
// batches, however many entries), then hands the runs to the pool.
void dispatch(const std::shared_ptr<EngineCore>& core, std::vector<DispatchedRun> runs,
              const std::vector<Instant>& dues) {
  EngineCore& c = *core;
  std::vector<LogWrite> writes;
  for (size_t i = 0; i < runs.size(); i += kDueChunk) {
    std::vector<Event> events;
    for (size_t k = i; k < std::min(runs.size(), i + kDueChunk); ++k) {
      events.push_back(RunDue{runs[k].timer_id, runs[k].run_id, dues[k]});
    }
    writes.push_back(run_records(c, std::move(events)));
  }
  std::vector<LogWrite*> ptrs;
  for (LogWrite& w : writes) ptrs.push_back(&w);
  if (!c.log->write_all(ptrs.data(), ptrs.size()).ok()) {
    {
      MutexLock lk(c.mu);
      for (const DispatchedRun& run : runs) leave(c, run.timer_id);
    }
    c.idle.notify_all();
    return;
  }
  for (DispatchedRun& run : runs) {
    auto job = [core, run = std::move(run)] { run_task(core, run); };
    // Without a thread for it, the run still happens, on the loop's thread.
    if (!c.pool.submit(job)) job();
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
