#include "core/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>

#include "core/engine/core.h"
#include "core/engine/restart.h"
#include "core/engine/run.h"
#include "core/retry.h"
#include "core/schedule/next_fire.h"
#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "core/storage/log_writer.h"
#include "core/storage/store.h"
#include "core/text.h"

namespace quor {

namespace {

// How long the log writer gathers a RUN_DUE write before its sync: not at
// all, since the firing loop already takes the entries due close together
// at one wake-up and records them in one write. The runs' other records
// ride along with it (LogWriter's lazy window).
constexpr std::chrono::nanoseconds kRunDueGather{0};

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
    if (!ended_) end();
  }
  // Ends the turn early, with mu held (an apply step, for a caller that
  // does not take mu again).
  void end() QUOR_NO_THREAD_SAFETY_ANALYSIS {
    ended_ = true;
    c_.scheduling.erase(id_);
    c_.schedule_done.notify_all();
  }
  TimerTurn(const TimerTurn&) = delete;
  TimerTurn& operator=(const TimerTurn&) = delete;

 private:
  EngineCore& c_;
  const std::string& id_;
  bool ended_ = false;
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
  Result<TimerStatus> done = op(*state);
  publish_status(c, timer_id);
  return done;
}

// Pauses or cancels: the record, then the timer's due entries and next run
// are dropped.
Result<TimerStatus> halt(EngineCore& c, const std::string& timer_id, Event event)
    QUOR_REQUIRES(c.mu) {
  return operate(c, timer_id, std::move(event), [&c, &timer_id]() QUOR_REQUIRES(c.mu) {
    c.heap.remove_timer(timer_id);
    c.state.next_runs.erase(timer_id);
    c.held.erase(timer_id);  // fires held by overlap "queue"
  });
}

// Binds a timer whose definition is applied and arms it.
void bind_and_arm(EngineCore& c, const std::string& timer_id, std::shared_ptr<TaskFunction> task,
                  const std::string& fn_name) QUOR_REQUIRES(c.mu) {
  c.tasks[timer_id] = std::move(task);
  bind(c.state, timer_id, fn_name);
  if (!halted(c.state, timer_id)) arm_bound_timer(c, timer_id, Instant::now());
  publish_status(c, timer_id);
}

// The records of a schedule() call, and the step that applies them.
struct Definition {
  std::vector<Event> events;
  LogWrite write;
};

// schedule() once it has the timer to itself: decides created, updated or
// unchanged. Unchanged, it binds and arms at once and returns false. Else
// it fills `def` and returns true; the write's apply step binds, arms and
// ends `turn`, so that the caller need not take the lock again once its
// write is done (callers whose writes share a sync would queue for it one
// by one). `task` and `fn_name` must outlive the write.
bool define(EngineCore& c, TimerTurn& turn, const std::string& timer_id, Schedule schedule,
            std::shared_ptr<TaskFunction>& task, const std::string& fn_name,
            const RetryPolicy& policy, std::string zone, const SchedulePolicy& rules,
            Definition* def) QUOR_REQUIRES(c.mu) {
  auto existing = c.state.specs.find(timer_id);
  const bool exists = existing != c.state.specs.end();
  TimerSpec spec{timer_id, std::move(schedule), policy, std::move(zone),
                 exists ? existing->second.created_at : Instant::now(), rules};
  if (exists && spec == existing->second) {
    bind_and_arm(c, timer_id, std::move(task), fn_name);
    return false;
  }
  def->events.push_back(exists ? Event(TimerUpdated{std::move(spec)})
                               : Event(TimerCreated{std::move(spec)}));
  // A changed definition revives a cancelled timer.
  if (auto st = c.state.states.find(timer_id);
      st != c.state.states.end() && st->second == TimerState::kCancelled) {
    def->events.push_back(TimerResumed{timer_id, Instant::now()});
  }
  for (const Event& e : def->events) def->write.add(e);
  def->write.apply = [&c, def, &timer_id, exists, &task, &fn_name, &turn]() QUOR_REQUIRES(c.mu) {
    for (const Event& e : def->events) quor::apply(c.state, e);
    if (exists) {
      c.heap.remove_timer(timer_id);
      c.state.next_runs.erase(timer_id);
    }
    bind_and_arm(c, timer_id, std::move(task), fn_name);
    turn.end();
  };
  return true;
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
  const std::vector<std::string> interrupted =
      interrupted_timers(state, recovered->open_runs);  // metrics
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
      [c](const EngineError& e) QUOR_REQUIRES(c->mu) { stop_after_failed_append(*c, e); },
      kRunDueGather, LogWriter::kDefaultGroupWait, LogWriter::kDefaultLazyGather);
  {
    MutexLock lk(core->mu);
    core->state = std::move(state);
    core->metrics.opened(core->state, interrupted);  // metrics
    core->board.publish_all(core->state);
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
                        std::optional<std::string> timezone, const SchedulePolicy& rules) {
  // A zero interval and policies that contradict themselves are refused
  // before anything is stored; a definition that merely cannot be
  // evaluated (cron, zone) is stored unarmed.
  if (const auto* every = std::get_if<EverySchedule>(&schedule); every && every->seconds == 0) {
    return zero_every_error();
  }
  QUOR_TRY(check_schedule_policy(rules));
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
  Definition def;
  if (!define(c, turn, timer_id, std::move(schedule), task, fn_name, policy, std::move(zone),
              rules, &def)) {
    return ok_status();
  }
  lk.unlock();
  Status written = c.log->write(def.write);
  if (written.ok()) return written;
  lk.lock();  // the turn ends under the lock
  return written;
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

// Both read the published rows: never the engine lock.
std::optional<TimerStatus> Engine::status(const std::string& timer_id) const {
  return core_->board.get(timer_id);
}

std::vector<TimerStatus> Engine::list() const { return core_->board.list(); }

std::string Engine::metrics_text() const {
  EngineCore& c = *core_;
  EngineMetricsSnapshot snap;
  {
    MutexLock lk(c.mu);
    snap = c.metrics.snapshot(c.state, c.in_flight);
  }
  const LogWriter::Totals log = c.log->synced();
  snap.log_syncs = log.syncs;
  snap.log_bytes = log.bytes;
  return render_engine_metrics(snap);
}

size_t Engine::due_entry_count() const {
  MutexLock lk(core_->mu);
  return core_->heap.size();
}

uint64_t Engine::skipped_fires(const std::string& timer_id) const {
  MutexLock lk(core_->mu);
  auto it = core_->skipped.find(timer_id);
  return it == core_->skipped.end() ? 0 : it->second;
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
  {
    // A stopping engine refuses every trigger, whatever the name.
    MutexLock lk(c.mu);
    if (c.stopping || c.closed) return EngineError::already_shut_down();
  }
  auto done = control(c, timer_id, [&](TimerState state) QUOR_REQUIRES(c.mu)
                                         -> Result<TimerStatus> {
    if (c.stopping) return EngineError::already_shut_down();
    if (state == TimerState::kPaused) return EngineError::timer_paused(timer_id);
    if (state == TimerState::kCancelled) return EngineError::timer_cancelled(timer_id);
    if (c.tasks.count(timer_id) == 0) return EngineError::no_function_bound(timer_id);
    // One run of a timer at a time by hand: a second one now would overlap.
    if (c.running.count(timer_id) != 0) return EngineError::timer_running(timer_id);
    const Instant now = Instant::now();
    if (auto retry = c.state.pending_retries.find(timer_id);
        retry != c.state.pending_retries.end()) {
      // The pending retry runs now (same run, same attempt); its new instant
      // is recorded so that a restart sees it too.
      const PendingRetry moved{retry->second.run_id, now, retry->second.attempt};
      return operate(c, timer_id, RunRetrying{timer_id, moved.run_id, moved.attempt, now},
                     [&c, &timer_id, moved]() QUOR_REQUIRES(c.mu) {
                       // The retry may have come due and left the heap
                       // while the record was written: it runs already.
                       if (c.running.count(timer_id) != 0) return;
                       c.heap.remove_timer(timer_id);
                       if (auto armed = c.state.next_runs.find(timer_id);
                           armed != c.state.next_runs.end()) {
                         push_due(c, DueEntry{timer_id, std::nullopt, armed->second, 1});
                       }
                       if (!c.stopping && !c.closed) {
                         push_due(c, DueEntry{timer_id, moved.run_id, moved.next_retry_at,
                                              moved.attempt});
                       }
                     });
    }
    // The run takes the place of the next regular fire (the timer keeps one
    // regular chain); it re-arms the schedule when it settles.
    c.heap.remove_regular(timer_id);
    c.state.next_runs.erase(timer_id);
    arm_regular(c, timer_id, now);
    return *status_of(c.state, timer_id);
  });
  if (!done.ok()) return std::move(done).error();
  return ok_status();
}

Result<std::vector<Instant>> Engine::next_fires(const std::string& timer_id,
                                                uint32_t count) const {
  if (count < 1 || count > 1000) {
    return EngineError::invalid_argument("count must be between 1 and 1000");
  }
  std::optional<TimerSpec> spec;
  std::optional<Instant> armed;  // the regular fire waiting in the heap
  std::optional<Instant> retry;  // the pending retry, when it fires first
  {
    MutexLock lk(core_->mu);
    auto it = core_->state.specs.find(timer_id);
    if (it == core_->state.specs.end()) return EngineError::timer_not_found(timer_id);
    spec = it->second;
    if (auto n = core_->state.next_runs.find(timer_id); n != core_->state.next_runs.end()) {
      armed = n->second;
    }
    if (auto st = status_of(core_->state, timer_id); st && st->next_is_retry) {
      retry = st->next_run_at;
    }
  }
  const Instant now = Instant::now();
  // A definition that cannot be evaluated answers with its error.
  auto first = next_fire(spec->schedule, now, spec->timezone);
  if (!first.ok()) return std::move(first).error();
  // The regular chain starts at the armed fire (for `every`, counted from
  // the last run) and goes on from each fire, jitter and bounds applied;
  // the retry takes its place in time order.
  std::vector<Instant> out;
  std::optional<Instant> regular = armed;
  if (!regular) {
    auto from_now = regular_fire_after(*spec, now);
    if (!from_now.ok()) return std::move(from_now).error();
    regular = *from_now;
  }
  while (out.size() < count) {
    if (retry && (!regular || *retry <= *regular)) {
      out.push_back(*retry);
      retry.reset();
      continue;
    }
    if (!regular) break;
    out.push_back(*regular);
    auto next = regular_fire_after(*spec, *regular);
    if (!next.ok()) return std::move(next).error();
    regular = *next;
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
  // The records that end the runs in flight are waited for now.
  c.log->hurry();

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
