// Restarts: what the engine does with the state a stopped process left
// behind. At open, runs the process stopped in the middle of are settled as
// failed attempts; when a timer is bound again, its recorded retry is
// resumed, and an `every` timer keeps its cadence from its last run.
#pragma once

#include <optional>
#include <string>

#include "core/heap.h"
#include "core/instant.h"
#include "core/model.h"
#include "core/result.h"

namespace quor {

class Aof;  // storage/aof.h

// The failure text of a run closed out at open.
inline constexpr const char* kInterruptedRunError =
    "interrupted: the process stopped during the run";

// Settles every run the log leaves open (`open_runs`, by run id: a timer
// may have several), applying each record after its append: RunFailed with
// kInterruptedRunError, then RunRetrying or RunDead by the timer's retry
// policy, as after any failed attempt. A run whose failure is already in
// the log gets only the decision, counted from that failure. A run of a
// Paused or Cancelled timer ends with RunDead: the timer stays as it is and
// nothing is armed for it. A timer that `state` shows Running with no open
// run (only a snapshot shows the run) is settled the same way for the
// pending retry's run, else a fresh run id at attempt 1. Runs are taken in
// timer id, then run id order. Returns the first failed append's error;
// the records before it stay appended and applied.
Status close_out_interrupted_runs(Aof& aof, EngineState& state,
                                  const RunMap<OpenRun>& open_runs, Instant now);

// The due entry that resumes the timer's recorded pending retry: its run id
// and attempt at its recorded instant (fired at once when that has passed).
// Nothing when no retry is recorded.
std::optional<DueEntry> resumed_retry(const EngineState& state, const std::string& timer_id);

// The first regular fire of a timer being bound, or nothing when its
// schedule yields none or cannot be evaluated. An `every` timer with a
// last run and no run in progress keeps its cadence: that run's end plus
// the interval, or `now` once that has passed (one catch-up, never a
// backlog), and never later than now plus the interval. A cron or `at`
// timer with a catch-up window and no run in progress fires at once when
// a fire came due within the window since its last run ended (or since it
// was created): one run, due at the latest such fire; older ones are
// dropped. Otherwise the next fire after `now`. Jitter and bounds apply
// throughout (regular_fire_after).
std::optional<Instant> first_regular_fire(const EngineState& state, const TimerSpec& spec,
                                          Instant now);

}  // namespace quor
