#include "core/engine/engine.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/engine/core.h"
#include "core/retry.h"
#include "core/schedule/next_fire.h"
#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "core/storage/log_writer.h"
#include "core/storage/store.h"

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

// Pushes the timer's one regular fire at `next` and records it in
// next_runs, which holds exactly the due of that entry while it waits.
void arm_regular(EngineCore& c, const std::string& id, Instant next) QUOR_REQUIRES(c.mu) {
  c.state.next_runs[id] = next;
  c.heap.push(DueEntry{id, std::nullopt, next, 1});
  c.wake.notify_one();
}

// Arms the timer's next regular fire after a settled run, from its current
// definition. A timer keeps one regular chain: when a regular fire is
// already armed (a schedule() call during the run armed one), nothing more
// is armed. A schedule that cannot be evaluated leaves the timer unarmed,
// silently.
void rearm(EngineCore& c, const std::string& id, Instant now) QUOR_REQUIRES(c.mu) {
  if (c.stopping || c.closed) return;
  if (c.state.next_runs.count(id) != 0) return;
  auto spec = c.state.specs.find(id);
  if (spec == c.state.specs.end()) return;
  auto next = next_fire(spec->second.schedule, now, spec->second.timezone);
  if (next.ok() && next->has_value()) arm_regular(c, id, **next);
}

// Arms the first fire at schedule() when the timer has no regular fire
// waiting. A schedule that cannot be evaluated leaves the timer unarmed;
// the caller sees only the missing next run.
void arm_first_fire(EngineCore& c, const std::string& id) QUOR_REQUIRES(c.mu) {
  if (c.state.next_runs.count(id) != 0) return;
  const TimerSpec& stored = c.state.specs.at(id);
  auto next = next_fire(stored.schedule, Instant::now(), stored.timezone);
  if (next.ok() && next->has_value()) arm_regular(c, id, **next);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8.
size_t utf8_sequence(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

// Replaces every invalid UTF-8 byte with U+FFFD, so that a task's failure
// text can always be written to the log.
std::string valid_utf8(std::string s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  std::string out = s.substr(0, i);
  while (i < s.size()) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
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
  if (what != nullptr && *what != '\0') text += " with message " + quoted(valid_utf8(what));
  return text;
}

// Calls the task; an exception escaping it is a call that ended abnormally.
CallOutcome guarded_call(TaskFunction& fn, const std::string& timer_id,
                         const std::string& run_id, uint64_t task_no) {
  try {
    return fn.call(timer_id, run_id);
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
        RunFailed{id, run.run_id, finished, valid_utf8(std::move(*outcome)), attempt}};
    std::function<void()> then;
    if (next_retry) {
      events.push_back(RunRetrying{id, run.run_id, attempt + 1, *next_retry});
      then = [&c, id, run_id = run.run_id, at = *next_retry, attempt]() QUOR_REQUIRES(c.mu) {
        if (!c.stopping && !c.closed) {
          c.heap.push(DueEntry{id, run_id, at, attempt + 1});
          c.wake.notify_one();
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
  LogWrite w = run_records(c, {RunStarted{id, run.run_id, started, run.attempt}},
                           [&c, &fn, &has_spec, &id]() QUOR_REQUIRES(c.mu) {
                             if (auto it = c.tasks.find(id); it != c.tasks.end()) fn = it->second;
                             has_spec = c.state.specs.count(id) != 0;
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
    outcome = guarded_call(*fn, id, run.run_id, run.task_no);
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
    Event event =
        exists ? Event(TimerUpdated{std::move(spec)}) : Event(TimerCreated{std::move(spec)});
    LogWrite w;
    w.add(event);
    w.apply = [&c, &event, &timer_id, exists]() QUOR_REQUIRES(c.mu) {
      quor::apply(c.state, event);
      if (exists) {
        c.heap.remove_timer(timer_id);
        c.state.next_runs.erase(timer_id);
      }
    };
    // The lock is not held while the disk works; the writer applies the
    // record under it once synced.
    c.mu.unlock();
    Status written = c.log->write(w);
    c.mu.lock();
    if (!written.ok()) return written;
  }

  c.tasks[timer_id] = std::move(task);
  bind(c.state, timer_id, fn_name);
  arm_first_fire(c, timer_id);
  return ok_status();
}

}  // namespace

Result<std::shared_ptr<Engine>> Engine::open(const std::string& data_dir, FileSystem* fs_arg) {
  FileSystem& fs = fs_arg != nullptr ? *fs_arg : default_fs();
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
  state.next_runs.clear();
  for (const auto& [id, spec] : state.specs) state.states[id] = TimerState::kOrphaned;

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
  engine->lock_ = std::shared_ptr<DirLock>(std::move(lock).value());
  return engine;
}

Engine::~Engine() {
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
  // One call per timer at a time, so that the decision below sees every
  // earlier definition of this timer applied.
  while (!c.stopping && !c.closed && c.scheduling.count(timer_id) != 0) {
    c.schedule_done.wait(c.mu);
  }
  if (c.stopping || c.closed) return EngineError::already_shut_down();
  c.scheduling.insert(timer_id);
  Status done = schedule_locked(c, timer_id, std::move(schedule), std::move(task), fn_name,
                                policy, std::move(zone));
  c.scheduling.erase(timer_id);
  c.schedule_done.notify_all();
  return done;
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

Status Engine::compact() {
  EngineCore& c = *core_;
  return c.log->exclusive([&c](std::unique_ptr<Aof>& aof) {
    MutexLock lk(c.mu);
    // Once the log has been rotated, appending to either file could lose
    // entries at the next open until a compaction completes: poison the
    // log (runs in flight append nothing more) and stop.
    auto stop = [&c](const EngineError& e) QUOR_REQUIRES(c.mu) {
      c.log->poison(e);
      c.closed = true;
      c.stopping = true;
      c.wake.notify_one();
    };
    auto done = compact_store(c.fs, c.data_dir, c.state);
    if (!done.ok()) {
      if (done.error().stage == CompactStage::kAfterRename) stop(done.error().error);
      return Status(done.error().error);
    }
    auto fresh = open_aof(c.fs, join_path(c.data_dir, "quor.aof"));
    if (!fresh.ok()) {
      stop(fresh.error());
      return Status(std::move(fresh).error());
    }
    aof = std::move(fresh).value();
    return ok_status();
  });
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
