#include "core/engine/engine.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>

#include "core/engine/core.h"
#include "core/engine/restart.h"
#include "core/retry.h"
#include "core/schedule/next_fire.h"
#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "core/storage/log_writer.h"
#include "core/storage/store.h"
#include "core/text.h"

namespace quor {

namespace {

// Stops the engine after a run's records could not be appended. The log
// writer calls it once, when it poisons itself (with mu held): nothing is
// appended after this, and the firing loop is woken so that it exits.
void stop_after_failed_append(EngineCore& c, const EngineError& error) QUOR_REQUIRES(c.mu) {
  c.closed = true;
  c.stopping = true;
  std::fprintf(stderr, "[quor] ERROR: stopping engine after durable log append failed: %s\n",
               error.message().c_str());
  c.wake.notify_one();
}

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

// Paused and Cancelled timers never fire: nothing arms them, and an entry
// of theirs that was already taken from the heap is dropped.
bool halted(const EngineState& s, const std::string& id) {
  auto it = s.states.find(id);
  return it != s.states.end() &&
         (it->second == TimerState::kPaused || it->second == TimerState::kCancelled);
}

// Pushes a due entry, waking the firing loop only when the entry is now
// the earliest: the loop sleeps until the earliest entry it saw, and every
// push that became the earliest since has woken it (the wake is kept as a
// permit), so a later entry needs no wake. Scheduling many timers then
// costs no context switch each.
void push_due(EngineCore& c, DueEntry entry) QUOR_REQUIRES(c.mu) {
  const std::optional<Instant> first = c.heap.peek_due();
  const bool earliest = !first || entry.due < *first;
  c.heap.push(std::move(entry));
  if (earliest) c.wake.notify_one();
}

// Pushes the timer's one regular fire at `next` and records it in
// next_runs, which holds exactly the due of that entry while it waits.
void arm_regular(EngineCore& c, const std::string& id, Instant next) QUOR_REQUIRES(c.mu) {
  c.state.next_runs[id] = next;
  push_due(c, DueEntry{id, std::nullopt, next, 1});
}

// Arms the timer's next regular fire after a settled run, from its current
// definition. A timer keeps one regular chain: when a regular fire is
// already armed (a schedule() call during the run armed one), nothing more
// is armed. A schedule that cannot be evaluated leaves the timer unarmed,
// silently.
void rearm(EngineCore& c, const std::string& id, Instant now) QUOR_REQUIRES(c.mu) {
  if (c.stopping || c.closed) return;
  if (c.state.next_runs.count(id) != 0 || halted(c.state, id)) return;
  auto spec = c.state.specs.find(id);
  if (spec == c.state.specs.end()) return;
  auto next = next_fire(spec->second.schedule, now, spec->second.timezone);
  if (next.ok() && next->has_value()) arm_regular(c, id, **next);
}

// Whether the retry of `run_id` already waits in the heap or runs now.
bool retry_in_progress(const EngineCore& c, const std::string& id, const std::string& run_id)
    QUOR_REQUIRES(c.mu) {
  if (auto st = c.state.states.find(id);
      st != c.state.states.end() && st->second == TimerState::kRunning) {
    return true;
  }
  const auto& entries = c.heap.entries();
  return std::any_of(entries.begin(), entries.end(), [&](const DueEntry& e) {
    return e.timer_id == id && e.run_id == run_id;
  });
}

// Arms what a timer being bound fires first: its recorded pending retry
// (nothing more while that retry waits or runs), else its first regular
// fire unless one is already armed (one regular chain per timer). A
// schedule that cannot be evaluated leaves the timer unarmed; the caller
// sees only the missing next run.
void arm_bound_timer(EngineCore& c, const std::string& id, Instant now) QUOR_REQUIRES(c.mu) {
  if (auto retry = resumed_retry(c.state, id)) {
    if (retry_in_progress(c, id, *retry->run_id)) return;
    if (auto st = c.state.states.find(id);
        st != c.state.states.end() && st->second == TimerState::kScheduled) {
      st->second = TimerState::kRetrying;
    }
    push_due(c, std::move(*retry));
    return;
  }
  if (c.state.next_runs.count(id) != 0) return;
  if (auto next = first_regular_fire(c.state, c.state.specs.at(id), now)) {
    arm_regular(c, id, *next);
  }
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

// Ends a run task: the run no longer counts as in flight.
void leave(EngineCore& c) QUOR_REQUIRES(c.mu) {
  if (c.in_flight > 0) --c.in_flight;
}

void leave_and_signal(EngineCore& c) {
  {
    MutexLock lk(c.mu);
    leave(c);
  }
  c.idle.notify_all();
}

// One dispatched entry, its RUN_DUE already durable.
struct DispatchedRun {
  std::string timer_id;
  std::string run_id;
  uint32_t attempt = 1;
  uint64_t task_no = 0;
};

// Records the outcome of a call and arms what comes next, then ends the
// run task.
void settle(EngineCore& c, const DispatchedRun& run, Instant started, CallOutcome outcome) {
  const std::string& id = run.timer_id;
  const Instant finished = Instant::now();
  LogWrite w;
  if (!outcome.has_value()) {
    uint64_t ms = static_cast<uint64_t>(std::max<int64_t>(0, started.millis_until(finished)));
    w = run_records(c, {RunSucceeded{id, run.run_id, finished, ms}},
                    [&c, id, finished]() QUOR_REQUIRES(c.mu) {
                      rearm(c, id, finished);
                      leave(c);
                    });
  } else {
    uint32_t attempt = 1;
    std::optional<Instant> next_retry;
    {
      MutexLock lk(c.mu);
      if (auto it = c.state.pending_retries.find(id); it != c.state.pending_retries.end()) {
        attempt = it->second.attempt;
      }
      // A delay that cannot be added to the finish instant makes the run
      // dead rather than wrapping or failing.
      if (auto spec = c.state.specs.find(id); spec != c.state.specs.end()) {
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
      then = [&c, id, run_id = run.run_id, at = *next_retry, attempt]() QUOR_REQUIRES(c.mu) {
        if (!c.stopping && !c.closed && !halted(c.state, id)) {
          push_due(c, DueEntry{id, run_id, at, attempt + 1});
        }
        leave(c);
      };
    } else {
      events.push_back(RunDead{id, run.run_id, finished});
      then = [&c, id, finished]() QUOR_REQUIRES(c.mu) {
        auto spec = c.state.specs.find(id);
        if (spec != c.state.specs.end() && is_recurring(spec->second.schedule)) {
          rearm(c, id, finished);
        }
        leave(c);
      };
    }
    w = run_records(c, std::move(events), std::move(then));
  }
  if (c.log->write(w).ok()) {
    c.idle.notify_all();
  } else {
    leave_and_signal(c);  // the engine has stopped; the run is abandoned
  }
}

// A run on a pool thread: records its start (the instant the call really
// starts), calls the task without the lock and settles the outcome.
void run_task(const std::shared_ptr<EngineCore>& core, const DispatchedRun& run) {
  EngineCore& c = *core;
  const std::string& id = run.timer_id;
  const Instant started = Instant::now();
  std::shared_ptr<TaskFunction> fn;
  bool has_spec = false;
  RunAttempt attempt{run.attempt, false};
  LogWrite w = run_records(c, {RunStarted{id, run.run_id, started, run.attempt}},
                           [&c, &fn, &has_spec, &attempt, &id]() QUOR_REQUIRES(c.mu) {
                             if (auto it = c.tasks.find(id); it != c.tasks.end()) fn = it->second;
                             auto spec = c.state.specs.find(id);
                             has_spec = spec != c.state.specs.end();
                             if (has_spec) {
                               attempt.last = !retry_delay(spec->second.retry, attempt.number);
                             }
                           });
  if (!c.log->write(w).ok() || !has_spec) {
    leave_and_signal(c);
    return;
  }

  // No function bound is a failure that only unbinds the timer.
  if (fn == nullptr) {
    {
      MutexLock lk(c.mu);
      unbind(c.state, id);
      leave(c);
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
      for (size_t i = 0; i < runs.size(); ++i) leave(c);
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

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  if (timeout.count() <= 0) return now;
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + timeout;
}

// Writes `w` with the engine lock released while the disk works; the
// writer applies it under the lock once synced. A failure is the caller's
// alone: the file is cut back and the engine goes on.
Status write_unlocked(EngineCore& c, LogWrite& w) QUOR_REQUIRES(c.mu) {
  c.mu.unlock();
  Status written = c.log->write(w);
  c.mu.lock();
  return written;
}

// Gives the caller one timer to itself among schedule() and the operator
// controls, so that each decides from the state every earlier call for that
// timer left applied. Waits (releasing mu) while another call holds it.
class TimerTurn {
 public:
  TimerTurn(EngineCore& c, const std::string& id) QUOR_REQUIRES(c.mu) : c_(c), id_(id) {
    while (!c.closed && c.scheduling.count(id) != 0) c.schedule_done.wait(c.mu);
    c.scheduling.insert(id);
  }
  // Runs while the caller still holds mu: a TimerTurn is declared after the
  // caller's MutexLock (the analysis cannot tie c_.mu to that lock).
  ~TimerTurn() QUOR_NO_THREAD_SAFETY_ANALYSIS {
    c_.scheduling.erase(id_);
    c_.schedule_done.notify_all();
  }
  TimerTurn(const TimerTurn&) = delete;
  TimerTurn& operator=(const TimerTurn&) = delete;

 private:
  EngineCore& c_;
  const std::string& id_;
};

Result<TimerState> state_of(const EngineCore& c, const std::string& timer_id)
    QUOR_REQUIRES(c.mu) {
  auto it = c.state.states.find(timer_id);
  if (it == c.state.states.end() || c.state.specs.count(timer_id) == 0) {
    return EngineError::timer_not_found(timer_id);
  }
  return it->second;
}

// Appends an operator record for the timer and applies it with `then`
// once durable; then answers the timer's status.
Result<TimerStatus> operate(EngineCore& c, const std::string& timer_id, Event event,
                            std::function<void()> then) QUOR_REQUIRES(c.mu) {
  LogWrite w;
  w.add(event);
  w.apply = [&c, &event, &then]() QUOR_REQUIRES(c.mu) {
    quor::apply(c.state, event);
    if (then) then();
  };
  QUOR_TRY(write_unlocked(c, w));
  return *status_of(c.state, timer_id);
}

// Runs an operator control of one existing timer: under the engine lock,
// with the timer to itself among schedule() and the other controls; `op`
// gets the timer's state and decides.
Result<TimerStatus> control(EngineCore& c, const std::string& timer_id,
                            const std::function<Result<TimerStatus>(TimerState)>& op) {
  MutexLock lk(c.mu);
  if (c.closed) return EngineError::already_shut_down();
  TimerTurn turn(c, timer_id);
  auto state = state_of(c, timer_id);
  if (!state.ok()) return std::move(state).error();
  return op(*state);
}

// Pauses or cancels: the record, then the timer's due entries and next run
// are dropped.
Result<TimerStatus> halt(EngineCore& c, const std::string& timer_id, Event event)
    QUOR_REQUIRES(c.mu) {
  return operate(c, timer_id, std::move(event), [&c, &timer_id]() QUOR_REQUIRES(c.mu) {
    c.heap.remove_timer(timer_id);
    c.state.next_runs.erase(timer_id);
  });
}

// schedule() once it has the timer to itself: decides created, updated or
// unchanged, appends (without the lock), binds and arms.
Status schedule_locked(EngineCore& c, const std::string& timer_id,
                       Schedule schedule, std::shared_ptr<TaskFunction> task,
                       const std::string& fn_name, const RetryPolicy& policy, std::string zone)
    QUOR_REQUIRES(c.mu) {
  auto existing = c.state.specs.find(timer_id);
  const bool exists = existing != c.state.specs.end();
  TimerSpec spec{timer_id, std::move(schedule), policy, std::move(zone),
                 exists ? existing->second.created_at : Instant::now()};
  if (!exists || !(spec == existing->second)) {
    std::vector<Event> events;
    events.push_back(exists ? Event(TimerUpdated{std::move(spec)})
                            : Event(TimerCreated{std::move(spec)}));
    // A changed definition revives a cancelled timer.
    if (auto st = c.state.states.find(timer_id);
        st != c.state.states.end() && st->second == TimerState::kCancelled) {
      events.push_back(TimerResumed{timer_id, Instant::now()});
    }
    LogWrite w;
    for (const Event& e : events) w.add(e);
    w.apply = [&c, &events, &timer_id, exists]() QUOR_REQUIRES(c.mu) {
      for (const Event& e : events) quor::apply(c.state, e);
      if (exists) {
        c.heap.remove_timer(timer_id);
        c.state.next_runs.erase(timer_id);
      }
    };
    QUOR_TRY(write_unlocked(c, w));
  }

  c.tasks[timer_id] = std::move(task);
  bind(c.state, timer_id, fn_name);
  if (halted(c.state, timer_id)) return ok_status();
  arm_bound_timer(c, timer_id, Instant::now());
  return ok_status();
}

}  // namespace

Result<std::shared_ptr<Engine>> Engine::open(const std::string& data_dir, FileSystem* fs_arg) {
  FileSystem& fs = fs_arg != nullptr ? *fs_arg : default_fs();
  // A bad setting fails the open before anything touches the directory.
  auto policy = compaction_policy_from_env();
  if (!policy.ok()) return std::move(policy).error();
  QUOR_TRY(prepare_data_dir(fs, data_dir));
  auto lock = lock_data_dir(fs, data_dir);
  if (!lock.ok()) return std::move(lock).error();
  auto aof = open_aof(fs, join_path(data_dir, "quor.aof"));
  if (!aof.ok()) return std::move(aof).error();
  auto recovered = recover(fs, data_dir);
  if (!recovered.ok()) return std::move(recovered).error();
  // A torn last line is cut off before anything is appended, so that the
  // next record starts a line of its own.
  if (recovered->aof_torn_at) QUOR_TRY((*aof)->truncate_to(*recovered->aof_torn_at));

  EngineState state = std::move(recovered->state);
  // Runs the last process stopped in the middle of are settled before
  // anything else sees the state; a failed append fails the open.
  QUOR_TRY(close_out_interrupted_runs(**aof, state, recovered->open_runs, Instant::now()));
  state.next_runs.clear();
  for (const auto& [id, spec] : state.specs) {
    if (!halted(state, id)) state.states[id] = TimerState::kOrphaned;
  }

  auto core = std::make_shared<EngineCore>(fs, data_dir, worker_bound_from_env());
  EngineCore* c = core.get();
  core->log = std::make_unique<LogWriter>(
      std::move(aof).value(), core->mu,
      [c](const EngineError& e) QUOR_REQUIRES(c->mu) { stop_after_failed_append(*c, e); });
  {
    MutexLock lk(core->mu);
    core->state = std::move(state);
  }
  std::shared_ptr<Engine> engine(new Engine());
  engine->data_dir_ = data_dir;
  engine->lock_path_ = join_path(data_dir, "quor.lock");
  engine->core_ = std::move(core);
  engine->compactor_ = std::make_unique<Compactor>(
      *engine->core_, *policy,
      StorageStart{std::move(recovered->history), recovered->log_from, recovered->snapshot_at,
                   recovered->snapshot_bytes});
  engine->lock_ = std::shared_ptr<DirLock>(std::move(lock).value());
  QUOR_TRY(engine->compactor_->start_watching());
  return engine;
}

Engine::~Engine() {
  if (compactor_) compactor_->stop_watching();
  if (core_) stop_background();
}

void Engine::stop_background() {
  EngineCore& c = *core_;
  std::thread loop;
  {
    MutexLock lk(c.mu);
    c.loop_exit = true;
    loop = std::move(c.loop_thread);
  }
  c.wake.notify_one();  // kept as a permit if the loop is between waits
  if (loop.joinable()) {
    if (loop.get_id() == std::this_thread::get_id()) {
      loop.detach();
    } else {
      loop.join();
    }
  }
}

Status Engine::schedule(const std::string& timer_id, Schedule schedule,
                        std::shared_ptr<TaskFunction> task, std::optional<RetryPolicy> retry,
                        std::optional<std::string> timezone) {
  const std::string fn_name = task->name();
  std::string zone = timezone ? std::move(*timezone) : std::string("UTC");
  RetryPolicy policy = retry ? *retry : RetryPolicy::default_policy();

  EngineCore& c = *core_;
  MutexLock lk(c.mu);
  if (c.stopping || c.closed) return EngineError::already_shut_down();
  // One call per timer at a time, so that the decision sees every earlier
  // definition of this timer applied.
  TimerTurn turn(c, timer_id);
  if (c.stopping || c.closed) return EngineError::already_shut_down();
  return schedule_locked(c, timer_id, std::move(schedule), std::move(task), fn_name, policy,
                         std::move(zone));
}

Status Engine::start() {
  EngineCore& c = *core_;
  MutexLock lk(c.mu);
  if (c.closed) return EngineError::already_shut_down();
  if (c.started) return EngineError::already_started();
  try {
    c.loop_thread = std::thread(firing_loop, core_);
  } catch (const std::system_error& e) {
    return EngineError::from_errno(e.code().value());
  }
  c.started = true;
  return ok_status();
}

std::optional<TimerStatus> Engine::status(const std::string& timer_id) const {
  MutexLock lk(core_->mu);
  return status_of(core_->state, timer_id);
}

std::vector<TimerStatus> Engine::list() const {
  std::vector<TimerStatus> out;
  {
    MutexLock lk(core_->mu);
    out.reserve(core_->state.specs.size());
    for (const auto& [id, spec] : core_->state.specs) {
      if (auto st = status_of(core_->state, id)) out.push_back(std::move(*st));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const TimerStatus& a, const TimerStatus& b) { return a.id < b.id; });
  return out;
}

size_t Engine::due_entry_count() const {
  MutexLock lk(core_->mu);
  return core_->heap.size();
}

Result<TimerStatus> Engine::pause(const std::string& timer_id) {
  EngineCore& c = *core_;
  return control(c, timer_id, [&](TimerState state) QUOR_REQUIRES(c.mu) -> Result<TimerStatus> {
    if (state == TimerState::kCancelled) return EngineError::timer_cancelled(timer_id);
    if (state == TimerState::kPaused) return *status_of(c.state, timer_id);
    return halt(c, timer_id, TimerPaused{timer_id, Instant::now()});
  });
}

Result<TimerStatus> Engine::cancel(const std::string& timer_id) {
  EngineCore& c = *core_;
  return control(c, timer_id, [&](TimerState state) QUOR_REQUIRES(c.mu) -> Result<TimerStatus> {
    if (state == TimerState::kCancelled) return *status_of(c.state, timer_id);
    return halt(c, timer_id, TimerCancelled{timer_id, Instant::now()});
  });
}

Result<TimerStatus> Engine::resume(const std::string& timer_id) {
  EngineCore& c = *core_;
  return control(c, timer_id, [&](TimerState state) QUOR_REQUIRES(c.mu) -> Result<TimerStatus> {
    if (state == TimerState::kCancelled) return EngineError::timer_cancelled(timer_id);
    if (state != TimerState::kPaused) return *status_of(c.state, timer_id);
    return operate(c, timer_id, TimerResumed{timer_id, Instant::now()},
                   [&c, &timer_id]() QUOR_REQUIRES(c.mu) {
                     if (c.tasks.count(timer_id) != 0) rearm(c, timer_id, Instant::now());
                   });
  });
}

Status Engine::trigger(const std::string& timer_id) {
  EngineCore& c = *core_;
  MutexLock lk(c.mu);
  if (c.stopping || c.closed) return EngineError::already_shut_down();
  auto state = state_of(c, timer_id);
  if (!state.ok()) return std::move(state).error();
  if (*state == TimerState::kPaused) return EngineError::timer_paused(timer_id);
  if (*state == TimerState::kCancelled) return EngineError::timer_cancelled(timer_id);
  if (c.tasks.count(timer_id) == 0) return EngineError::no_function_bound(timer_id);
  // The run takes the place of the next regular fire (the timer keeps one
  // regular chain); it re-arms the schedule when it settles.
  c.heap.remove_regular(timer_id);
  c.state.next_runs.erase(timer_id);
  arm_regular(c, timer_id, Instant::now());
  return ok_status();
}

Result<std::vector<Instant>> Engine::next_fires(const std::string& timer_id,
                                                uint32_t count) const {
  if (count < 1 || count > 1000) {
    return EngineError::invalid_argument("count must be between 1 and 1000");
  }
  auto spec = describe(timer_id);
  if (!spec.ok()) return std::move(spec).error();
  std::vector<Instant> out;
  Instant from = Instant::now();
  while (out.size() < count) {
    auto next = next_fire(spec->schedule, from, spec->timezone);
    if (!next.ok()) return std::move(next).error();
    if (!next->has_value()) break;
    from = **next;
    out.push_back(from);
  }
  return out;
}

Result<TimerSpec> Engine::describe(const std::string& timer_id) const {
  MutexLock lk(core_->mu);
  auto it = core_->state.specs.find(timer_id);
  if (it == core_->state.specs.end()) return EngineError::timer_not_found(timer_id);
  return it->second;
}

Status Engine::compact() { return compactor_->compact(); }

Result<std::vector<LogEntry>> Engine::history(const std::string& timer_id,
                                              std::optional<uint64_t> limit) const {
  return compactor_->history(timer_id, limit);
}

StorageReport Engine::storage_report() const { return compactor_->report(); }

void Engine::set_compaction_listener(std::function<void(const CompactionReport&)> fn) {
  compactor_->set_listener(std::move(fn));
}

Status Engine::shutdown(std::chrono::nanoseconds timeout) {
  EngineCore& c = *core_;
  {
    MutexLock lk(c.mu);
    if (c.closed) return ok_status();
    if (!c.started) {
      c.closed = true;
      return ok_status();
    }
    c.stopping = true;
  }
  // A permit rather than a wake of current waiters only: the loop then
  // also sees `stopping` when it is between its check and its wait.
  c.wake.notify_one();

  const auto deadline = deadline_after(timeout);
  MutexLock lk(c.mu);
  const bool idle = c.idle.wait_until(lk, deadline, [&c]() QUOR_REQUIRES(c.mu) {
    return c.in_flight == 0;
  });
  if (!idle) {
    const uint64_t ms = timeout.count() <= 0 ? 0 : static_cast<uint64_t>(timeout.count()) / 1000000;
    return EngineError::shutdown_timed_out(ms);
  }
  c.closed = true;
  return ok_status();
}

}  // namespace quor
