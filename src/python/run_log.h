// Run outcomes in Python's `logging`, on the logger "quor".
//
// Each failed attempt is logged at WARNING with the exception's traceback,
// an attempt that ends its run dead also at ERROR, and a success at DEBUG
// with its duration. Every message names the timer and the run id, which
// the records also carry as the attributes `timer_id` and `run_id`. The
// logger gets a NullHandler at import, so nothing is printed unless the
// application configures logging. A failure of logging itself is dropped.
//
// All functions must be called with the GIL held.
#pragma once

#include <chrono>
#include <string>

#include "core/engine/engine.h"

namespace quor::py {

// The call a log record is about.
struct RunRef {
  const std::string& timer_id;
  const std::string& run_id;
  const RunAttempt& attempt;
};

// Attaches a NullHandler to the logger "quor". Called once at import;
// returns -1 with an exception set on failure.
int install_run_logger();

// With the exception of a failed call raised: logs it, then clears it and
// returns its failure text (as take_exception_text does).
std::string take_run_failure(const RunRef& run);

// Logs a successful call at DEBUG, when that level is enabled.
void log_run_success(const RunRef& run, std::chrono::steady_clock::duration took);

// A run the last process left unfinished, closed out at the engine's open
// as a failed attempt with `error`: logged at WARNING, and also at ERROR
// when that ended it dead.
struct InterruptedRun {
  std::string timer_id;
  std::string run_id;
  std::string error;
  bool dead = false;
};
void log_interrupted_run(const InterruptedRun& run);

// A call that returned after its run was recorded as timed out: logged
// at INFO with what it returned, which is ignored.
void log_late_return(const RunRef& run, const CallOutcome& outcome);

// Logs a finished compaction at INFO with its figures, a failed one at
// WARNING with the error.
void log_compaction(const CompactionReport& report);

}  // namespace quor::py
