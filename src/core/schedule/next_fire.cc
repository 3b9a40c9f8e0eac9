#include "core/schedule/next_fire.h"

#include <algorithm>
#include <chrono>

#include "core/schedule/cron.h"
#include "core/schedule/timezone.h"

namespace quor {

namespace {

using Seconds = cctz::time_point<cctz::seconds>;

Seconds to_point(int64_t unix_seconds) { return Seconds(cctz::seconds(unix_seconds)); }
int64_t to_unix(Seconds tp) { return tp.time_since_epoch().count(); }

// The instant a matching local time `m` fires at, when it fires only once
// or at its first occurrence: the unique instant, the first instant after
// a gap that skips it, or the first of the two instants of a fold.
int64_t first_fire_of(const cctz::time_zone& tz, const cctz::civil_second& m) {
  cctz::time_zone::civil_lookup cl = tz.lookup(m);
  switch (cl.kind) {
    case cctz::time_zone::civil_lookup::SKIPPED: return to_unix(cl.trans);
    case cctz::time_zone::civil_lookup::REPEATED: return to_unix(std::min(cl.pre, cl.post));
    case cctz::time_zone::civil_lookup::UNIQUE: break;
  }
  return to_unix(cl.pre);
}

// Cron in a zone. Fire instants of a local match `m`:
//   unique m       its instant;
//   m in a gap     the transition instant that ends the gap (so several
//                  matches inside one gap fire once, together);
//   m in a fold    its first occurrence, and also its second one when the
//                  Hours field holds every hour.
// The first occurrences grow with local time, so the earliest first
// occurrence after now comes from the first local match, at or after now's
// local time, whose first occurrence is after now. A second occurrence can
// only come first when now lies inside that fold; it is looked for there.
std::optional<Instant> next_cron_fire(const CronExpr& expr, const cctz::time_zone& tz,
                                      Instant now) {
  const int64_t now_s = now.unix_seconds();
  // Whether an instant at a whole second is after now (now may carry nanos).
  auto after_now = [&](int64_t s) { return s > now_s; };
  const cctz::civil_second local = cctz::convert(to_point(now_s), tz);
  const cctz::time_zone::civil_lookup here = tz.lookup(local);
  const bool in_fold = here.kind == cctz::time_zone::civil_lookup::REPEATED;
  cctz::civil_second fold_end;  // first local time after the repeated span
  if (in_fold) fold_end = cctz::convert(here.trans - cctz::seconds(1), tz) + 1;
  const bool in_second_pass = in_fold && now_s >= to_unix(here.trans);

  std::optional<int64_t> best;
  // In the second pass every first occurrence inside the fold is past.
  cctz::civil_second from = in_second_pass && fold_end > local ? fold_end : local;
  for (;;) {
    std::optional<cctz::civil_second> m = expr.next_match(from);
    if (!m) break;
    int64_t s = first_fire_of(tz, *m);
    if (after_now(s)) {
      best = s;
      break;
    }
    from = *m + 1;
  }

  if (in_fold && expr.every_hour()) {
    // Second occurrences of the fold that holds now.
    cctz::civil_second fold_start = cctz::convert(here.trans, tz);
    cctz::civil_second start = in_second_pass ? local + 1 : fold_start;
    std::optional<cctz::civil_second> m = expr.next_match(start);
    if (m && *m < fold_end) {
      cctz::time_zone::civil_lookup cl = tz.lookup(*m);
      int64_t s = to_unix(std::max(cl.pre, cl.post));
      if (after_now(s) && (!best || s < *best)) best = s;
    }
  }
  if (!best) return std::nullopt;
  return Instant::from_unix(*best);
}

}  // namespace

EngineError zero_every_error() {
  return EngineError::invalid_argument("every must be a positive duration: 0s");
}

Result<std::optional<Instant>> next_fire(const Schedule& schedule, Instant now,
                                         const std::string& zone) {
  auto tz = find_time_zone(zone);
  if (!tz.ok()) return std::move(tz).error();

  if (const auto* at = std::get_if<AtSchedule>(&schedule)) {
    return now < at->at ? std::optional<Instant>(at->at) : std::nullopt;
  }
  if (const auto* after = std::get_if<AfterSchedule>(&schedule)) {
    std::optional<Instant> due = after->registered_at.add_seconds(after->seconds);
    return due && now < *due ? due : std::nullopt;
  }
  if (const auto* every = std::get_if<EverySchedule>(&schedule)) {
    // A zero interval would fire again the moment each run ends.
    if (every->seconds == 0) return zero_every_error();
    return now.add_seconds(every->seconds);
  }
  const auto& cron = std::get<CronSchedule>(schedule);
  auto expr = CronExpr::parse_user(cron.expr);
  if (!expr.ok()) return EngineError::invalid_cron(std::move(expr).error());
  return next_cron_fire(*expr, *tz, now);
}

namespace {

// FNV-1a over the timer id, mixed with the nominal instant by SplitMix64's
// finaliser: fixed arithmetic, so the same in every build.
uint64_t jitter_hash(const std::string& id, Instant nominal) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char ch : id) {
    h ^= ch;
    h *= 0x100000001b3ULL;
  }
  h ^= static_cast<uint64_t>(nominal.unix_seconds()) * 0x9e3779b97f4a7c15ULL;
  h += nominal.nanos();
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// A span of whole seconds in milliseconds, capped where date arithmetic
// ends (so the product never overflows).
int64_t seconds_in_ms(uint64_t seconds) {
  return static_cast<int64_t>(std::min(seconds, Instant::kMaxSpanSeconds)) * 1000;
}

// The last nominal fire of a cron, at or after schedule at or before
// `now`, looking back at most `window` seconds; nothing when there is none
// in the window. The look-back doubles, so a short cadence costs a few
// evaluations, a long one a few dozen.
Result<std::optional<Instant>> last_nominal_fire(const Schedule& schedule, const std::string& zone,
                                                 Instant now, uint64_t window) {
  if (window == 0) return std::optional<Instant>();
  // The one instant of a one-off, when it lies in the window.
  auto one_off = [&](std::optional<Instant> t) {
    if (!t || *t > now || t->millis_until(now) > seconds_in_ms(window)) {
      return std::optional<Instant>();
    }
    return t;
  };
  if (const auto* at = std::get_if<AtSchedule>(&schedule)) return one_off(at->at);
  if (const auto* after = std::get_if<AfterSchedule>(&schedule)) {
    return one_off(after->registered_at.add_seconds(after->seconds));
  }
  if (!std::holds_alternative<CronSchedule>(schedule)) return std::optional<Instant>();
  // Two centuries at most: the cron dialect ends at 2100 anyway.
  const uint64_t limit = std::min<uint64_t>(window, 200ULL * 366 * 86400);
  for (uint64_t back = 1;; back = std::min(back * 2, limit)) {
    // A fire exactly `back` before now counts (next_fire is strictly after).
    auto from = now.add_nanos(-static_cast<int64_t>(back) * 1'000'000'000 - 1);
    if (!from) return std::optional<Instant>();
    auto n = next_fire(schedule, *from, zone);
    if (!n.ok()) return std::move(n).error();
    if (n->has_value() && **n <= now) {
      Instant last = **n;
      for (;;) {
        auto m = next_fire(schedule, last, zone);
        if (!m.ok()) return std::move(m).error();
        if (!m->has_value() || **m > now) return std::optional<Instant>(last);
        last = **m;
      }
    }
    if (back >= limit) return std::optional<Instant>();
  }
}

bool within_bounds(const SchedulePolicy& p, Instant nominal) {
  return (!p.start_at || nominal >= *p.start_at) && (!p.end_at || nominal <= *p.end_at);
}

}  // namespace

Status check_schedule_policy(const SchedulePolicy& policy) {
  const std::pair<const char*, const std::optional<uint64_t>&> durations[] = {
      {"catchup", policy.catchup_seconds},
      {"jitter", policy.jitter_seconds},
      {"timeout", policy.timeout_seconds}};
  for (const auto& [name, value] : durations) {
    if (value && *value == 0) {
      return EngineError::invalid_argument(std::string(name) + " must be a positive duration: 0s");
    }
  }
  if (policy.start_at && policy.end_at && *policy.end_at <= *policy.start_at) {
    return EngineError::invalid_argument("end_at must be after start_at");
  }
  return ok_status();
}

Result<Instant> jittered_fire(const TimerSpec& spec, Instant nominal) {
  const SchedulePolicy& p = spec.policy;
  if (!p.jitter_seconds || *p.jitter_seconds == 0) return nominal;
  // The span of possible delays in milliseconds: the jitter, short of the
  // next nominal fire, and never past end_at.
  int64_t span = seconds_in_ms(*p.jitter_seconds);
  auto next = next_fire(spec.schedule, nominal, spec.timezone);
  if (!next.ok()) return std::move(next).error();
  if (next->has_value()) span = std::min(span, nominal.millis_until(**next));
  if (p.end_at) span = std::min(span, nominal.millis_until(*p.end_at) + 1);
  if (span <= 1) return nominal;
  const uint64_t delay = jitter_hash(spec.id, nominal) % static_cast<uint64_t>(span);
  return nominal.add_millis(delay).value_or(nominal);
}

Result<std::optional<Instant>> regular_fire_after(const TimerSpec& spec, Instant after) {
  const SchedulePolicy& p = spec.policy;
  auto due_of = [&spec, &p](std::optional<Instant> nominal) -> Result<std::optional<Instant>> {
    if (!nominal || !within_bounds(p, *nominal)) return std::optional<Instant>();
    auto due = jittered_fire(spec, *nominal);
    if (!due.ok()) return std::move(due).error();
    return std::optional<Instant>(*due);
  };
  if (std::holds_alternative<EverySchedule>(spec.schedule)) {
    auto next = next_fire(spec.schedule, after, spec.timezone);
    if (!next.ok() || !next->has_value()) return next;
    Instant nominal = **next;
    if (p.start_at && nominal < *p.start_at) nominal = *p.start_at;
    return due_of(nominal);
  }
  if (p.jitter_seconds && *p.jitter_seconds > 0) {
    // A fire whose nominal instant has passed may still be due later.
    auto last = last_nominal_fire(spec.schedule, spec.timezone, after, *p.jitter_seconds);
    if (!last.ok()) return std::move(last).error();
    auto due = due_of(*last);
    if (!due.ok() || (due->has_value() && **due > after)) return due;
  }
  // The first nominal fire at or after start_at.
  Instant from = after;
  if (p.start_at && *p.start_at > after) from = p.start_at->add_nanos(-1).value_or(*p.start_at);
  auto next = next_fire(spec.schedule, from, spec.timezone);
  if (!next.ok()) return next;
  return due_of(*next);
}

std::optional<Instant> missed_fire(const TimerSpec& spec, Instant since, Instant now) {
  const SchedulePolicy& p = spec.policy;
  if (!p.catchup_seconds) return std::nullopt;
  if (!std::holds_alternative<CronSchedule>(spec.schedule) &&
      !std::holds_alternative<AtSchedule>(spec.schedule)) {
    return std::nullopt;
  }
  // Nominal instants within the window and the jitter before it; the
  // latest one whose due instant has passed is the one.
  const Instant upto = p.end_at && *p.end_at < now ? *p.end_at : now;
  const uint64_t look = *p.catchup_seconds + p.jitter_seconds.value_or(0);
  auto last = last_nominal_fire(spec.schedule, spec.timezone, upto, look);
  for (int i = 0; i < 2 && last.ok() && last->has_value(); ++i) {
    const Instant nominal = **last;
    if (!within_bounds(p, nominal)) return std::nullopt;
    auto due = jittered_fire(spec, nominal);
    if (!due.ok()) return std::nullopt;
    if (*due <= now) {
      const bool in_window = due->millis_until(now) <= seconds_in_ms(*p.catchup_seconds);
      if (*due > since && in_window) return *due;
      return std::nullopt;
    }
    // Its due instant is still ahead: the fire before it may be missed.
    auto before = nominal.add_nanos(-1);
    if (!before) return std::nullopt;
    last = last_nominal_fire(spec.schedule, spec.timezone, *before, look);
  }
  return std::nullopt;
}

std::optional<std::string> no_fire_reason(const TimerSpec& spec, bool has_run, Instant now) {
  auto next = next_fire(spec.schedule, now, spec.timezone);
  if (!next.ok()) return next.error().message();
  auto bounded = regular_fire_after(spec, now);
  if (!bounded.ok()) return bounded.error().message();
  if (bounded->has_value()) return std::nullopt;
  if (next->has_value()) {
    // The schedule goes on, its bounds do not.
    const bool recurring = is_recurring(spec.schedule);
    if (!recurring && spec.policy.start_at && **next < *spec.policy.start_at) {
      return std::string(std::holds_alternative<AtSchedule>(spec.schedule) ? "at" : "after") +
             " instant is before start_at";
    }
    if (has_run) return std::nullopt;  // its last fire has run: done
    return "no fire left before end_at";
  }
  if (std::holds_alternative<CronSchedule>(spec.schedule)) {
    return "cron expression has no fire left";
  }
  if (has_run) return std::nullopt;
  if (std::holds_alternative<AtSchedule>(spec.schedule)) return "at instant has passed";
  return "after delay has passed";
}

}  // namespace quor
