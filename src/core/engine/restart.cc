#include "core/engine/restart.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/retry.h"
#include "core/schedule/next_fire.h"
#include "core/storage/aof.h"

namespace quor {

namespace {

Status append_and_apply(Aof& aof, EngineState& state, const Event& event) {
  QUOR_TRY(aof.append(event));
  apply(state, event);
  return ok_status();
}

// The run a timer shown Running with no open run was in the middle of, as
// far as the snapshot shows it.
OpenRun snapshot_run(const EngineState& state, const std::string& id) {
  if (auto it = state.pending_retries.find(id); it != state.pending_retries.end()) {
    return OpenRun{it->second.run_id, it->second.attempt, std::nullopt, id};
  }
  return OpenRun{new_run_id(), 1, std::nullopt, id};
}

// Records the interrupted attempt's failure (unless already recorded) and
// what follows it: a retry by the timer's policy, or the run's end when the
// attempts are used up or the timer is paused or cancelled.
Status close_out(Aof& aof, EngineState& state, const TimerSpec& spec, const OpenRun& run,
                 Instant now) {
  const std::string& id = spec.id;
  Instant failed_at = now;
  if (run.failed_at) {
    failed_at = *run.failed_at;
  } else {
    QUOR_TRY(append_and_apply(aof, state,
                              RunFailed{id, run.run_id, now, kInterruptedRunError, run.attempt}));
  }
  // As in a live run: a delay that cannot be added to the failure instant
  // makes the run dead.
  std::optional<Instant> next_retry;
  if (!halted(state, id)) {
    if (auto delay = retry_delay(spec.retry, run.attempt)) {
      next_retry = failed_at.add_seconds(*delay);
    }
  }
  if (next_retry) {
    return append_and_apply(aof, state, RunRetrying{id, run.run_id, run.attempt + 1, *next_retry});
  }
  return append_and_apply(aof, state, RunDead{id, run.run_id, now});
}

}  // namespace

Status close_out_interrupted_runs(Aof& aof, EngineState& state,
                                  const RunMap<OpenRun>& open_runs, Instant now) {
  std::vector<OpenRun> runs;
  std::unordered_set<std::string> with_open_run;
  for (const auto& [run_id, run] : open_runs) {
    if (state.specs.count(run.timer_id) == 0) continue;
    runs.push_back(run);
    with_open_run.insert(run.timer_id);
  }
  std::vector<std::string> running;
  for (const auto& [id, st] : state.states) {
    if (st == TimerState::kRunning && state.specs.count(id) != 0 &&
        with_open_run.count(id) == 0) {
      running.push_back(id);
    }
  }
  for (const std::string& id : running) runs.push_back(snapshot_run(state, id));
  std::sort(runs.begin(), runs.end(), [](const OpenRun& a, const OpenRun& b) {
    return std::tie(a.timer_id, a.run_id) < std::tie(b.timer_id, b.run_id);
  });
  for (const OpenRun& run : runs) {
    QUOR_TRY(close_out(aof, state, state.specs.at(run.timer_id), run, now));
  }
  return ok_status();
}

std::optional<DueEntry> resumed_retry(const EngineState& state, const std::string& timer_id) {
  auto it = state.pending_retries.find(timer_id);
  if (it == state.pending_retries.end()) return std::nullopt;
  const PendingRetry& retry = it->second;
  return DueEntry{timer_id, retry.run_id, retry.next_retry_at, retry.attempt};
}

std::optional<Instant> first_regular_fire(const EngineState& state, const TimerSpec& spec,
                                          Instant now) {
  // The zone is checked for every schedule, so this also decides whether
  // the timer can be armed at all.
  auto next = regular_fire_after(spec, now);
  if (!next.ok()) return std::nullopt;
  auto st = state.states.find(spec.id);
  const bool running = st != state.states.end() && st->second == TimerState::kRunning;
  auto last = state.last_runs.find(spec.id);

  const auto* every = std::get_if<EverySchedule>(&spec.schedule);
  if (every == nullptr) {
    // A catch-up window: the latest fire missed since the last run ended
    // (or since the timer was created) runs at once, at its own instant.
    if (!running) {
      const Instant since = last != state.last_runs.end()
                                ? std::max(last->second.finished_at, spec.created_at)
                                : spec.created_at;
      if (auto missed = missed_fire(spec, since, now)) return missed;
    }
    return *next;
  }
  if (!next->has_value()) return std::nullopt;
  const Instant from_now = **next;
  if (running || last == state.last_runs.end()) return from_now;
  auto from_last = regular_fire_after(spec, last->second.finished_at);
  if (!from_last.ok() || !from_last->has_value()) return from_now;
  // Its instant still ahead is kept (jitter included, so a restart keeps
  // it); once passed, it runs now (start_at permitting). A last run
  // stamped after now (the clock went back) waits no longer than a full
  // interval.
  if (**from_last > now) return std::min(**from_last, from_now);
  if (spec.policy.start_at && *spec.policy.start_at > now) return from_now;
  return now;
}

}  // namespace quor
