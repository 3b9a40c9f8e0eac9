// The operator commands of the control protocol: pause, resume, cancel,
// trigger, next and describe, their replies and their refusals.
#include <gtest/gtest.h>

#include "core/ipc/protocol.h"
#include "core/json/json.h"
#include "ipc_test_util.h"

namespace quor {
namespace {

using namespace ipc_test;

// The same 64-character token is both sent in every envelope and expected by respond_to_line, so
// each request here passes the token check and reaches the command itself.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class IpcOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh engine on an empty temporary directory, and the engine is never
    // started, so no timer fires while a test runs.
    auto engine = Engine::open(dir_.path());
    ASSERT_TRUE(engine.ok()) << engine.error().message();
    engine_ = engine.value();
  }

  // Wraps the inner request in an auth envelope and runs it through respond_to_line; an empty
  // optional means the line got no reply at all, which is different from an error reply.
  std::optional<std::string> ask(const std::string& inner) {
    return respond_to_line(envelope(kToken, inner), kToken, engine_);
  }
  // The expected reply is compared byte for byte, newline included, so key order and spacing in
  // the server's output are checked too.
  static std::string ok(const std::string& data) {
    return R"({"status":"ok","data":)" + data + "}\n";
  }
  // The message is pasted in without escaping, so this only builds replies whose messages hold no
  // quotes or backslashes.
  static std::string err(const std::string& message) {
    return R"({"status":"error","message":")" + message + "\"}\n";
  }
  // The "data" of an ok reply.
  json::Value data(const std::string& inner) {
    // The checks here are non-fatal; on a missing or unparsable reply the caller gets an empty
    // json::Value, and its own checks on that value then fail.
    auto reply = ask(inner);
    EXPECT_TRUE(reply) << inner;
    auto v = json::parse(reply.value_or("null"));
    EXPECT_TRUE(v.ok()) << *reply;
    const json::Value* d = v.ok() ? v.value().find("data") : nullptr;
    EXPECT_TRUE(d) << *reply;
    return d ? *d : json::Value();
  }

  // Declared before engine_, so it is destroyed after it and the directory outlives the engine.
  TempDir dir_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(IpcOps, RequestsParseAndMistypedOnesGetNoReply) {
  // The number is the request's index in the parsed variant: pause through describe take indexes 8
  // to 13 in that order.
  const std::pair<const char*, size_t> parsed[] = {
      {R"({"cmd":"pause","name":"a"})", 8},   {R"({"cmd":"resume","name":"a"})", 9},
      {R"({"cmd":"cancel","name":"a"})", 10}, {R"({"cmd":"trigger","name":"a"})", 11},
      {R"({"cmd":"next","name":"a"})", 12},   {R"({"cmd":"describe","name":"a"})", 13},
  };
  for (const auto& [line, index] : parsed) {
    auto r = parse_ipc_request(line);
    ASSERT_TRUE(r.ok()) << line;
    EXPECT_EQ(r.value().v.index(), index) << line;
  }
  auto next = parse_ipc_request(R"({"cmd":"next","name":"a","count":7})");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(std::get<IpcNext>(next.value().v).count, std::optional<int64_t>(7));

  // Each line names a real command but has a missing or wrongly typed field, such as a string
  // count or a null name, so parsing fails and the line gets no reply, unlike the range errors
  // tested below.
  for (const char* inner : {R"({"cmd":"pause"})", R"({"cmd":"trigger","name":1})",
                            R"({"cmd":"next","name":"a","count":"5"})",
                            R"({"cmd":"describe","name":null})"}) {
    EXPECT_FALSE(ask(inner).has_value()) << inner;
  }
}

TEST_F(IpcOps, RefusalsCarryTheEngineMessage) {
  // "p" is paused and "c" cancelled so that trigger and resume are refused by state; "bad" holds a
  // cron expression that schedule accepts but that next cannot expand.
  ASSERT_TRUE(engine_->schedule("p", EverySchedule{60}, std::make_shared<NopTask>()).ok());
  ASSERT_TRUE(engine_->schedule("c", EverySchedule{60}, std::make_shared<NopTask>()).ok());
  ASSERT_TRUE(engine_->schedule("bad", CronSchedule{"bogus"}, std::make_shared<NopTask>()).ok());
  ASSERT_TRUE(engine_->pause("p").ok());
  ASSERT_TRUE(engine_->cancel("c").ok());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"pause","name":"x"})", err("timer not found: x")},
      {R"({"cmd":"resume","name":"x"})", err("timer not found: x")},
      {R"({"cmd":"cancel","name":"x"})", err("timer not found: x")},
      {R"({"cmd":"trigger","name":"x"})", err("timer not found: x")},
      {R"({"cmd":"next","name":"x"})", err("timer not found: x")},
      {R"({"cmd":"describe","name":"x"})", err("timer not found: x")},
      {R"({"cmd":"trigger","name":"p"})", err("timer is paused: p")},
      {R"({"cmd":"trigger","name":"c"})", err("timer is cancelled: c")},
      {R"({"cmd":"resume","name":"c"})", err("timer is cancelled: c")},
      {R"({"cmd":"next","name":"bad"})",
       err("invalid cron expression: Invalid cron expression.")},
  };
  for (const auto& [inner, reply] : cases) EXPECT_EQ(ask(inner), reply) << inner;

  // Numeric counts outside 1 to 1000 all get the same error reply rather than no reply, including
  // a fraction and one more than the largest 64-bit unsigned value.
  for (const char* count : {"0", "1001", "-1", "2.5", "18446744073709551616"}) {
    const std::string inner = std::string(R"({"cmd":"next","name":"p","count":)") + count + "}";
    EXPECT_EQ(ask(inner), err("count must be between 1 and 1000")) << count;
  }
}

TEST_F(IpcOps, ControlsReplyWithTheStatusObject) {
  ASSERT_TRUE(engine_->schedule("t", EverySchedule{60}, std::make_shared<NopTask>("fn")).ok());
  // A control command answers with the timer's full status object with sorted keys; a paused timer
  // has no next run, so next_run_at is null.
  EXPECT_EQ(ask(R"({"cmd":"pause","name":"t"})"),
            ok(R"({"cannot_fire":null,"done":false,"fn_name":"fn","id":"t",)"
               R"("last_duration_ms":null,"last_run_at":null,"last_status":null,)"
               R"("next_is_retry":false,"next_run_at":null,"retries_last_7d":0,"state":"Paused"})"));
  // Resuming puts the timer back on its schedule, so next_run_at becomes an instant string.
  json::Value resumed = data(R"({"cmd":"resume","name":"t"})");
  EXPECT_EQ(resumed.find("state")->as_string(), "Scheduled");
  EXPECT_TRUE(resumed.find("next_run_at")->is_string());
  EXPECT_EQ(data(R"({"cmd":"cancel","name":"t"})").find("state")->as_string(), "Cancelled");
}

TEST_F(IpcOps, TriggerNextAndDescribe) {
  ASSERT_TRUE(engine_->schedule("q", CronSchedule{"*/15 * * * *"}, std::make_shared<NopTask>(),
                                RetryPolicy{4, FixedBackoff{10}}, "Europe/Berlin")
                  .ok());
  EXPECT_EQ(ask(R"({"cmd":"trigger","name":"q"})"), ok(R"({"triggered":true})"));

  json::Value fires = data(R"({"cmd":"next","name":"q"})");
  ASSERT_TRUE(fires.is_array());
  ASSERT_EQ(fires.as_array().size(), 5u);  // the default count
  // The triggered run waits first (the engine is not started), then the
  // quarter hours.
  Instant prev;
  // Gaps are checked only from the third entry on: entry 0 is the triggered run, and the gap from
  // it to the first quarter hour depends on the current time. With entries 1 and 2 at 10:15 and
  // 10:30, the gap is 900000 ms.
  for (size_t i = 0; i < 5; ++i) {
    auto t = Instant::parse_rfc3339(fires.as_array()[i].as_string());
    ASSERT_TRUE(t.ok());
    if (i > 1) {
      EXPECT_EQ(prev.millis_until(*t), 15 * 60 * 1000);
    }
    prev = *t;
  }
  // 1000 is the largest accepted count, and a null count falls back to the default of five.
  EXPECT_EQ(data(R"({"cmd":"next","name":"q","count":1000})").as_array().size(), 1000u);
  EXPECT_EQ(data(R"({"cmd":"next","name":"q","count":null})").as_array().size(), 5u);

  auto reply = ask(R"({"cmd":"describe","name":"q"})");
  ASSERT_TRUE(reply);
  // created_at is set by the engine when the timer is scheduled, so the expected spec takes it
  // from describe.
  const std::string created = engine_->describe("q")->created_at.to_rfc3339_z();
  const std::string spec =
      R"({"created_at":")" + created +
      R"(","id":"q","retry":{"backoff":{"kind":"fixed","seconds":10},"max_attempts":4},)"
      R"("schedule":{"expr":"*/15 * * * *","kind":"cron"},"timezone":"Europe/Berlin"})";
  // rfind from position 0 is a prefix test: the reply must begin with skipped and the exact spec,
  // while the status object that follows holds run times and is not compared.
  EXPECT_EQ(reply->rfind(R"({"status":"ok","data":{"skipped":0,"spec":)" + spec + R"(,"status":{)", 0),
            0u)
      << *reply;
}

}  // namespace
}  // namespace quor
