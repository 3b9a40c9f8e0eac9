// The run lifecycle: dispatch, run and settle.
//
// The firing loop takes due entries from the heap, at most once per short
// tick (entries due close together share one wake-up and one sync, none
// leaves before its due instant), records RUN_DUE for all of them together
// and, once that is durable, hands the runs to the worker pool in one
// submission; while they wait in its queue the loop watches that it moves.
// A pool thread
// then decides, under the engine lock, whether the call may still happen:
// not once the timer is paused or cancelled, nor once shutdown has begun.
// A run that may go on records RUN_STARTED, calls the task without any
// lock and settles the outcome (success, retry or death) before arming the
// timer's next fire. A run dropped instead gets a recorded outcome too:
//   - its timer was paused or cancelled: RUN_FAILED with kDroppedPaused /
//     kDroppedCancelled, then RUN_DEAD; the timer stays as it is;
//   - shutdown began: RUN_RETRYING for the same attempt at the instant it
//     was dropped, so that the next start runs it at once.
// Every record is applied after the sync that covers it, in log order.
//
// Run policies of the timer's definition:
//   - overlap "skip" (the default): the next regular fire is armed when a
//     run settles, so no fire comes due during a run; the cron fires that
//     fell inside the run are counted as skipped. An `every` interval runs
//     from the run's end, so it skips none.
//   - overlap "queue" and "allow": the next regular fire is armed when a
//     fire leaves the heap, at its nominal time. Under "queue" a due entry
//     that comes while a run of the timer is in flight is held (at most one
//     regular fire; a further one is skipped) and goes back to the heap when
//     the run ends; under "allow" it runs at once, beside the other.
//   - timeout: a call still going at its deadline is recorded as failed with
//     timed_out_text() and retried like any failure; the task is asked to
//     interrupt it, and whatever it returns later is ignored (late_return).
// Internal to the engine.
#pragma once

#include <memory>
#include <string>

#include "core/engine/core.h"
#include "core/heap.h"
#include "core/instant.h"

namespace quor {

inline constexpr const char* kDroppedPaused = "dropped: the timer was paused before the run started";
inline constexpr const char* kDroppedCancelled =
    "dropped: the timer was cancelled before the run started";

// Pushes a due entry, waking the firing loop when it is the new earliest.
void push_due(EngineCore& c, DueEntry entry) QUOR_REQUIRES(c.mu);

// Pushes the timer's one regular fire at `next` and records it in
// next_runs, which holds exactly the due of that entry while it waits.
void arm_regular(EngineCore& c, const std::string& id, Instant next,
                 std::optional<Instant> nominal = std::nullopt) QUOR_REQUIRES(c.mu);

// Arms the timer's next regular fire after a settled run, from its current
// definition. A timer keeps one regular chain: when a regular fire is
// already armed (a schedule() call during the run armed one), nothing more
// is armed; a halted timer, or an engine stopping, arms nothing. A schedule
// that cannot be evaluated leaves the timer unarmed, silently.
void rearm(EngineCore& c, const std::string& id, Instant now) QUOR_REQUIRES(c.mu);

// Stops the engine after records could not be appended: the log writer
// calls it once, when it poisons itself. Nothing is appended after this,
// and the firing loop is woken so that it exits.
void stop_after_failed_append(EngineCore& c, const EngineError& error) QUOR_REQUIRES(c.mu);

// The firing loop's thread body; returns when the loop exits.
void firing_loop(std::shared_ptr<EngineCore> core);

}  // namespace quor
