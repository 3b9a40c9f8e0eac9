#include "core/ipc/protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "core/engine/engine.h"
#include "core/ipc/endpoint.h"
#include "core/json/json.h"
#include "core/schedule/timezone.h"
#include "core/model.h"
#include "core/schedule/next_fire.h"
#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "core/storage/record.h"
#include "core/storage/store.h"
#include "core/text.h"

namespace quor {

namespace {

using json::Value;

// ---- Request parsing ----

using ParseResult = Result<IpcRequest, std::string>;

// The members of a request object, with duplicates refused.
Result<const json::Object*, std::string> request_members(const Value& v) {
  if (!v.is_object()) return std::string("request is not an object");
  const json::Object& members = v.as_object();
  // Sorted names: a duplicate sits next to its twin. O(n log n) whatever
  // the peer sends, unlike comparing every pair.
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const auto& m : members) names.emplace_back(m.first);
  std::sort(names.begin(), names.end());
  const auto dup = std::adjacent_find(names.begin(), names.end());
  if (dup != names.end()) return "duplicate key \"" + std::string(*dup) + "\"";
  return &members;
}

// Copies the string under `key` to *out; the error text when it is
// missing or not a string.
std::optional<std::string> take_string(const Value& req, std::string_view key, std::string* out) {
  const Value* v = req.find(key);
  if (v == nullptr) return "missing key \"" + std::string(key) + "\"";
  if (!v->is_string()) return "key \"" + std::string(key) + "\" is not a string";
  *out = v->as_string();
  return std::nullopt;
}

ParseResult parse_request_value(const Value& req) {
  auto members = request_members(req);
  if (!members.ok()) return members.error();
  const Value* cmd_value = req.find("cmd");
  if (cmd_value == nullptr) return std::string("missing key \"cmd\"");
  if (!cmd_value->is_string()) return std::string("key \"cmd\" is not a string");
  const std::string& cmd = cmd_value->as_string();

  if (cmd == "auth") {
    std::string token;
    if (auto err = take_string(req, "token", &token)) return *err;
    const Value* inner = req.find("inner");
    if (inner == nullptr) return std::string("missing key \"inner\"");
    ParseResult parsed = parse_request_value(*inner);
    if (!parsed.ok()) return "inner: " + parsed.error();
    auto inner_request = std::make_unique<IpcRequest>(std::move(parsed).value());
    return IpcRequest{IpcAuth{std::move(token), std::move(inner_request)}};
  }
  if (cmd == "status") {
    std::string name;
    if (auto err = take_string(req, "name", &name)) return *err;
    return IpcRequest{IpcStatus{std::move(name)}};
  }
  if (cmd == "history") {
    std::string name;
    if (auto err = take_string(req, "name", &name)) return *err;
    std::optional<uint64_t> limit;
    if (const Value* l = req.find("limit"); l != nullptr && !l->is_null()) {
      if (!l->is_uint()) return std::string("key \"limit\" is not a non-negative integer");
      limit = l->as_uint();
    }
    return IpcRequest{IpcHistory{std::move(name), limit}};
  }
  if (cmd == "pause" || cmd == "resume" || cmd == "cancel" || cmd == "trigger" ||
      cmd == "describe" || cmd == "next") {
    std::string name;
    if (auto err = take_string(req, "name", &name)) return *err;
    if (cmd == "pause") return IpcRequest{IpcPause{std::move(name)}};
    if (cmd == "resume") return IpcRequest{IpcResume{std::move(name)}};
    if (cmd == "cancel") return IpcRequest{IpcCancel{std::move(name)}};
    if (cmd == "trigger") return IpcRequest{IpcTrigger{std::move(name)}};
    if (cmd == "describe") return IpcRequest{IpcDescribe{std::move(name)}};
    // Any number is taken, so that a count out of range gets a reply that
    // says so; anything else is a mistyped key.
    std::optional<int64_t> count;
    if (const Value* n = req.find("count"); n != nullptr && !n->is_null()) {
      if (!n->is_number()) return std::string("key \"count\" is not a number");
      count = 0;
      if (n->is_uint() && n->as_uint() <= 1000) count = static_cast<int64_t>(n->as_uint());
    }
    return IpcRequest{IpcNext{std::move(name), count}};
  }
  if (cmd == "list") return IpcRequest{IpcList{}};
  if (cmd == "shutdown") return IpcRequest{IpcShutdown{}};
  if (cmd == "compact") return IpcRequest{IpcCompact{}};
  if (cmd == "doctor") return IpcRequest{IpcDoctor{}};
  if (cmd == "runtime_status") return IpcRequest{IpcRuntimeStatus{}};
  if (cmd == "metrics") return IpcRequest{IpcMetrics{}};
  return "unknown command \"" + cmd + "\"";
}

// ---- Replies ----

std::string ok_reply(const Value& data) {
  std::string out = "{\"status\":\"ok\",\"data\":";
  out += json::to_sorted(data);
  out += "}\n";
  return out;
}

std::string error_reply(std::string_view message) {
  std::string out = "{\"status\":\"error\",\"message\":";
  json::write_string(lossy_utf8(message), &out);
  out += "}\n";
  return out;
}

Value optional_instant(const std::optional<Instant>& t) {
  return t ? Value(t->to_rfc3339_z()) : Value();
}

// Why a timer without a next run will not fire, and whether it is a
// one-off that has run (done); see no_fire_reason.
struct FireOutlook {
  std::optional<std::string> cannot_fire;
  bool done = false;
};

FireOutlook fire_outlook(const Engine& engine, const TimerStatus& s) {
  FireOutlook out;
  if (s.next_run_at || s.state == TimerState::kRunning || s.state == TimerState::kRetrying) {
    return out;
  }
  auto spec = engine.describe(s.id);
  if (!spec.ok()) return out;
  const bool has_run = s.last_run_at.has_value();
  out.cannot_fire = no_fire_reason(spec.value(), has_run, Instant::now());
  // A recurring timer past its end_at is done as a one-off is.
  out.done = !out.cannot_fire && has_run && s.state == TimerState::kScheduled &&
             (!is_recurring(spec->schedule) || spec->policy.end_at.has_value());
  return out;
}

// The status object. Besides the status record's keys: "next_is_retry"
// (next_run_at is a pending retry), "cannot_fire" (why a timer with no
// next run will not fire, or null) and "done" (a one-off that has run).
Value status_to_json(const Engine& engine, const TimerStatus& s) {
  const FireOutlook outlook = fire_outlook(engine, s);
  Value o{json::Object{}};
  o.set("cannot_fire", outlook.cannot_fire ? Value(*outlook.cannot_fire) : Value());
  o.set("done", Value(outlook.done));
  o.set("next_is_retry", Value(s.next_is_retry));
  o.set("fn_name", s.fn_name ? Value(*s.fn_name) : Value());
  o.set("id", Value(s.id));
  o.set("last_duration_ms", s.last_duration_ms ? Value(*s.last_duration_ms) : Value());
  o.set("last_run_at", optional_instant(s.last_run_at));
  o.set("last_status", s.last_status ? Value(*s.last_status) : Value());
  o.set("next_run_at", optional_instant(s.next_run_at));
  o.set("retries_last_7d", Value(s.retries_last_7d));
  o.set("state", Value(timer_state_name(s.state)));
  return o;
}

Result<Value> history(const Engine& engine, const IpcHistory& req) {
  auto entries = engine.history(req.name, req.limit);
  if (!entries.ok()) return std::move(entries).error();
  json::Array out;
  out.reserve(entries->size());
  for (const LogEntry& e : *entries) out.push_back(log_entry_to_json(e));
  return Value(std::move(out));
}

// Outcome of running the inner command: a data value, an error message, or
// the instruction to close without a reply.
struct CommandOutcome {
  enum Kind { kData, kError, kNoReply } kind = kData;
  Value data;
  std::string message;
};

CommandOutcome from_result(Result<Value> r) {
  if (r.ok()) return {CommandOutcome::kData, std::move(r).value(), {}};
  return {CommandOutcome::kError, Value(), r.error().message()};
}

CommandOutcome from_status(const Engine& engine, Result<TimerStatus> r) {
  if (!r.ok()) return {CommandOutcome::kError, Value(), r.error().message()};
  return {CommandOutcome::kData, status_to_json(engine, r.value()), {}};
}

// "next": the fire instants as RFC 3339 texts.
CommandOutcome next_fires(const Engine& engine, const IpcNext& r) {
  const int64_t n = r.count.value_or(kDefaultNextCount);
  auto fires = engine.next_fires(r.name, n >= 1 && n <= 1000 ? static_cast<uint32_t>(n) : 0);
  if (!fires.ok()) return {CommandOutcome::kError, Value(), fires.error().message()};
  json::Array out;
  out.reserve(fires->size());
  for (const Instant& t : fires.value()) out.push_back(Value(t.to_rfc3339_z()));
  return {CommandOutcome::kData, Value(std::move(out)), {}};
}

// "describe": the definition in its log form and the status object.
CommandOutcome describe(const Engine& engine, const IpcDescribe& r) {
  auto spec = engine.describe(r.name);
  if (!spec.ok()) return {CommandOutcome::kError, Value(), spec.error().message()};
  auto status = engine.status(r.name);
  if (!status) return {CommandOutcome::kError, Value(), EngineError::timer_not_found(r.name).message()};
  Value o{json::Object{}};
  o.set("spec", timer_spec_to_json(spec.value()));
  o.set("status", status_to_json(engine, *status));
  // Fires dropped while a run was in flight, since the engine started.
  o.set("skipped", Value(engine.skipped_fires(r.name)));
  return {CommandOutcome::kData, std::move(o), {}};
}

// Where zone data comes from: "system", "tzdata" (the Python package) or
// "none", and the directory read (keys in sorted order, after "timers").
void add_zoneinfo_source(Value& o) {
  const ZoneInfoSource& zi = zoneinfo_source();
  o.set("zoneinfo_dir", Value(is_valid_utf8(zi.dir) ? zi.dir : std::string("?")));
  o.set("zoneinfo_source", Value(std::string(zi.kind_name())));
}

// The storage figures of "doctor": sizes in bytes, the snapshot's time
// and age, the compaction threshold and the estimated seconds until the
// next compaction (null when automatic compaction is off or the log is
// not growing).
void set_storage_figures(const Engine& engine, Value& o) {
  const StorageReport r = engine.storage_report();
  o.set("log_bytes", Value(r.log_bytes));
  o.set("snapshot_bytes", Value(r.snapshot_bytes));
  o.set("snapshot_at", optional_instant(r.snapshot_at));
  Value age;
  if (r.snapshot_at) {
    const int64_t ms = r.snapshot_at->millis_until(Instant::now());
    age = Value(static_cast<uint64_t>(std::max<int64_t>(0, ms) / 1000));
  }
  o.set("snapshot_age_seconds", std::move(age));
  o.set("history_bytes", Value(r.history_bytes));
  o.set("compaction_automatic", Value(r.automatic));
  o.set("compaction_threshold_bytes", Value(r.threshold_bytes));
  o.set("compacting", Value(r.compacting));
  Value next;
  if (r.next_in_seconds) next = Value(static_cast<uint64_t>(std::ceil(*r.next_in_seconds)));
  o.set("next_compaction_in_seconds", std::move(next));
}

// "doctor" and "runtime_status": the paths as text, the timer count and
// the zone data's source; "doctor" adds the storage figures.
CommandOutcome doctor(const Engine& engine, bool storage) {
  const std::string sock = socket_path(engine.data_dir());
  for (const std::string* p : {&engine.data_dir(), &engine.lock_path(), &sock}) {
    if (!is_valid_utf8(*p)) {
      return {CommandOutcome::kError, Value(), "path contains invalid UTF-8 characters"};
    }
  }
  Value o{json::Object{}};
  o.set("data_dir", Value(engine.data_dir()));
  o.set("lock_path", Value(engine.lock_path()));
  o.set("socket_path", Value(sock));
  o.set("timers", Value(static_cast<uint64_t>(engine.list().size())));
  add_zoneinfo_source(o);
  if (storage) set_storage_figures(engine, o);
  return {CommandOutcome::kData, std::move(o), {}};
}

// The stop a "shutdown" request asks for: the same stop as the owner's
// shutdown. Runs in flight finish (however long they take), then the
// discovery files go, so the endpoint's listeners end and tools see no
// engine; the owner finishes the rest when it next looks.
void stop_on_request(std::shared_ptr<Engine> engine) {
  engine->note_stop_requested();
  while (!engine->shutdown(kShutdownRequestTimeout).ok()) {
  }
  ::unlink(port_path(engine->data_dir()).c_str());
  ::unlink(socket_path(engine->data_dir()).c_str());
  engine->note_stopped_on_request();
}

CommandOutcome run_command(const IpcRequest& req, const std::shared_ptr<Engine>& engine) {
  struct Visitor {
    const std::shared_ptr<Engine>& engine;

    CommandOutcome operator()(const IpcAuth&) const {
      return from_result(EngineError::ipc_unavailable("nested auth request is invalid"));
    }
    CommandOutcome operator()(const IpcStatus& r) const {
      auto s = engine->status(r.name);
      return {CommandOutcome::kData, s ? status_to_json(*engine, *s) : Value(), {}};
    }
    CommandOutcome operator()(const IpcList&) const {
      json::Array out;
      for (const TimerStatus& s : engine->list()) out.push_back(status_to_json(*engine, s));
      return {CommandOutcome::kData, Value(std::move(out)), {}};
    }
    CommandOutcome operator()(const IpcHistory& r) const { return from_result(history(*engine, r)); }
    CommandOutcome operator()(const IpcShutdown&) const {
      // The reply goes out at once; the engine stops on its own thread.
      try {
        std::thread(stop_on_request, engine).detach();
      } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        return {CommandOutcome::kNoReply, Value(), {}};
      }
      Value o{json::Object{}};
      o.set("shutdown", Value("requested"));
      return {CommandOutcome::kData, std::move(o), {}};
    }
    CommandOutcome operator()(const IpcCompact&) const {
      Status s = engine->compact();
      if (!s.ok()) return {CommandOutcome::kError, Value(), s.error().message()};
      Value o{json::Object{}};
      o.set("compacted", Value(true));
      return {CommandOutcome::kData, std::move(o), {}};
    }
    CommandOutcome operator()(const IpcDoctor&) const { return doctor(*engine, true); }
    CommandOutcome operator()(const IpcRuntimeStatus&) const { return doctor(*engine, false); }
    CommandOutcome operator()(const IpcPause& r) const {
      return from_status(*engine, engine->pause(r.name));
    }
    CommandOutcome operator()(const IpcResume& r) const {
      return from_status(*engine, engine->resume(r.name));
    }
    CommandOutcome operator()(const IpcCancel& r) const {
      return from_status(*engine, engine->cancel(r.name));
    }
    CommandOutcome operator()(const IpcTrigger& r) const {
      Status s = engine->trigger(r.name);
      if (!s.ok()) return {CommandOutcome::kError, Value(), s.error().message()};
      Value o{json::Object{}};
      o.set("triggered", Value(true));
      return {CommandOutcome::kData, std::move(o), {}};
    }
    CommandOutcome operator()(const IpcNext& r) const { return next_fires(*engine, r); }
    CommandOutcome operator()(const IpcDescribe& r) const { return describe(*engine, r); }
    CommandOutcome operator()(const IpcMetrics&) const {
      return {CommandOutcome::kData, Value(engine->metrics_text()), {}};
    }
  };
  return std::visit(Visitor{engine}, req.v);
}

}  // namespace

Result<IpcRequest, std::string> parse_ipc_request(std::string_view line) {
  auto value = json::parse(line);
  if (!value.ok()) return value.error().message;
  return parse_request_value(value.value());
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Accumulate every difference; the volatile keeps the compiler from
  // turning the loop into an early-exit comparison.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::optional<std::string> respond_to_line(std::string_view line, const std::string& token,
                                           const std::shared_ptr<Engine>& engine) {
  auto parsed = parse_ipc_request(line);
  if (!parsed.ok()) return std::nullopt;
  const auto* auth = std::get_if<IpcAuth>(&parsed.value().v);
  if (auth == nullptr) return error_reply("missing IPC token");
  if (!tokens_equal(auth->token, token)) return error_reply("invalid IPC token");

  CommandOutcome out = run_command(*auth->inner, engine);
  switch (out.kind) {
    case CommandOutcome::kData: return ok_reply(out.data);
    case CommandOutcome::kError: return error_reply(out.message);
    case CommandOutcome::kNoReply: break;
  }
  return std::nullopt;
}

}  // namespace quor
