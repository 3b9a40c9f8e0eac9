// Fuzz target for the control protocol: the request parser and the handler
// that answers a request line.
//
// Each input is one request line, tried as sent and wrapped as the inner
// request of an authenticated one, against an engine on a scratch data
// directory with a few timers (on /dev/shm when there is one, so that
// "compact" costs no disk syncs). A line the parser refuses gets no reply;
// any other line gets exactly one reply line, a JSON object with "status"
// "ok" (and "data") or "error" (and a string "message"); a request without
// the right token is refused before anything runs. "shutdown" is parsed but
// not run, since it would stop the engine for every later input.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/engine/engine.h"
#include "core/ipc/protocol.h"
#include "core/json/json.h"
#include "core/model.h"
#include "fuzz_check.h"

using quor::fuzz::fail;

namespace {

constexpr const char* kToken = "fuzz-token";

class NoopTask : public quor::TaskFunction {
 public:
  std::string name() const override { return "fuzz.noop"; }
  quor::CallOutcome call(const std::string&, const std::string&) override { return {}; }
};

// The scratch directory and its engine, for the life of the process.
struct Fixture {
  std::string dir;
  std::shared_ptr<quor::Engine> engine;

  Fixture() {
    std::error_code ec;
    const std::string root = std::filesystem::is_directory("/dev/shm", ec)
                                 ? "/dev/shm"
                                 : std::filesystem::temp_directory_path().string();
    std::string tmpl = root + "/quor-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp", tmpl);
    dir = tmpl;
    auto opened = quor::Engine::open(dir + "/data");
    if (!opened.ok()) fail("engine open", opened.error().message());
    engine = *opened;
    auto task = std::make_shared<NoopTask>();
    const quor::Schedule schedules[] = {quor::CronSchedule{"*/5 9-17 * * MON-FRI"},
                                        quor::EverySchedule{300},
                                        quor::AfterSchedule{90, quor::Instant::now()}};
    const char* names[] = {"report", "cleanup", "once"};
    for (int i = 0; i < 3; ++i) {
      auto s = engine->schedule(names[i], schedules[i], task);
      if (!s.ok()) fail("schedule", s.error().message());
    }
  }
  ~Fixture() {
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool is_shutdown(const quor::IpcRequest& req) {
  if (std::holds_alternative<quor::IpcShutdown>(req.v)) return true;
  const auto* auth = std::get_if<quor::IpcAuth>(&req.v);
  return auth != nullptr && is_shutdown(*auth->inner);
}

void check_line(std::string_view line) {
  auto parsed = quor::parse_ipc_request(line);
  if (!parsed.ok()) {
    if (parsed.error().empty()) fail("parse error without text", line);
    if (quor::respond_to_line(line, kToken, fixture().engine)) fail("reply to a bad request", line);
    return;
  }
  if (is_shutdown(*parsed)) return;

  auto reply = quor::respond_to_line(line, kToken, fixture().engine);
  if (!reply) fail("no reply to a valid request", line);
  if (reply->empty() || reply->back() != '\n' || reply->find('\n') != reply->size() - 1) {
    fail("reply is not one line", *reply);
  }
  auto value = quor::json::parse(*reply);
  if (!value.ok()) fail("reply is not JSON", *reply + value.error().message);
  const quor::json::Value* status = value->find("status");
  if (status == nullptr || !status->is_string()) fail("reply without status", *reply);
  if (status->as_string() == "ok") {
    if (value->find("data") == nullptr) fail("ok reply without data", *reply);
  } else if (status->as_string() == "error") {
    const quor::json::Value* message = value->find("message");
    if (message == nullptr || !message->is_string()) fail("error reply without message", *reply);
  } else {
    fail("unknown status", *reply);
  }

  // Without the right token nothing runs.
  const auto* auth = std::get_if<quor::IpcAuth>(&parsed->v);
  const bool authorized = auth != nullptr && auth->token == kToken;
  if (!authorized && status->as_string() != "error") fail("unauthorized request answered", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = quor::fuzz::as_text(data, size);
  check_line(line);
  std::string wrapped = std::string("{\"cmd\":\"auth\",\"token\":\"") + kToken + "\",\"inner\":";
  wrapped.append(line);
  wrapped += "}\n";
  check_line(wrapped);
  return 0;
}
