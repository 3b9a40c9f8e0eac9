/*
 * Converts the engine's records between memory and text. Log lines (a LogEntry holding one Event)
 * are written straight into a string by the put_* functions, and snapshots are built as generic
 * json::Value trees by the *_value functions and pretty-printed. Both are read back by one Decoder
 * that walks the JSON with a single Reader, keeps only the first error, and reports it as an
 * invalid type, invalid value, unknown variant, missing field or duplicate field at a text offset.
 * The name tables below serve both directions: a variant's position in a table is the tag it
 * writes and the alternative the decoder rebuilds. Unknown keys are skipped on reading. Optional
 * policy and history keys are written only when they are set.
 */
#include "core/storage/record.h"

#include <cstring>
#include <utility>

#include "core/json/reader.h"

namespace quor {

namespace {

using json::Number;
using json::Object;
using json::Reader;
using json::Value;

// ---- Names, in declaration order ----

constexpr std::string_view kEventTags[] = {
    "TIMER_CREATED", "TIMER_UPDATED", "TIMER_PAUSED", "TIMER_RESUMED",
    "TIMER_CANCELLED", "RUN_DUE",     "RUN_STARTED",  "RUN_SUCCEEDED",
    "RUN_FAILED",    "RUN_RETRYING",  "RUN_DEAD",
};
// Tag per Schedule alternative, indexed by Schedule::index() when writing and mapped back by
// position in Decoder::schedule's switch, so the order must follow the variant's alternatives.
constexpr std::string_view kScheduleKinds[] = {"cron", "every", "at", "after"};
// Tag per BackoffStrategy alternative, in the variant's order for the same reason: put_backoff
// indexes it by index() and Decoder::backoff switches on the position.
constexpr std::string_view kBackoffKinds[] = {"fixed", "exponential", "linear"};
// Indexed by the TimerState enum's integer value when a snapshot is written; timer_state() casts
// the position straight back, so entry i stands for enumerator i.
constexpr std::string_view kStateNames[] = {"Scheduled", "Running", "Retrying", "Dead",
                                            "Orphaned",  "Paused",  "Cancelled"};
// These check only the counts. Reordering entries would not trip them, but it would still swap
// tags on disk.
static_assert(std::size(kEventTags) == std::variant_size_v<Event>);
static_assert(std::size(kStateNames) == kTimerStateCount);

// ---- Writing ----

inline void put2(char* p, uint32_t v) {
  // Writes v as exactly two digits, so it only suits 0..99; for example, 7 gives "07".
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Fills `width` characters right to left with the low decimal digits of v, padding with zeros: v=7
// and width=3 give "007". Higher digits that do not fit are dropped.
inline void put_digits(char* p, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The "Z" form as a JSON string: year, month, day, "T", time, a fraction
// of 0, 3, 6 or 9 digits, "Z". Second 60 for a leap second.
void put_instant(Instant t, std::string* out) {
  // The whole quoted text is built in a stack buffer and appended once. After the year come 15
  // fixed characters (separators, month, day, hour, minute, second), then up to ten for a
  // fraction, then "Z" and the closing quote.
  const CivilTime c = t.to_civil();
  char buf[48];
  char* p = buf;
  *p++ = '"';
  // Years 0..9999 take exactly four digits. Any other year gets an explicit sign and at least four
  // digits: year -1 becomes "-0001" and 12345 becomes "+12345".
  if (c.year >= 0 && c.year <= 9999) {
    put_digits(p, static_cast<uint32_t>(c.year), 4);
    p += 4;
  } else {
    *p++ = c.year < 0 ? '-' : '+';
    const uint64_t y = static_cast<uint64_t>(c.year < 0 ? -c.year : c.year);
    char digits[24];
    int n = 0;
    // Digits are collected in reverse. The n == 0 test makes a value of zero still produce one
    // digit.
    for (uint64_t v = y; v != 0 || n == 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    for (int i = n; i < 4; ++i) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
  }
  *p++ = '-';
  // From here p stays put and fields go at fixed offsets from it: month at 0, day at 3, hour at 6,
  // minute at 9 and second at 12, with separators between. Then p moves past all 14.
  put2(p, static_cast<uint32_t>(c.month));
  p[2] = '-';
  put2(p + 3, static_cast<uint32_t>(c.day));
  p[5] = 'T';
  put2(p + 6, static_cast<uint32_t>(c.hour));
  p[8] = ':';
  put2(p + 9, static_cast<uint32_t>(c.minute));
  p[11] = ':';
  uint32_t frac = c.nanos;
  // A nanosecond count of one second or more marks a leap second. The second is written as 60, and
  // what is left over becomes the fraction.
  if (frac >= 1'000'000'000) {
    put2(p + 12, 60);
    frac -= 1'000'000'000;
  } else {
    put2(p + 12, static_cast<uint32_t>(c.second));
  }
  p += 14;
  if (frac != 0) {
    *p++ = '.';
    // The fraction uses the shortest of 3, 6 or 9 digits that loses nothing. For example,
    // 500,000,000 ns gives ".500", 120,000 gives ".000120" and 1,500 gives ".000001500". A zero
    // fraction writes nothing.
    if (frac % 1'000'000 == 0) {
      put_digits(p, frac / 1'000'000, 3);
      p += 3;
    } else if (frac % 1'000 == 0) {
      put_digits(p, frac / 1'000, 6);
      p += 6;
    } else {
      put_digits(p, frac, 9);
      p += 9;
    }
  }
  *p++ = 'Z';
  *p++ = '"';
  out->append(buf, static_cast<size_t>(p - buf));
}

// Writes the "kind" tag first, so Decoder::tagged takes its one-pass path. Then come only the
// fields kScheduleFields requires for that kind.
void put_schedule(const Schedule& s, std::string* out) {
  out->append("{\"kind\":\"");
  out->append(kScheduleKinds[s.index()]);
  out->push_back('"');
  if (const auto* c = std::get_if<CronSchedule>(&s)) {
    out->append(",\"expr\":");
    json::write_string(c->expr, out);
  } else if (const auto* e = std::get_if<EverySchedule>(&s)) {
    out->append(",\"seconds\":");
    json::write_uint(e->seconds, out);
  } else if (const auto* a = std::get_if<AtSchedule>(&s)) {
    out->append(",\"at\":");
    put_instant(a->at, out);
  } else if (const auto* f = std::get_if<AfterSchedule>(&s)) {
    out->append(",\"seconds\":");
    json::write_uint(f->seconds, out);
    out->append(",\"registered_at\":");
    put_instant(f->registered_at, out);
  }
  out->push_back('}');
}

// Same layout as put_schedule: the tag first, then exactly the keys kBackoffFields requires for
// the strategy.
void put_backoff(const BackoffStrategy& b, std::string* out) {
  out->append("{\"kind\":\"");
  out->append(kBackoffKinds[b.index()]);
  out->push_back('"');
  if (const auto* f = std::get_if<FixedBackoff>(&b)) {
    out->append(",\"seconds\":");
    json::write_uint(f->seconds, out);
  } else if (const auto* e = std::get_if<ExponentialBackoff>(&b)) {
    out->append(",\"base_seconds\":");
    json::write_uint(e->base_seconds, out);
    out->append(",\"max_seconds\":");
    json::write_uint(e->max_seconds, out);
  } else if (const auto* l = std::get_if<LinearBackoff>(&b)) {
    out->append(",\"base_seconds\":");
    json::write_uint(l->base_seconds, out);
    out->append(",\"step_seconds\":");
    json::write_uint(l->step_seconds, out);
    out->append(",\"max_seconds\":");
    json::write_uint(l->max_seconds, out);
  }
  out->push_back('}');
}

// The schedule policy's keys, each only when set: a timer that uses none
// writes the same bytes as before policies existed.
void put_policy(const SchedulePolicy& p, std::string* out) {
  // These keys follow created_at inside the spec object, hence the leading commas. The reader
  // treats all of them as optional.
  if (p.overlap != Overlap::kSkip) {
    out->append(",\"overlap\":\"");
    out->append(overlap_name(p.overlap));
    out->push_back('"');
  }
  // Both lambdas capture the output pointer and write nothing for an empty optional. The key is
  // therefore present only when there is a value.
  auto seconds = [out](const char* key, const std::optional<uint64_t>& v) {
    if (!v) return;
    out->append(key);
    json::write_uint(*v, out);
  };
  auto instant = [out](const char* key, const std::optional<Instant>& t) {
    if (!t) return;
    out->append(key);
    put_instant(*t, out);
  };
  seconds(",\"catchup\":", p.catchup_seconds);
  seconds(",\"jitter\":", p.jitter_seconds);
  instant(",\"start_at\":", p.start_at);
  instant(",\"end_at\":", p.end_at);
  seconds(",\"timeout\":", p.timeout_seconds);
}

// Keys come in kSpecKeys order. The retry policy is a nested object holding max_attempts and the
// backoff object, and policy keys are appended just before the closing brace.
void put_spec(const TimerSpec& s, std::string* out) {
  out->append("{\"id\":");
  json::write_string(s.id, out);
  out->append(",\"schedule\":");
  put_schedule(s.schedule, out);
  out->append(",\"retry\":{\"max_attempts\":");
  json::write_uint(s.retry.max_attempts, out);
  out->append(",\"backoff\":");
  put_backoff(s.retry.backoff, out);
  out->append("},\"timezone\":");
  json::write_string(s.timezone, out);
  out->append(",\"created_at\":");
  put_instant(s.created_at, out);
  put_policy(s.policy, out);
  out->push_back('}');
}

// Shared by every run event. Both keys carry a leading comma because they always follow the type
// tag.
void put_ids(const std::string& timer_id, const std::string& run_id, std::string* out) {
  out->append(",\"timer_id\":");
  json::write_string(timer_id, out);
  out->append(",\"run_id\":");
  json::write_string(run_id, out);
}

// Writes the tag first, then the variant's fields. Each branch writes exactly the keys that
// variant's kEventFields mask requires, so Decoder::event accepts every line this produces.
void put_event(const Event& e, std::string* out) {
  out->append("{\"type\":\"");
  out->append(kEventTags[e.index()]);
  out->push_back('"');
  std::visit(
      [out](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, TimerCreated> || std::is_same_v<T, TimerUpdated>) {
          out->append(",\"spec\":");
          put_spec(ev.spec, out);
        } else if constexpr (std::is_same_v<T, TimerPaused> || std::is_same_v<T, TimerResumed> ||
                             std::is_same_v<T, TimerCancelled>) {
          out->append(",\"timer_id\":");
          json::write_string(ev.timer_id, out);
          out->append(",\"at\":");
          put_instant(ev.at, out);
        } else if constexpr (std::is_same_v<T, RunDue>) {
          put_ids(ev.timer_id, ev.run_id, out);
          out->append(",\"scheduled_at\":");
          put_instant(ev.scheduled_at, out);
        } else if constexpr (std::is_same_v<T, RunStarted>) {
          put_ids(ev.timer_id, ev.run_id, out);
          out->append(",\"started_at\":");
          put_instant(ev.started_at, out);
          out->append(",\"attempt\":");
          json::write_uint(ev.attempt, out);
        } else if constexpr (std::is_same_v<T, RunSucceeded>) {
          put_ids(ev.timer_id, ev.run_id, out);
          out->append(",\"finished_at\":");
          put_instant(ev.finished_at, out);
          out->append(",\"duration_ms\":");
          json::write_uint(ev.duration_ms, out);
        } else if constexpr (std::is_same_v<T, RunFailed>) {
          put_ids(ev.timer_id, ev.run_id, out);
          out->append(",\"finished_at\":");
          put_instant(ev.finished_at, out);
          out->append(",\"error\":");
          json::write_string(ev.error, out);
          out->append(",\"attempt\":");
          json::write_uint(ev.attempt, out);
        } else if constexpr (std::is_same_v<T, RunRetrying>) {
          put_ids(ev.timer_id, ev.run_id, out);
          out->append(",\"attempt\":");
          json::write_uint(ev.attempt, out);
          out->append(",\"next_retry_at\":");
          put_instant(ev.next_retry_at, out);
        } else if constexpr (std::is_same_v<T, RunDead>) {
          put_ids(ev.timer_id, ev.run_id, out);
          out->append(",\"at\":");
          put_instant(ev.at, out);
        }
      },
      e);
  out->push_back('}');
}

// ---- Generic values (same keys and values as the text) ----

Value instant_value(Instant t) { return Value(t.to_rfc3339_z()); }

// Gives the same keys and values as put_schedule, but as a generic object, for snapshots and
// timer_spec_to_json.
Value schedule_value(const Schedule& s) {
  Object o;
  o.emplace_back("kind", Value(kScheduleKinds[s.index()]));
  if (const auto* c = std::get_if<CronSchedule>(&s)) {
    o.emplace_back("expr", Value(c->expr));
  } else if (const auto* e = std::get_if<EverySchedule>(&s)) {
    o.emplace_back("seconds", Value(e->seconds));
  } else if (const auto* a = std::get_if<AtSchedule>(&s)) {
    o.emplace_back("at", instant_value(a->at));
  } else if (const auto* f = std::get_if<AfterSchedule>(&s)) {
    o.emplace_back("seconds", Value(f->seconds));
    o.emplace_back("registered_at", instant_value(f->registered_at));
  }
  return Value(std::move(o));
}

// Generic-value twin of put_backoff, with the same keys per strategy.
Value backoff_value(const BackoffStrategy& b) {
  Object o;
  o.emplace_back("kind", Value(kBackoffKinds[b.index()]));
  if (const auto* f = std::get_if<FixedBackoff>(&b)) {
    o.emplace_back("seconds", Value(f->seconds));
  } else if (const auto* e = std::get_if<ExponentialBackoff>(&b)) {
    o.emplace_back("base_seconds", Value(e->base_seconds));
    o.emplace_back("max_seconds", Value(e->max_seconds));
  } else if (const auto* l = std::get_if<LinearBackoff>(&b)) {
    o.emplace_back("base_seconds", Value(l->base_seconds));
    o.emplace_back("step_seconds", Value(l->step_seconds));
    o.emplace_back("max_seconds", Value(l->max_seconds));
  }
  return Value(std::move(o));
}

// Mirrors put_spec, including leaving out unset policy keys and overlap when it is kSkip. A
// snapshot spec therefore reads back through Decoder::timer_spec exactly like a log line's spec.
Value spec_value(const TimerSpec& s) {
  Object retry;
  retry.emplace_back("max_attempts", Value(s.retry.max_attempts));
  retry.emplace_back("backoff", backoff_value(s.retry.backoff));
  Object o;
  o.emplace_back("id", Value(s.id));
  o.emplace_back("schedule", schedule_value(s.schedule));
  o.emplace_back("retry", Value(std::move(retry)));
  o.emplace_back("timezone", Value(s.timezone));
  o.emplace_back("created_at", instant_value(s.created_at));
  const SchedulePolicy& p = s.policy;
  if (p.overlap != Overlap::kSkip) o.emplace_back("overlap", Value(overlap_name(p.overlap)));
  if (p.catchup_seconds) o.emplace_back("catchup", Value(*p.catchup_seconds));
  if (p.jitter_seconds) o.emplace_back("jitter", Value(*p.jitter_seconds));
  if (p.start_at) o.emplace_back("start_at", instant_value(*p.start_at));
  if (p.end_at) o.emplace_back("end_at", instant_value(*p.end_at));
  if (p.timeout_seconds) o.emplace_back("timeout", Value(*p.timeout_seconds));
  return Value(std::move(o));
}

// Generic-value twin of put_event, used by log_entry_to_json, with "type" first and the same keys
// per variant.
Value event_value(const Event& e) {
  Object o;
  o.emplace_back("type", Value(kEventTags[e.index()]));
  // Appends to o by reference, so the two id keys land right after "type", as put_ids writes them.
  auto ids = [&o](const std::string& timer_id, const std::string& run_id) {
    o.emplace_back("timer_id", Value(timer_id));
    o.emplace_back("run_id", Value(run_id));
  };
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, TimerCreated> || std::is_same_v<T, TimerUpdated>) {
          o.emplace_back("spec", spec_value(ev.spec));
        } else if constexpr (std::is_same_v<T, TimerPaused> || std::is_same_v<T, TimerResumed> ||
                             std::is_same_v<T, TimerCancelled>) {
          o.emplace_back("timer_id", Value(ev.timer_id));
          o.emplace_back("at", instant_value(ev.at));
        } else if constexpr (std::is_same_v<T, RunDue>) {
          ids(ev.timer_id, ev.run_id);
          o.emplace_back("scheduled_at", instant_value(ev.scheduled_at));
        } else if constexpr (std::is_same_v<T, RunStarted>) {
          ids(ev.timer_id, ev.run_id);
          o.emplace_back("started_at", instant_value(ev.started_at));
          o.emplace_back("attempt", Value(ev.attempt));
        } else if constexpr (std::is_same_v<T, RunSucceeded>) {
          ids(ev.timer_id, ev.run_id);
          o.emplace_back("finished_at", instant_value(ev.finished_at));
          o.emplace_back("duration_ms", Value(ev.duration_ms));
        } else if constexpr (std::is_same_v<T, RunFailed>) {
          ids(ev.timer_id, ev.run_id);
          o.emplace_back("finished_at", instant_value(ev.finished_at));
          o.emplace_back("error", Value(ev.error));
          o.emplace_back("attempt", Value(ev.attempt));
        } else if constexpr (std::is_same_v<T, RunRetrying>) {
          ids(ev.timer_id, ev.run_id);
          o.emplace_back("attempt", Value(ev.attempt));
          o.emplace_back("next_retry_at", instant_value(ev.next_retry_at));
        } else if constexpr (std::is_same_v<T, RunDead>) {
          ids(ev.timer_id, ev.run_id);
          o.emplace_back("at", instant_value(ev.at));
        }
      },
      e);
  return Value(std::move(o));
}

// ---- Reading ----

// Key tables. In every tagged table the tag is entry 0, and each variant's
// fields appear in their declaration order, so walking a variant's mask from
// the low bit names its first missing field.
constexpr std::string_view kEntryKeys[] = {"v", "ts", "event"};
// Every key any event can carry, listed once each. A key's position is both its EventKey value and
// its bit in the kEventFields masks.
constexpr std::string_view kEventKeys[] = {
    "type",       "spec",        "timer_id",    "run_id", "at",      "scheduled_at",
    "started_at", "finished_at", "duration_ms", "error",  "attempt", "next_retry_at"};
// Positions in kEventKeys. The two must stay in step, because event()'s switch and kEventFields
// use these names.
enum EventKey {
  kEvType, kEvSpec, kEvTimerId, kEvRunId, kEvAt, kEvScheduledAt,
  kEvStartedAt, kEvFinishedAt, kEvDurationMs, kEvError, kEvAttempt, kEvNextRetryAt,
};
// Mask bit for key position i. Every key table here has fewer than 32 entries, so the bit fits in
// uint32_t.
constexpr uint32_t bit(int i) { return 1u << i; }
// Required fields per event, one mask per tag in kEventTags order, leaving out the tag bit that
// tagged() handles itself. Every field in a mask is required, and keys outside it are skipped, so
// a stray "spec" inside a RUN_DUE is ignored.
constexpr uint32_t kEventFields[] = {
    bit(kEvSpec),
    bit(kEvSpec),
    bit(kEvTimerId) | bit(kEvAt),
    bit(kEvTimerId) | bit(kEvAt),
    bit(kEvTimerId) | bit(kEvAt),
    bit(kEvTimerId) | bit(kEvRunId) | bit(kEvScheduledAt),
    bit(kEvTimerId) | bit(kEvRunId) | bit(kEvStartedAt) | bit(kEvAttempt),
    bit(kEvTimerId) | bit(kEvRunId) | bit(kEvFinishedAt) | bit(kEvDurationMs),
    bit(kEvTimerId) | bit(kEvRunId) | bit(kEvFinishedAt) | bit(kEvError) | bit(kEvAttempt),
    bit(kEvTimerId) | bit(kEvRunId) | bit(kEvAttempt) | bit(kEvNextRetryAt),
    bit(kEvTimerId) | bit(kEvRunId) | bit(kEvAt),
};
// Positions 0-4 are the definition's keys and 5-10 the policy's. timer_spec()'s switch uses these
// positions directly.
constexpr std::string_view kSpecKeys[] = {"id",       "schedule", "retry",   "timezone",
                                          "created_at", "overlap", "catchup", "jitter",
                                          "start_at", "end_at",   "timeout"};
// The definition's own keys; the policy keys after them are optional.
constexpr uint32_t kSpecRequired = (uint32_t{1} << 5) - 1;
// Indexed by Overlap's integer value, because read_variant's position is cast straight to Overlap.
// The assert ties the count to kAllow being the last enumerator.
constexpr std::string_view kOverlapNames[] = {"skip", "queue", "allow"};
static_assert(static_cast<int>(Overlap::kAllow) + 1 == std::size(kOverlapNames));
// "kind" sits at position 0. The other keys are shared between alternatives; for example,
// "seconds" serves both every and after.
constexpr std::string_view kScheduleKeys[] = {"kind", "expr", "seconds", "at", "registered_at"};
// One mask per kind in kScheduleKinds order: cron needs expr, every needs seconds, at needs at,
// and after needs seconds and registered_at.
constexpr uint32_t kScheduleFields[] = {bit(1), bit(2), bit(3), bit(2) | bit(4)};
constexpr std::string_view kRetryKeys[] = {"max_attempts", "backoff"};
// Decoder::backoff stores each value at its key's position here, so these positions index its
// local array.
constexpr std::string_view kBackoffKeys[] = {"kind", "seconds", "base_seconds", "step_seconds",
                                             "max_seconds"};
// fixed needs seconds; exponential needs base_seconds and max_seconds; linear needs base_seconds,
// step_seconds and max_seconds.
constexpr uint32_t kBackoffFields[] = {bit(1), bit(2) | bit(4), bit(2) | bit(3) | bit(4)};
// Positions match snapshot()'s switch. The required mask covers the first 11 keys (v through
// pending_retries), leaving history_id and history_bytes optional.
constexpr std::string_view kSnapshotKeys[] = {
    "v",     "format_version", "engine_version", "created_at", "last_aof_offset", "specs",
    "states", "last_runs",     "next_runs",      "retries_7d", "pending_retries",
    "history_id", "history_bytes"};
// The keys every snapshot has; the rest are optional.
constexpr uint32_t kSnapshotRequired = (uint32_t{1} << 11) - 1;
// last_run() requires positions 0, 1 and 3. duration_ms (2) may be absent or null.
constexpr std::string_view kLastRunKeys[] = {"run_id", "finished_at", "duration_ms", "status"};
constexpr std::string_view kPendingKeys[] = {"run_id", "next_retry_at", "attempt"};

// A mask with the low N bits set; for example, the 13 snapshot keys give 0x1FFF. The shift is done
// in 64 bits, so even N = 32 yields a full 32-bit mask.
template <size_t N>
constexpr uint32_t all_fields(const std::string_view (&)[N]) {
  return static_cast<uint32_t>((uint64_t{1} << N) - 1);
}

// Linear search comparing exact bytes; returns -1 when the key matches none of the names.
template <size_t N>
int index_of(std::string_view key, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i].size() == key.size() && std::memcmp(names[i].data(), key.data(), key.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Builds the tail of an unknown-variant message; kScheduleKinds gives "one of `cron`, `every`,
// `at`, `after`".
template <size_t N>
std::string one_of(const std::string_view (&names)[N]) {
  std::string s = "one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

// Wraps a name in backquotes, as every error message here quotes keys and variants.
std::string backquoted(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

// Decodes records straight from the text. Every reading function leaves
// the first error in the reader and returns false.
class Decoder {
 public:
  // The Reader is built over this view and hands out views into it (keys, tag names), so the text
  // must stay alive while the Decoder reads.
  explicit Decoder(std::string_view text) : r_(text) {}

  Reader& reader() { return r_; }

  // ---- Scalars ----

  // "invalid type: <what was found>, expected <expected>", at the value
  // that starts at the read position.
  bool type_error(const char* expected) {
    // On a negative peek it returns false and keeps the reader's own error. Otherwise the
    // offending value is consumed only to describe it, and the error is placed at its start.
    // Reading a u32 from "5" reports: invalid type: string "5", expected u32.
    const int c = r_.peek_value();
    if (c < 0) return false;
    const size_t at = r_.offset();
    std::string found;
    if (c == '"') {
      std::string_view s;
      if (!r_.read_string_view(&s)) return false;
      found = "string ";
      json::write_string(s, &found);
    } else if (c == '{') {
      found = "map";
    } else if (c == '[') {
      found = "sequence";
    } else if (c == 't' || c == 'f' || c == 'n') {
      Value v;
      if (!r_.read_literal(&v)) return false;
      // A literal is null, true or false, and each is named in the message.
      found = v.is_null() ? "null" : v.as_bool() ? "boolean `true`" : "boolean `false`";
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!r_.read_number(&n)) return false;
      found = describe_number(n, at);
    } else {
      // A character that starts no JSON value gets the plain "expected value" error instead of a
      // type error.
      return r_.fail_at(at, "expected value");
    }
    return r_.fail_at(at, "invalid type: " + found + ", expected " + expected);
  }

  // Slices the reader's text from `at` to the current offset. It must therefore be called right
  // after the number starting at `at` has been read, as its callers do.
  std::string describe_number(const Number& n, size_t at) {
    std::string s;
    if (n.kind == Number::Kind::kDouble && !n.integer_text) {
      s = "floating point `";
      json::write_double(n.d, &s);
    } else {
      // An integer, possibly too big for 64 bits: show it as written.
      s = "integer `";
      // Quoting the text as written keeps huge integers exact, where converting them would round.
      s.append(r_.text().substr(at, r_.offset() - at));
    }
    s += '`';
    return s;
  }

  // Three outcomes. A kUint within max is stored. A kDouble not flagged integer_text is the wrong
  // type. Any other number (negative, above max, or an integer too big for 64 bits) is the wrong
  // value: 300 read as u8 reports invalid value: integer `300`, expected u8. A value not starting
  // with '-' or a digit never gets this far.
  bool read_uint(uint64_t max, const char* type_name, uint64_t* out) {
    const int c = r_.peek_value();
    if (c < 0) return false;
    if (c != '-' && (c < '0' || c > '9')) return type_error(type_name);
    const size_t at = r_.offset();
    Number n;
    if (!r_.read_number(&n)) return false;
    if (n.kind == Number::Kind::kUint && n.u <= max) {
      *out = n.u;
      return true;
    }
    if (n.kind == Number::Kind::kDouble && !n.integer_text) {
      return r_.fail_at(at, "invalid type: " + describe_number(n, at) + ", expected " + type_name);
    }
    return r_.fail_at(at, "invalid value: " + describe_number(n, at) + ", expected " + type_name);
  }
  // The narrowing casts in these helpers are exact, because read_uint has already checked the
  // value against the type's maximum.
  bool read_u8(uint8_t* out) {
    uint64_t v;
    if (!read_uint(UINT8_MAX, "u8", &v)) return false;
    *out = static_cast<uint8_t>(v);
    return true;
  }
  bool read_u32(uint32_t* out) {
    uint64_t v;
    if (!read_uint(UINT32_MAX, "u32", &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  bool read_u64(uint64_t* out) { return read_uint(UINT64_MAX, "u64", out); }

  // Only a JSON string is accepted. A number or null gives a type error rather than being
  // converted.
  bool read_string(std::string* out) {
    const int c = r_.peek_value();
    if (c < 0) return false;
    if (c != '"') return type_error("a string");
    return r_.read_string(out);
  }

  // The value must be a string that Instant::parse_rfc3339 accepts. A parse failure reports the
  // parser's message at the string's opening quote.
  bool read_instant(Instant* out) {
    const int c = r_.peek_value();
    if (c < 0) return false;
    if (c != '"') return type_error("an RFC 3339 date-time string");
    const size_t at = r_.offset();
    std::string_view s;
    if (!r_.read_string_view(&s)) return false;
    auto t = Instant::parse_rfc3339(s);
    if (!t.ok()) return r_.fail_at(at, t.error());
    *out = *t;
    return true;
  }

  // A tag value: one of `names`; sets *index.
  template <size_t N>
  bool read_variant(const std::string_view (&names)[N], int* index) {
    // Matching is exact. "daily" against kScheduleKinds fails with: unknown variant `daily`,
    // expected one of `cron`, `every`, `at`, `after`.
    const int c = r_.peek_value();
    if (c < 0) return false;
    if (c != '"') return type_error("a variant name");
    const size_t at = r_.offset();
    std::string_view s;
    if (!r_.read_string_view(&s)) return false;
    const int i = index_of(s, names);
    if (i < 0) {
      return r_.fail_at(at, "unknown variant " + backquoted(s) + ", expected " + one_of(names));
    }
    *index = i;
    return true;
  }

  // ---- Objects ----

  // Reads members until '}', starting with the first member when `first`.
  // Calls field(i) with the reader at the value of known key i (one in
  // `allowed`); skips other keys. Records each key in *seen and the offset
  // of the closing brace in *close_at.
  template <size_t N, typename F>
  bool members(bool first, const std::string_view (&names)[N], uint32_t allowed, uint32_t* seen,
               size_t* close_at, F&& field) {
    // A key missing from `names`, or present but outside `allowed`, is skipped along with its
    // value, so extra keys and another variant's keys never fail a read. A known key seen twice
    // fails at that key, before field() runs again.
    std::string_view key;
    bool done = false;
    for (;; first = false) {
      if (!r_.next_member(first, &key, &done)) return false;
      if (done) {
        *close_at = r_.offset() - 1;
        return true;
      }
      const int i = index_of(key, names);
      if (i < 0 || !(allowed & bit(i))) {
        if (!r_.skip_value()) return false;
        continue;
      }
      if (*seen & bit(i)) {
        return r_.fail_at(r_.key_offset(), "duplicate field " + backquoted(names[i]));
      }
      *seen |= bit(i);
      if (!field(i)) return false;
    }
  }

  // "missing field" for the first field of `required` not in `seen`.
  template <size_t N>
  bool check_missing(const std::string_view (&names)[N], uint32_t required, uint32_t seen,
                     size_t close_at) {
    // __builtin_ctz picks the lowest missing bit, which is the first missing key in table order;
    // it is only reached when `missing` is nonzero. For kEntryKeys, required 0b111 with seen 0b101
    // leaves 0b010, so the error names `ts`.
    const uint32_t missing = required & ~seen;
    if (missing == 0) return true;
    const int i = __builtin_ctz(missing);
    return r_.fail_at(close_at, "missing field " + backquoted(names[i]));
  }

  // An object with the fields `names`, all required.
  template <size_t N, typename F>
  bool record(const char* expected, const std::string_view (&names)[N], F&& field) {
    // Every key in `names` is required here.
    return record(expected, names, all_fields(names), field);
  }
  // The same with only the fields in `required` required.
  template <size_t N, typename F>
  bool record(const char* expected, const std::string_view (&names)[N], uint32_t required,
              F&& field) {
    // Every key in `names` is accepted. `required` only decides which absences fail, and that is
    // checked after the closing brace so the error points there.
    const int c = r_.peek_value();
    if (c < 0) return false;
    if (c != '{') return type_error(expected);
    if (!r_.enter_object()) return false;
    uint32_t seen = 0;
    size_t close_at = 0;
    if (!members(true, names, all_fields(names), &seen, &close_at, field)) return false;
    return check_missing(names, required, seen, close_at);
  }

  // An object tagged by names[0] whose value is one of `variants`; the tag
  // may stand anywhere in the object. Sets *variant, then calls field(i)
  // for the variant's fields (fields[*variant]).
  template <size_t N, size_t V, typename F>
  bool tagged(const char* expected, const std::string_view (&names)[N],
              const std::string_view (&variants)[V], const uint32_t* fields, int* variant,
              F&& field) {
    const int c = r_.peek_value();
    if (c < 0) return false;
    if (c != '{') return type_error(expected);
    if (!r_.enter_object()) return false;
    // Marks the position just inside '{' and the nesting depth, so the look-ahead can rewind to
    // here.
    const size_t body = r_.offset();
    const int depth = r_.depth();
    std::string_view key;
    bool done = false;
    if (!r_.next_member(true, &key, &done)) return false;
    // An empty object lacks even the tag; the error points at its '}'.
    if (done) return r_.fail_at(r_.offset() - 1, "missing field " + backquoted(names[0]));
    uint32_t seen = 0;
    bool first = false;
    // One pass: with the tag first, member reading continues after it (first stays false) with bit
    // 0 already seen. A second tag then fails as a duplicate field.
    if (key == names[0]) {
      // The writer puts the tag first.
      if (!read_variant(variants, variant)) return false;
      seen = bit(0);
    } else {
      // Look ahead for the tag, then read the members again.
      bool found = false;
      // Scans the whole object once, decoding only the tag, so the variant is known before any
      // field is read. For {"seconds":5,"kind":"every"} this finds every, rewinds, and the second
      // pass reads seconds.
      for (;;) {
        if (key == names[0]) {
          if (found) return r_.fail_at(r_.key_offset(), "duplicate field " + backquoted(names[0]));
          if (!read_variant(variants, variant)) return false;
          found = true;
        } else if (!r_.skip_value()) {
          return false;
        }
        if (!r_.next_member(false, &key, &done)) return false;
        if (done) break;
      }
      if (!found) return r_.fail_at(r_.offset() - 1, "missing field " + backquoted(names[0]));
      // Back to just after '{'. The second pass must start as if no member had been read, hence
      // first = true.
      r_.rewind(body, depth);
      first = true;
    }
    size_t close_at = 0;
    // Allowed keys are the variant's fields plus the tag. The tag (i == 0) is skipped here because
    // the variant was already read, but it is still marked seen.
    const uint32_t allowed = fields[*variant] | bit(0);
    if (!members(first, names, allowed, &seen, &close_at, [&](int i) {
          return i == 0 ? r_.skip_value() : field(i);
        })) {
      return false;
    }
    // All of the variant's fields are required. The tag bit is left out of this check because it
    // is known to be present.
    return check_missing(names, fields[*variant], seen, close_at);
  }

  // An object of timer id -> value; read_one(id, value_slot) reads a value.
  template <typename Map, typename F>
  bool map(Map* out, F&& read_one) {
    // Keys become owned strings. A repeated key fails at that key. A value is decoded in place
    // into its new entry, so a failure leaves that entry partly filled while the whole decode
    // fails.
    const int c = r_.peek_value();
    if (c < 0) return false;
    if (c != '{') return type_error("a map");
    if (!r_.enter_object()) return false;
    std::string_view key;
    bool done = false;
    for (bool first = true;; first = false) {
      if (!r_.next_member(first, &key, &done)) return false;
      if (done) return true;
      auto [it, inserted] = out->try_emplace(std::string(key));
      if (!inserted) return r_.fail_at(r_.key_offset(), "duplicate key " + backquoted(key));
      if (!read_one(&it->second)) return false;
    }
  }

  // ---- Records ----

  bool schedule(Schedule* out) {
    // Fields go into locals because the alternative is only built once all members are read. A key
    // the kind does not allow never reaches the lambda, and the tag (0) is skipped by tagged().
    int variant = 0;
    std::string expr;
    uint64_t seconds = 0;
    Instant at, registered_at;
    if (!tagged("internally tagged enum Schedule", kScheduleKeys, kScheduleKinds,
                kScheduleFields, &variant, [&](int i) {
                  switch (i) {
                    case 1: return read_string(&expr);
                    case 2: return read_u64(&seconds);
                    case 3: return read_instant(&at);
                    default: return read_instant(&registered_at);
                  }
                })) {
      return false;
    }
    switch (variant) {
      case 0: *out = CronSchedule{std::move(expr)}; break;
      case 1: *out = EverySchedule{seconds}; break;
      case 2: *out = AtSchedule{at}; break;
      default: *out = AfterSchedule{seconds, registered_at}; break;
    }
    return true;
  }

  bool backoff(BackoffStrategy* out) {
    int variant = 0;
    // Indexed by key position in kBackoffKeys. Slots the chosen strategy does not use stay 0 and
    // are ignored below.
    uint64_t v[5] = {};
    if (!tagged("internally tagged enum BackoffStrategy", kBackoffKeys, kBackoffKinds,
                kBackoffFields, &variant, [&](int i) { return read_u64(&v[i]); })) {
      return false;
    }
    switch (variant) {
      case 0: *out = FixedBackoff{v[1]}; break;
      case 1: *out = ExponentialBackoff{v[2], v[4]}; break;
      default: *out = LinearBackoff{v[2], v[3], v[4]}; break;
    }
    return true;
  }

  // Both keys are required. max_attempts must fit in u32, and backoff is a tagged object.
  bool retry_policy(RetryPolicy* out) {
    return record("struct RetryPolicy", kRetryKeys, [&](int i) {
      return i == 0 ? read_u32(&out->max_attempts) : backoff(&out->backoff);
    });
  }

  // A present key must hold a number. null is a type error here, so an unset policy value can only
  // be expressed by leaving the key out.
  bool optional_u64(std::optional<uint64_t>* out) {
    uint64_t v = 0;
    if (!read_u64(&v)) return false;
    *out = v;
    return true;
  }
  bool optional_instant(std::optional<Instant>* out) {
    Instant t;
    if (!read_instant(&t)) return false;
    *out = t;
    return true;
  }

  // Writes straight into *out, so policy keys absent from the text leave those fields as *out
  // already held them. Case 5 casts the overlap name's position to Overlap.
  bool timer_spec(TimerSpec* out) {
    SchedulePolicy& p = out->policy;
    return record("struct TimerSpec", kSpecKeys, kSpecRequired, [&](int i) {
      switch (i) {
        case 0: return read_string(&out->id);
        case 1: return schedule(&out->schedule);
        case 2: return retry_policy(&out->retry);
        case 3: return read_string(&out->timezone);
        case 4: return read_instant(&out->created_at);
        case 5: {
          int v = 0;
          if (!read_variant(kOverlapNames, &v)) return false;
          p.overlap = static_cast<Overlap>(v);
          return true;
        }
        case 6: return optional_u64(&p.catchup_seconds);
        case 7: return optional_u64(&p.jitter_seconds);
        case 8: return optional_instant(&p.start_at);
        case 9: return optional_instant(&p.end_at);
        default: return optional_u64(&p.timeout_seconds);
      }
    });
  }

  // Every variant's instant goes into the same `at` local, since each mask allows exactly one
  // instant key. For example, RUN_RETRYING fills attempt, and fills at from next_retry_at.
  bool event(Event* out) {
    int variant = 0;
    TimerSpec spec;
    std::string timer_id, run_id, error;
    Instant at;  // the one instant each variant carries
    uint64_t duration_ms = 0;
    uint32_t attempt = 0;
    if (!tagged("internally tagged enum Event", kEventKeys, kEventTags, kEventFields, &variant,
                [&](int i) {
                  switch (i) {
                    case kEvSpec: return timer_spec(&spec);
                    case kEvTimerId: return read_string(&timer_id);
                    case kEvRunId: return read_string(&run_id);
                    case kEvDurationMs: return read_u64(&duration_ms);
                    case kEvError: return read_string(&error);
                    case kEvAttempt: return read_u32(&attempt);
                    default: return read_instant(&at);
                  }
                })) {
      return false;
    }
    // Cases follow kEventTags order; the default is RUN_DEAD, position 10.
    switch (variant) {
      case 0: *out = TimerCreated{std::move(spec)}; break;
      case 1: *out = TimerUpdated{std::move(spec)}; break;
      case 2: *out = TimerPaused{std::move(timer_id), at}; break;
      case 3: *out = TimerResumed{std::move(timer_id), at}; break;
      case 4: *out = TimerCancelled{std::move(timer_id), at}; break;
      case 5: *out = RunDue{std::move(timer_id), std::move(run_id), at}; break;
      case 6: *out = RunStarted{std::move(timer_id), std::move(run_id), at, attempt}; break;
      case 7:
        *out = RunSucceeded{std::move(timer_id), std::move(run_id), at, duration_ms};
        break;
      case 8:
        *out = RunFailed{std::move(timer_id), std::move(run_id), at, std::move(error), attempt};
        break;
      case 9: *out = RunRetrying{std::move(timer_id), std::move(run_id), attempt, at}; break;
      default: *out = RunDead{std::move(timer_id), std::move(run_id), at}; break;
    }
    return true;
  }

  // All three keys are required, in any order. v must fit in u8.
  bool log_entry(LogEntry* out) {
    return record("struct LogEntry", kEntryKeys, [&](int i) {
      switch (i) {
        case 0: return read_u8(&out->v);
        case 1: return read_instant(&out->ts);
        default: return event(&out->event);
      }
    });
  }

  // The name's position in kStateNames becomes the enum value.
  bool timer_state(TimerState* out) {
    int i = 0;
    if (!read_variant(kStateNames, &i)) return false;
    *out = static_cast<TimerState>(i);
    return true;
  }

  // Written out by hand rather than through record(), because duration_ms also accepts null: null
  // resets it and a number sets it.
  bool last_run(LastRunInfo* out) {
    const uint32_t required = bit(0) | bit(1) | bit(3);  // "duration_ms" may be left out
    const int c = r_.peek_value();
    if (c < 0) return false;
    if (c != '{') return type_error("struct LastRunInfoSnapshot");
    if (!r_.enter_object()) return false;
    uint32_t seen = 0;
    size_t close_at = 0;
    if (!members(true, kLastRunKeys, all_fields(kLastRunKeys), &seen, &close_at, [&](int i) {
          switch (i) {
            case 0: return read_string(&out->run_id);
            case 1: return read_instant(&out->finished_at);
            case 2: {
              // An 'n' takes the null path, and read_literal still rejects anything that is not
              // exactly null. Any other value goes through read_u64 and its errors.
              if (r_.peek_value() == 'n') {
                Value null;
                out->duration_ms.reset();
                return r_.read_literal(&null);
              }
              uint64_t d;
              if (!read_u64(&d)) return false;
              out->duration_ms = d;
              return true;
            }
            default: return read_string(&out->status);
          }
        })) {
      return false;
    }
    return check_missing(kLastRunKeys, required, seen, close_at);
  }

  // All three keys are required. attempt must fit in u32.
  bool pending_retry(PendingRetry* out) {
    return record("struct PendingRetrySnapshot", kPendingKeys, [&](int i) {
      switch (i) {
        case 0: return read_string(&out->run_id);
        case 1: return read_instant(&out->next_retry_at);
        default: return read_u32(&out->attempt);
      }
    });
  }

  // Keys v through pending_retries are required. Absent history_id and history_bytes keep whatever
  // *out held. Each map case reads an object from timer id to value and rejects repeated ids.
  bool snapshot(Snapshot* out) {
    EngineState& st = out->state;
    return record("struct Snapshot", kSnapshotKeys, kSnapshotRequired, [&](int i) {
      switch (i) {
        case 0: return read_u8(&out->v);
        case 1: return read_u8(&out->format_version);
        case 2: return read_string(&out->engine_version);
        case 3: return read_instant(&out->created_at);
        case 4: return read_u64(&out->last_aof_offset);
        case 5: return map(&st.specs, [&](TimerSpec* s) { return timer_spec(s); });
        case 6: return map(&st.states, [&](TimerState* s) { return timer_state(s); });
        case 7: return map(&st.last_runs, [&](LastRunInfo* l) { return last_run(l); });
        case 8: return map(&st.next_runs, [&](Instant* t) { return read_instant(t); });
        case 9: return map(&st.retries_7d, [&](uint32_t* n) { return read_u32(n); });
        case 10: return map(&st.pending_retries, [&](PendingRetry* p) { return pending_retry(p); });
        case 11: return read_string(&out->history_id);
        default: return read_u64(&out->history_bytes);
      }
    });
  }

 private:
  Reader r_;
};

// The error to report for a failed decode. A text that is not well-formed
// JSON reports the reader's first error, so a text cut short is always an
// end-of-input error, even when a record error comes earlier in it.
json::ParseError decode_error(Decoder& d, std::string_view text) {
  // An end-of-input error from the decoder is already the answer.
  json::ParseError e = d.reader().error();
  if (e.is_eof()) return e;
  // A fresh reader checks the whole text. A syntax error found there wins even when it lies after
  // the record error; a well-formed text keeps the decoder's error.
  Reader check(text);
  if (!check.skip_value() || !check.finish()) return check.error();
  return e;
}

}  // namespace

// Keys come in kEntryKeys order as one JSON object. No line feed is written here.
void encode_log_line(const LogEntry& entry, std::string* out) {
  out->append("{\"v\":");
  json::write_uint(entry.v, out);
  out->append(",\"ts\":");
  put_instant(entry.ts, out);
  out->append(",\"event\":");
  put_event(entry.event, out);
  out->push_back('}');
}

// The initial reservation only saves regrowth for typical lines; longer ones still grow the string
// as needed.
std::string encode_log_line(const LogEntry& entry) {
  std::string out;
  out.reserve(256);
  encode_log_line(entry, &out);
  return out;
}

// The line must hold exactly one entry. After it, the reader's finish() must succeed, and any
// failure is chosen by decode_error.
Result<LogEntry, json::ParseError> parse_log_line(std::string_view line) {
  Decoder d(line);
  LogEntry entry;
  if (!d.log_entry(&entry) || !d.reader().finish()) return decode_error(d, line);
  return entry;
}

// Shares spec_value with snapshots, so the two produce identical spec objects.
json::Value timer_spec_to_json(const TimerSpec& spec) { return spec_value(spec); }

// Same shape as the text encode_log_line writes, as a generic value. v is widened to uint64_t.
json::Value log_entry_to_json(const LogEntry& entry) {
  Object o;
  o.emplace_back("v", Value(static_cast<uint64_t>(entry.v)));
  o.emplace_back("ts", instant_value(entry.ts));
  o.emplace_back("event", event_value(entry.event));
  return Value(std::move(o));
}

// Copies the whole state, then drops its bindings, so bindings never enter a snapshot. created_at
// is taken now, and last_aof_offset is stored as given.
Snapshot build_snapshot(const EngineState& state, uint64_t last_aof_offset) {
  Snapshot s;
  s.created_at = Instant::now();
  s.last_aof_offset = last_aof_offset;
  s.state = state;
  s.state.bindings.clear();
  return s;
}

// g++ 12 at -O3 reports a false -Warray-bounds inside vector growth for
// the emplace_back calls below (the vector is reserved; nothing is out of
// bounds), so the check is off for this function only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
// Builds the tree in kSnapshotKeys order, with each map in its container's iteration order, then
// pretty-prints it. A last run without a duration writes null, which last_run() reads back as
// absent.
std::string encode_snapshot(const Snapshot& snapshot) {
  const EngineState& st = snapshot.state;
  Object specs, states, last_runs, next_runs, retries, pending;
  for (const auto& [id, spec] : st.specs) specs.emplace_back(id, spec_value(spec));
  for (const auto& [id, state] : st.states) {
    // The state is written by name, at its enum value's position in kStateNames.
    states.emplace_back(id, Value(kStateNames[static_cast<int>(state)]));
  }
  for (const auto& [id, run] : st.last_runs) {
    Object o;
    o.emplace_back("run_id", Value(run.run_id));
    o.emplace_back("finished_at", instant_value(run.finished_at));
    o.emplace_back("duration_ms", run.duration_ms ? Value(*run.duration_ms) : Value());
    o.emplace_back("status", Value(run.status));
    last_runs.emplace_back(id, Value(std::move(o)));
  }
  for (const auto& [id, t] : st.next_runs) next_runs.emplace_back(id, instant_value(t));
  for (const auto& [id, n] : st.retries_7d) retries.emplace_back(id, Value(n));
  for (const auto& [id, p] : st.pending_retries) {
    Object o;
    o.emplace_back("run_id", Value(p.run_id));
    o.emplace_back("next_retry_at", instant_value(p.next_retry_at));
    o.emplace_back("attempt", Value(p.attempt));
    pending.emplace_back(id, Value(std::move(o)));
  }
  Object root;
  root.reserve(13);  // every key below, so the vector grows once
  root.emplace_back("v", Value(static_cast<uint64_t>(snapshot.v)));
  root.emplace_back("format_version", Value(static_cast<uint64_t>(snapshot.format_version)));
  root.emplace_back("engine_version", Value(snapshot.engine_version));
  root.emplace_back("created_at", instant_value(snapshot.created_at));
  root.emplace_back("last_aof_offset", Value(snapshot.last_aof_offset));
  root.emplace_back("specs", Value(std::move(specs)));
  root.emplace_back("states", Value(std::move(states)));
  root.emplace_back("last_runs", Value(std::move(last_runs)));
  root.emplace_back("next_runs", Value(std::move(next_runs)));
  root.emplace_back("retries_7d", Value(std::move(retries)));
  root.emplace_back("pending_retries", Value(std::move(pending)));
  // The history pair is written only when either half is set. The reader accepts its absence
  // because neither key is in kSnapshotRequired.
  if (!snapshot.history_id.empty() || snapshot.history_bytes != 0) {
    root.emplace_back("history_id", Value(snapshot.history_id));
    root.emplace_back("history_bytes", Value(snapshot.history_bytes));
  }
  return json::to_pretty(Value(std::move(root)));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The text must hold exactly one snapshot object, which finish() checks. engine_version is cleared
// first; it is a required key, so a successful decode always sets it from the text.
Result<Snapshot, json::ParseError> decode_snapshot(std::string_view text) {
  Decoder d(text);
  Snapshot s;
  s.engine_version.clear();
  if (!d.snapshot(&s) || !d.reader().finish()) return decode_error(d, text);
  return s;
}

}  // namespace quor
