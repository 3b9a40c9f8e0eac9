// next_fire: when a schedule fires next after a given moment.
#pragma once

#include <optional>
#include <string>

#include "core/instant.h"
#include "core/model.h"
#include "core/result.h"

namespace quor {

// The first fire of `schedule` after `now` in the time zone `zone`, or
// nothing when the timer has no further fire.
//
// The zone is resolved first, for every variant: a name outside the
// database fails with InvalidTimezone. Then:
//   At     `at` if now < at, else nothing;
//   After  registered_at + seconds if now is before it, else nothing;
//   Every  now + seconds; a zero interval fails with zero_every_error()
//          (refused when scheduled, and never fired when an older log
//          holds one);
//   Cron   the earliest matching local time strictly after now, converted
//          to UTC; nothing when no match is left up to the year 2100. An
//          expression that does not parse fails with InvalidCron carrying
//          the parser's text.
// A sum that leaves the range of instants (a huge stored duration) gives
// nothing rather than a wrapped instant.
//
// Daylight-saving time, for a cron match on a local time that:
//   - the zone skips (a spring-forward gap): it fires once, at the first
//     instant after the gap;
//   - occurs twice (a fall-back fold): it fires at the first occurrence,
//     and at the second as well only when the Hours field matches every
//     hour ("*", "*/1"), so that hourly and shorter cadences go on through
//     the repeated hour while a daily job runs exactly once.
// The result is always strictly after now; such times never fail.
Result<std::optional<Instant>> next_fire(const Schedule& schedule, Instant now,
                                         const std::string& zone);

// ---- Schedule policies in fire times ----
//
// A regular fire has a nominal instant, the one its schedule gives, and a
// due instant: the nominal one delayed by the timer's jitter. The delay is
// derived from the timer id and the nominal instant alone (a stable hash,
// the same in every build and after every restart), lies in [0, jitter)
// in whole milliseconds, and stays short of the schedule's next nominal
// fire and never passes end_at. Fires whose nominal instant lies before
// start_at or after end_at do not happen. A timer without a policy gets
// exactly next_fire's instants.

// InvalidArgument for a policy that contradicts itself: a zero jitter,
// catch-up window or timeout ("jitter must be a positive duration: 0s"),
// or an end_at not after start_at ("end_at must be after start_at").
Status check_schedule_policy(const SchedulePolicy& policy);

// The due instant of the fire at `nominal`.
Result<Instant> jittered_fire(const TimerSpec& spec, Instant nominal);

// The first regular fire whose due instant is strictly after `after`, as
// its due instant; nothing when none is left. For `every` the nominal
// instant is `after` plus the interval (start_at when that is earlier).
// For the other schedules a fire whose nominal instant has passed but
// whose due instant has not still counts, so a restart or a re-arm inside
// the jitter keeps the instant it had.
Result<std::optional<Instant>> regular_fire_after(const TimerSpec& spec, Instant after);

// The latest fire of a cron, at or after schedule whose due instant lies
// in (`since`, `now`] and not before now minus the timer's catch-up
// window: the fire a catch-up at bind runs at once, as its due instant.
// Nothing when no window is set, or for other schedules.
std::optional<Instant> missed_fire(const TimerSpec& spec, Instant since, Instant now);

// InvalidArgument "every must be a positive duration: 0s".
EngineError zero_every_error();

// Why a timer with no next fire will not fire, from its definition: the
// evaluation error ("invalid cron expression: ...", "invalid timezone:
// ...", the zero interval), or, for a one-off that has not run
// (`has_run` false), that its moment has passed; a cron expression with
// no match left says so; one whose bounds leave no fire says "no fire
// left before end_at" (or that its one instant lies before start_at).
// Nothing when the definition still yields a fire, or for a one-off, or a
// timer past its end_at, that has run (it is done).
std::optional<std::string> no_fire_reason(const TimerSpec& spec, bool has_run, Instant now);

}  // namespace quor
