// Private module functions for the remote scheduling service, so that it
// computes fire times and retry delays with the engine's own code (and
// builds its metrics from their one definition, python/metrics_helper.h):
//
//   _next_fire(kind, value, timezone, after, registered_at=None, name=None,
//              policy=None)
//       kind is "cron", "every", "after" or "at"; value is the expression,
//       duration or RFC 3339 instant; times are Unix seconds (float). Returns
//       the first fire strictly after `after` as Unix seconds, or None when
//       the schedule has no further fire. An "after" timer counts from
//       registered_at (default: `after`). `policy`, a dict with schedule()'s
//       policy keywords ("jitter", "start_at", "end_at", ...), applies them
//       as the engine does, the jitter derived from the timer's `name`.
//       Raises ValueError with the evaluation error for a schedule, zone,
//       duration, instant or policy that cannot be evaluated.
//   _missed_fire(kind, value, timezone, since, now, name=None, policy=None)
//       The fire a catch-up runs at once when the timer's fires went
//       unserved from `since` to `now` (the engine's rule at bind, with
//       the policy's catch-up window), as its due instant in Unix
//       seconds; None when there is none (no window, or not cron or at).
//   _run_timeout(policy)
//       (seconds, failure text) of the policy's run timeout, the text the
//       engine records ("timed out after 5m"); None without a timeout.
//   _retry_delay(max_attempts, failed_attempt)
//       Seconds until the next attempt under the default backoff, or None
//       when the run is dead.
#pragma once

#include "python/pyutil.h"

namespace quor::py {

// Adds the functions above to `module`; -1 with an exception set.
int add_schedule_helpers(PyObject* module);

}  // namespace quor::py
