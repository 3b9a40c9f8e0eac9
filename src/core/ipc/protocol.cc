#include "core/ipc/protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "core/engine/engine.h"
#include "core/ipc/endpoint.h"
#include "core/json/json.h"
#include "core/model.h"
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

Value status_to_json(const TimerStatus& s) {
  Value o{json::Object{}};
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
  FileSystem& fs = default_fs();
  const std::string path = join_path(engine.data_dir(), "quor.aof");
  // Opening creates an absent log, as the engine itself would; nothing is
  // written through this handle.
  auto handle = open_aof(fs, path);
  if (!handle.ok()) return handle.error();
  // Streamed: only the last `limit` matching entries are ever held, so a
  // small limit costs little memory however long the log is.
  std::deque<LogEntry> kept;
  const auto limit = req.limit;
  auto tail = scan_log(fs, path, 0, [&](LogEntry&& e) {
    if (limit && *limit == 0) return;
    if (event_timer_id(e.event) != req.name) return;
    if (limit && kept.size() == *limit) kept.pop_front();
    kept.push_back(std::move(e));
  });
  if (!tail.ok()) return tail.error();
  json::Array out;
  out.reserve(kept.size());
  for (const LogEntry& e : kept) out.push_back(log_entry_to_json(e));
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

CommandOutcome from_status(Result<TimerStatus> r) {
  if (!r.ok()) return {CommandOutcome::kError, Value(), r.error().message()};
  return {CommandOutcome::kData, status_to_json(r.value()), {}};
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
  o.set("status", status_to_json(*status));
  return {CommandOutcome::kData, std::move(o), {}};
}

// "doctor" and "runtime_status": the paths as text and the timer count.
CommandOutcome doctor(const Engine& engine) {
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
  return {CommandOutcome::kData, std::move(o), {}};
}

CommandOutcome run_command(const IpcRequest& req, const std::shared_ptr<Engine>& engine) {
  struct Visitor {
    const std::shared_ptr<Engine>& engine;

    CommandOutcome operator()(const IpcAuth&) const {
      return from_result(EngineError::ipc_unavailable("nested auth request is invalid"));
    }
    CommandOutcome operator()(const IpcStatus& r) const {
      auto s = engine->status(r.name);
      return {CommandOutcome::kData, s ? status_to_json(*s) : Value(), {}};
    }
    CommandOutcome operator()(const IpcList&) const {
      json::Array out;
      for (const TimerStatus& s : engine->list()) out.push_back(status_to_json(s));
      return {CommandOutcome::kData, Value(std::move(out)), {}};
    }
    CommandOutcome operator()(const IpcHistory& r) const { return from_result(history(*engine, r)); }
    CommandOutcome operator()(const IpcShutdown&) const {
      // The reply goes out at once; the engine stops on its own thread.
      try {
        std::thread([e = engine] { (void)e->shutdown(kShutdownRequestTimeout); }).detach();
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
    CommandOutcome operator()(const IpcDoctor&) const { return doctor(*engine); }
    CommandOutcome operator()(const IpcRuntimeStatus&) const { return doctor(*engine); }
    CommandOutcome operator()(const IpcPause& r) const { return from_status(engine->pause(r.name)); }
    CommandOutcome operator()(const IpcResume& r) const {
      return from_status(engine->resume(r.name));
    }
    CommandOutcome operator()(const IpcCancel& r) const {
      return from_status(engine->cancel(r.name));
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

// ---- The connection ----

void write_reply(int fd, std::string_view reply) {
  while (!reply.empty()) {
    const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    reply.remove_prefix(static_cast<size_t>(n));
  }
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

void answer_control_line(int fd, std::string_view line, const std::string& token,
                         const std::shared_ptr<Engine>& engine) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // A peer that stops reading must not hold the writing thread forever.
  timeval send_timeout{static_cast<time_t>(kRequestDeadline.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (auto reply = respond_to_line(line, token, engine)) write_reply(fd, *reply);
}

}  // namespace quor
