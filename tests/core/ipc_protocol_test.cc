// The request parser, the token comparison, the replies of every command
// against a real engine, and the line-reading rules of one connection.
#include <fcntl.h>
#include <sys/socket.h>

#include <filesystem>
#include <set>

#include "core/ipc/protocol.h"
#include "core/ipc/server.h"
#include "core/json/json.h"
#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "ipc_test_util.h"

namespace quor {
namespace {

using namespace ipc_test;

// ---- Parsing ----

TEST(IpcParse, AcceptsEveryCommandInAnyLayout) {
  struct Case {
    const char* line;
    size_t index;  // variant index
  };
  // The auth envelope is variant index 0 and the plain commands follow from 1; the last lines show
  // that whitespace, key order and unknown keys of any type do not affect parsing.
  const Case cases[] = {
      {R"({"cmd":"status","name":"a"})", 1},
      {R"({"cmd":"list"})", 2},
      {R"({"cmd":"history","name":"a"})", 3},
      {R"({"cmd":"shutdown"})", 4},
      {R"({"cmd":"compact"})", 5},
      {R"({"cmd":"doctor"})", 6},
      {R"({"cmd":"runtime_status"})", 7},
      {R"({"cmd":"auth","token":"t","inner":{"cmd":"list"}})", 0},
      {"  {\n \"name\" : \"a\" ,\t\"cmd\":\"status\"}\r\n", 1},   // whitespace, key order
      {R"({"cmd":"list","extra":[1,{"x":{}}],"name":5})", 2},    // unknown keys ignored
      {R"({"inner":{"cmd":"list"},"token":"t","cmd":"auth"})", 0},
  };
  for (const Case& c : cases) {
    auto r = parse_ipc_request(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error();
    EXPECT_EQ(r.value().v.index(), c.index) << c.line;
  }
}

TEST(IpcParse, CarriesFields) {
  // JSON escapes are decoded in both the token and the nested name, and the inner request is
  // parsed into its own request reached through auth.inner.
  auto r = parse_ipc_request(
      R"({"cmd":"auth","token":"tok\u0041","inner":{"cmd":"history","name":"n\"x","limit":7}})");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& auth = std::get<IpcAuth>(r.value().v);
  EXPECT_EQ(auth.token, "tokA");
  const auto& h = std::get<IpcHistory>(auth.inner->v);
  EXPECT_EQ(h.name, "n\"x");
  EXPECT_EQ(h.limit, std::optional<uint64_t>(7));

  // A null limit and a missing limit both mean no limit.
  for (const char* line : {R"({"cmd":"history","name":"a","limit":null})",
                           R"({"cmd":"history","name":"a"})"}) {
    auto hr = parse_ipc_request(line);
    ASSERT_TRUE(hr.ok()) << line;
    EXPECT_FALSE(std::get<IpcHistory>(hr.value().v).limit.has_value()) << line;
  }
  // The largest 64-bit unsigned value is accepted as a limit; one more is refused in the malformed
  // cases.
  auto big = parse_ipc_request(R"({"cmd":"history","name":"a","limit":18446744073709551615})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(std::get<IpcHistory>(big.value().v).limit, std::optional<uint64_t>(UINT64_MAX));

  // A nested envelope parses; running it is what fails.
  auto nested = parse_ipc_request(
      R"({"cmd":"auth","token":"a","inner":{"cmd":"auth","token":"b","inner":{"cmd":"list"}}})");
  ASSERT_TRUE(nested.ok());
  // The inner request of the outer envelope is itself an auth request.
  EXPECT_TRUE(std::holds_alternative<IpcAuth>(std::get<IpcAuth>(nested.value().v).inner->v));
}

TEST(IpcParse, RefusesMalformedRequests) {
  // Every line must fail to parse; note that an integral float such as 2.0 is refused for limit,
  // that duplicated keys are refused at any depth even with equal values, and that a string byte
  // that is not valid UTF-8 fails.
  const char* cases[] = {
      "",
      "\n",
      "not json",
      R"({"cmd":"list"} {"cmd":"list"})",   // text after the object
      R"({"cmd":"list"}x)",
      R"({"cmd":"list")",                   // cut short
      R"(["cmd","list"])",                  // not an object
      R"("list")",
      R"({})",                              // no "cmd"
      R"({"name":"a"})",
      R"({"cmd":null})",
      R"({"cmd":1})",
      R"({"cmd":"LIST"})",                  // unknown commands
      R"({"cmd":"stats"})",
      R"({"cmd":""})",
      R"({"cmd":"status"})",                // missing or mistyped fields
      R"({"cmd":"status","name":1})",
      R"({"cmd":"status","name":null})",
      R"({"cmd":"history"})",
      R"({"cmd":"history","name":"a","limit":-1})",
      R"({"cmd":"history","name":"a","limit":1.5})",
      R"({"cmd":"history","name":"a","limit":2.0})",
      R"({"cmd":"history","name":"a","limit":"2"})",
      R"({"cmd":"history","name":"a","limit":18446744073709551616})",
      R"({"cmd":"auth","inner":{"cmd":"list"}})",
      R"({"cmd":"auth","token":1,"inner":{"cmd":"list"}})",
      R"({"cmd":"auth","token":"t"})",
      R"({"cmd":"auth","token":"t","inner":null})",
      R"({"cmd":"auth","token":"t","inner":"list"})",
      R"({"cmd":"auth","token":"t","inner":{"cmd":"nope"}})",
      R"({"cmd":"auth","token":"t","inner":{"cmd":"status"}})",
      R"({"cmd":"list","cmd":"list"})",     // duplicated keys
      R"({"cmd":"status","name":"a","name":"b"})",
      R"({"cmd":"auth","token":"t","token":"t","inner":{"cmd":"list"}})",
      R"({"cmd":"auth","token":"t","inner":{"cmd":"list","cmd":"list"}})",
      R"({"cmd":"list","x":1,"x":2})",
      "{\"cmd\":\"status\",\"name\":\"\xff\"}",  // not UTF-8
  };
  for (const char* line : cases) {
    EXPECT_FALSE(parse_ipc_request(line).ok()) << line;
  }
}

TEST(IpcToken, EqualOnlyForSameLengthAndBytes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Equality needs equal length and equal bytes; the last two cases hold NUL bytes with explicit
  // lengths, so the comparison must use the whole views and not stop at the first NUL.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "a", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0b", 3), "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// ---- Commands against a real engine ----

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A data directory whose log already holds a short history, opened by an
// engine (every stored timer starts Orphaned).
class IpcCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSystem& fs = default_fs();
    auto aof = open_aof(fs, dir_.file("quor.aof"));
    ASSERT_TRUE(aof.ok());
    // The creation instant has a millisecond part, and the replies below keep it as .250Z.
    const Instant t0 = at("2026-03-01T08:00:00.250Z");
    // t1 repeats every 300 seconds with three attempts and a fixed 10-second backoff; t2 runs on a
    // five-minute cron with the default policy.
    TimerSpec spec{"t1", EverySchedule{300}, RetryPolicy{3, FixedBackoff{10}}, "UTC", t0, {}};
    TimerSpec spec2{"t2", CronSchedule{"*/5 * * * *"}, RetryPolicy::default_policy(), "UTC", t0, {}};
    // The second member is the record's log timestamp, which can differ from the event's own time,
    // as with t2's RunDue logged at .002 for an 08:05:00 slot; t2 gets no RunStarted, so its
    // history has three records.
    const std::pair<Event, const char*> events[] = {
        {TimerCreated{spec}, "2026-03-01T08:00:00.250Z"},
        {TimerCreated{spec2}, "2026-03-01T08:00:00.300Z"},
        {RunDue{"t1", "run_a", at("2026-03-01T08:05:00Z")}, "2026-03-01T08:05:00Z"},
        {RunStarted{"t1", "run_a", at("2026-03-01T08:05:00.001Z"), 1}, "2026-03-01T08:05:00.001Z"},
        {RunDue{"t2", "run_b", at("2026-03-01T08:05:00Z")}, "2026-03-01T08:05:00.002Z"},
        {RunSucceeded{"t1", "run_a", at("2026-03-01T08:05:01.501Z"), 1500},
         "2026-03-01T08:05:01.501Z"},
        {RunSucceeded{"t2", "run_b", at("2026-03-01T08:05:02Z"), 2}, "2026-03-01T08:05:02Z"},
    };
    for (const auto& [event, ts] : events) ASSERT_TRUE(aof.value()->append(event, at(ts)).ok());
    // Drops the log writer before the engine opens the same file.
    aof.value().reset();
    auto engine = Engine::open(dir_.path());
    ASSERT_TRUE(engine.ok()) << engine.error().message();
    engine_ = engine.value();
  }

  std::optional<std::string> ask(const std::string& inner) {
    return respond_to_line(envelope(kToken, inner), kToken, engine_);
  }
  std::string ok(const std::string& data) { return R"({"status":"ok","data":)" + data + "}\n"; }
  std::string err(const std::string& message) {
    return R"({"status":"error","message":")" + message + "\"}\n";
  }

  TempDir dir_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(IpcCommands, EnvelopeIsRequiredAndChecked) {
  const std::string inner = R"({"cmd":"list"})";
  struct Case {
    std::string line;
    std::string reply;
  };
  // The three bad tokens are one character short, differ in the last character, and are one
  // character long; the empty token is refused as invalid, not as missing.
  const std::string short_token(kToken, 63);
  std::string flipped(kToken);
  flipped.back() = 'e';
  // A request without an envelope gets an error reply, not silence; the nested case strips the
  // envelope's trailing newline so it can be embedded as the inner request, and even a correct
  // inner token is refused.
  const Case cases[] = {
      {inner + "\n", err("missing IPC token")},
      {R"({"cmd":"status","name":"t1"})" "\n", err("missing IPC token")},
      {envelope(short_token, inner), err("invalid IPC token")},
      {envelope(flipped, inner), err("invalid IPC token")},
      {envelope(std::string(kToken) + "0", inner), err("invalid IPC token")},
      {envelope("", inner), err("invalid IPC token")},
      {envelope(kToken, envelope(kToken, inner).substr(0, envelope(kToken, inner).size() - 1)),
       err("IPC unavailable: nested auth request is invalid")},
      // A nested envelope with a wrong inner token is refused the same way.
      {envelope(kToken, R"({"cmd":"auth","token":"x","inner":{"cmd":"list"}})"),
       err("IPC unavailable: nested auth request is invalid")},
  };
  for (const Case& c : cases) {
    auto reply = respond_to_line(c.line, kToken, engine_);
    ASSERT_TRUE(reply.has_value()) << c.line;
    EXPECT_EQ(*reply, c.reply) << c.line;
  }
  // Garbage gets no reply at all.
  for (const char* line : {"{", "{\"cmd\":\"bogus\"}\n", "[]\n", "{\"cmd\":\"list\"}{}\n"}) {
    EXPECT_FALSE(respond_to_line(line, kToken, engine_).has_value()) << line;
  }
}

TEST_F(IpcCommands, StatusObjectHasSortedKeysCapitalisedStateAndZTimes) {
  // t1's status is rebuilt from the log: the duration and finish time come from RunSucceeded,
  // while fn_name and next_run_at are null and the state is Orphaned because no task was scheduled
  // for it in this process.
  EXPECT_EQ(ask(R"({"cmd":"status","name":"t1"})"),
            ok(R"({"cannot_fire":null,"done":false,"fn_name":null,"id":"t1",)"
               R"("last_duration_ms":1500,"last_run_at":"2026-03-01T08:05:01.501Z",)"
               R"("last_status":"OK","next_is_retry":false,"next_run_at":null,)"
               R"("retries_last_7d":0,"state":"Orphaned"})"));
  // An unknown name is an ok reply with null data, not an error.
  EXPECT_EQ(ask(R"({"cmd":"status","name":"nobody"})"), ok("null"));

  // A one-shot in the past has no next run, and says why.
  ASSERT_TRUE(engine_->schedule("once \"q\" \xc3\xa9", AtSchedule{at("2020-01-01T00:00:00Z")},
                                std::make_shared<NopTask>("fn"))
                  .ok());
  // The name's quotes come back escaped and its non-ASCII UTF-8 bytes come back unescaped; the
  // timer stays Scheduled, and cannot_fire gives the reason it has no next run.
  EXPECT_EQ(ask("{\"cmd\":\"status\",\"name\":\"once \\\"q\\\" \xc3\xa9\"}"),
            ok("{\"cannot_fire\":\"at instant has passed\",\"done\":false,"
               "\"fn_name\":\"fn\",\"id\":\"once \\\"q\\\" \xc3\xa9\",\"last_duration_ms\":null,"
               "\"last_run_at\":null,\"last_status\":null,\"next_is_retry\":false,"
               "\"next_run_at\":null,\"retries_last_7d\":0,\"state\":\"Scheduled\"}"));

  // A recurring timer gets a "Z" instant for its next run.
  ASSERT_TRUE(engine_->schedule("t2", CronSchedule{"*/5 * * * *"},
                                std::make_shared<NopTask>("job"))
                  .ok());
  // Scheduling a timer already known from the log makes it Scheduled; its next instant depends on
  // the current time, so only the Z suffix is checked.
  auto reply = ask(R"({"cmd":"status","name":"t2"})");
  ASSERT_TRUE(reply);
  auto v = json::parse(*reply);
  ASSERT_TRUE(v.ok());
  const json::Value* next = v.value().find("data")->find("next_run_at");
  ASSERT_TRUE(next && next->is_string());
  EXPECT_EQ(next->as_string().back(), 'Z');
  EXPECT_EQ(v.value().find("data")->find("state")->as_string(), "Scheduled");
}

TEST_F(IpcCommands, ListReturnsEveryTimer) {
  auto reply = ask(R"({"cmd":"list"})");
  ASSERT_TRUE(reply);
  const std::string t1 =
      R"({"cannot_fire":null,"done":false,"fn_name":null,"id":"t1","last_duration_ms":1500,)"
      R"("last_run_at":"2026-03-01T08:05:01.501Z","last_status":"OK","next_is_retry":false,)"
      R"("next_run_at":null,"retries_last_7d":0,"state":"Orphaned"})";
  const std::string t2 =
      R"({"cannot_fire":null,"done":false,"fn_name":null,"id":"t2","last_duration_ms":2,)"
      R"("last_run_at":"2026-03-01T08:05:02Z","last_status":"OK","next_is_retry":false,)"
      R"("next_run_at":null,"retries_last_7d":0,"state":"Orphaned"})";
  // The order of list is not defined.
  EXPECT_TRUE(*reply == ok("[" + t1 + "," + t2 + "]") || *reply == ok("[" + t2 + "," + t1 + "]"))
      << *reply;

  // A directory with no log lists no timers.
  TempDir empty("ipc-empty");
  auto e = Engine::open(empty.path());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(respond_to_line(envelope(kToken, R"({"cmd":"list"})"), kToken, e.value()), ok("[]"));
}

TEST_F(IpcCommands, HistoryFiltersByTimerAndKeepsTheLastEntries) {
  // History entries repeat the log records with sorted keys, the record's ts and the record
  // version v.
  const std::string created =
      R"({"event":{"spec":{"created_at":"2026-03-01T08:00:00.250Z","id":"t1",)"
      R"("retry":{"backoff":{"kind":"fixed","seconds":10},"max_attempts":3},)"
      R"("schedule":{"kind":"every","seconds":300},"timezone":"UTC"},"type":"TIMER_CREATED"},)"
      R"("ts":"2026-03-01T08:00:00.250Z","v":1})";
  const std::string due =
      R"({"event":{"run_id":"run_a","scheduled_at":"2026-03-01T08:05:00Z","timer_id":"t1",)"
      R"("type":"RUN_DUE"},"ts":"2026-03-01T08:05:00Z","v":1})";
  const std::string started =
      R"({"event":{"attempt":1,"run_id":"run_a","started_at":"2026-03-01T08:05:00.001Z",)"
      R"("timer_id":"t1","type":"RUN_STARTED"},"ts":"2026-03-01T08:05:00.001Z","v":1})";
  const std::string succeeded =
      R"({"event":{"duration_ms":1500,"finished_at":"2026-03-01T08:05:01.501Z","run_id":"run_a",)"
      R"("timer_id":"t1","type":"RUN_SUCCEEDED"},"ts":"2026-03-01T08:05:01.501Z","v":1})";

  struct Case {
    std::string request;
    std::string data;
  };
  // limit keeps the last entries in log order: 2 gives the start and the success, 0 gives none,
  // and a limit above the count gives all four; a run id is not matched as a timer name.
  const Case cases[] = {
      {R"({"cmd":"history","name":"t1"})",
       "[" + created + "," + due + "," + started + "," + succeeded + "]"},
      {R"({"cmd":"history","name":"t1","limit":null})",
       "[" + created + "," + due + "," + started + "," + succeeded + "]"},
      {R"({"cmd":"history","name":"t1","limit":2})", "[" + started + "," + succeeded + "]"},
      {R"({"cmd":"history","name":"t1","limit":1})", "[" + succeeded + "]"},
      {R"({"cmd":"history","name":"t1","limit":4})",
       "[" + created + "," + due + "," + started + "," + succeeded + "]"},
      {R"({"cmd":"history","name":"t1","limit":99})",
       "[" + created + "," + due + "," + started + "," + succeeded + "]"},
      {R"({"cmd":"history","name":"t1","limit":0})", "[]"},
      {R"({"cmd":"history","name":"never"})", "[]"},
      {R"({"cmd":"history","name":"run_a"})", "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.request), ok(c.data)) << c.request;

  // t2 has no RUN_STARTED record, so its history holds three entries.
  auto t2 = ask(R"({"cmd":"history","name":"t2"})");
  ASSERT_TRUE(t2);
  auto v = json::parse(*t2);
  ASSERT_TRUE(v.ok());
  const auto& entries = v.value().find("data")->as_array();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].find("event")->find("type")->as_string(), "TIMER_CREATED");
  EXPECT_EQ(entries[1].find("event")->find("type")->as_string(), "RUN_DUE");
  EXPECT_EQ(entries[2].find("event")->find("type")->as_string(), "RUN_SUCCEEDED");
}

TEST_F(IpcCommands, HistoryCreatesAnAbsentLogAndReportsACorruptOne) {
  const std::string log = dir_.file("quor.aof");
  // With the log deleted, history answers empty and creates the log file with mode 0600.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  EXPECT_EQ(ask(R"({"cmd":"history","name":"t1"})"), ok("[]"));
  EXPECT_TRUE(exists(log));
  EXPECT_EQ(mode_of(log), 0600u);

  write_file(log, "{\"v\":1\nnot json\n");
  auto reply = ask(R"({"cmd":"history","name":"t1"})");
  ASSERT_TRUE(reply);
  const std::string prefix = R"({"status":"error","message":"corrupt log line 1 in )" + log + ": ";
  EXPECT_EQ(reply->substr(0, prefix.size()), prefix) << *reply;
}

TEST_F(IpcCommands, DoctorAndRuntimeStatusReportPathsAndCount) {
  const std::string paths = "\"data_dir\":\"" + dir_.path() + "\",\"lock_path\":\"" +
                            dir_.file("quor.lock") + "\",\"socket_path\":\"" +
                            dir_.file("quor.sock") + "\",\"timers\":2";
  // runtime_status reports the paths under the data directory, the two timers from the log, and
  // the zoneinfo keys added by the helper.
  EXPECT_EQ(ask(R"({"cmd":"runtime_status"})"), ok("{" + paths + doctor_zoneinfo_keys() + "}"));
  // "doctor" adds the storage figures: before any compaction there is no
  // snapshot, and the threshold is the default minimum.
  const uint64_t log = std::filesystem::file_size(dir_.file("quor.aof"));
  const std::string before =
      "{\"compacting\":false,\"compaction_automatic\":true,"
      "\"compaction_threshold_bytes\":67108864,";
  const std::string after = ",\"history_bytes\":0,";
  auto reply = ask(R"({"cmd":"doctor"})");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(before), std::string::npos) << *reply;
  EXPECT_NE(reply->find("\"log_bytes\":" + std::to_string(log) + ","), std::string::npos) << *reply;
  EXPECT_NE(reply->find("\"snapshot_age_seconds\":null,\"snapshot_at\":null,"
                        "\"snapshot_bytes\":0,"),
            std::string::npos)
      << *reply;

  // Compaction empties the log and writes the snapshot, so doctor then reports zero log bytes, a
  // snapshot just taken and the snapshot file's size.
  ASSERT_TRUE(ask(R"({"cmd":"compact"})"));
  reply = ask(R"({"cmd":"doctor"})");
  ASSERT_TRUE(reply);
  const uint64_t snapshot = std::filesystem::file_size(dir_.file("quor.snapshot"));
  EXPECT_NE(reply->find("\"log_bytes\":0,"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("\"snapshot_age_seconds\":0,"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("\"snapshot_bytes\":" + std::to_string(snapshot) + ","), std::string::npos)
      << *reply;
  // After compaction the moved history is counted, so history_bytes must no longer be zero.
  EXPECT_EQ(reply->find(after), std::string::npos) << "history carried: " << *reply;
}

TEST_F(IpcCommands, CompactMovesTheLogIntoTheSnapshotAndKeepsTheHistory) {
  // The history taken before compaction must come back unchanged afterwards, which shows it was
  // moved into the snapshot and not dropped.
  const auto history = ask(R"({"cmd":"history","name":"t1"})");
  ASSERT_TRUE(history);
  EXPECT_NE(history->find("RUN_SUCCEEDED"), std::string::npos) << *history;
  EXPECT_EQ(ask(R"({"cmd":"compact"})"), ok(R"({"compacted":true})"));
  EXPECT_TRUE(exists(dir_.file("quor.snapshot")));
  EXPECT_EQ(std::filesystem::file_size(dir_.file("quor.aof")), 0u);
  EXPECT_EQ(ask(R"({"cmd":"history","name":"t1"})"), history);
  // The state itself is kept.
  auto status = ask(R"({"cmd":"status","name":"t1"})");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\"last_status\":\"OK\""), std::string::npos);
}

TEST_F(IpcCommands, CompactFailureIsAnErrorReply) {
  // A directory where the snapshot's temporary file must go.
  ASSERT_EQ(::mkdir(dir_.file("quor.snapshot.tmp").c_str(), 0700), 0);
  // The failure becomes an error reply; only its prefix is checked, since the rest comes from the
  // operating system.
  auto reply = ask(R"({"cmd":"compact"})");
  ASSERT_TRUE(reply);
  const std::string prefix = R"({"status":"error","message":"log I/O error: )";
  EXPECT_EQ(reply->substr(0, prefix.size()), prefix) << *reply;
}

TEST_F(IpcCommands, ShutdownRepliesAtOnceAndStopsTheEngine) {
  // Shutdown replies before the engine has stopped, so the refusal of new timers is polled with
  // eventually.
  ASSERT_TRUE(engine_->start().ok());
  EXPECT_EQ(ask(R"({"cmd":"shutdown"})"), ok(R"({"shutdown":"requested"})"));
  EXPECT_TRUE(eventually([&] {
    return !engine_->schedule("late", EverySchedule{60}, std::make_shared<NopTask>()).ok();
  }));
  // Once shut down, schedule fails with this exact message.
  Status s = engine_->schedule("late", EverySchedule{60}, std::make_shared<NopTask>());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "engine has already been shut down");
  EXPECT_TRUE(eventually([&] { return engine_->stopped_on_request(); }));
}

// ---- One connection ----

// A control server on a Unix listener of its own; the test is the client.
class IpcConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = Engine::open(dir_.path());
    ASSERT_TRUE(e.ok());
    engine_ = e.value();
  }
  // The socket path is unlinked before joining; with no server started there is nothing to join or
  // remove.
  void TearDown() override {
    if (!server_.joinable()) return;
    ::unlink(sock_.c_str());
    server_.join();
  }

  // A new connection to the server, started with `deadline` on first use.
  int serve(std::chrono::milliseconds deadline = kRequestDeadline) {
    // Only the first call builds the nonblocking close-on-exec listener at c.sock and starts the
    // server with the token, the engine and the deadline; later calls reuse it, so their deadline
    // argument has no effect.
    if (!server_.joinable()) {
      sock_ = dir_.file("c.sock");
      const int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Copies the path with its terminating NUL, so the path must fit in sun_path.
      std::memcpy(addr.sun_path, sock_.c_str(), sock_.size() + 1);
      EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      EXPECT_EQ(listen(lfd, 16), 0);
      ControlServerOptions options;
      options.deadline = deadline;
      auto s = start_control_server({{lfd, sock_}}, std::make_shared<const std::string>(kToken),
                                    engine_, options);
      EXPECT_TRUE(s.ok());
      if (s.ok()) server_ = std::move(s).value();
    }
    // Each call opens a new client connection to the same server.
    return connect_unix(sock_);
  }

  // A status request padded with spaces to exactly `size` bytes, "\n" included.
  static std::string padded_request(size_t size) {
    // Removes the envelope's newline, pads with spaces and puts the newline back: an 80-byte line
    // without its newline padded to 200 gets 119 spaces. size must exceed that length.
    std::string line = envelope(kToken, R"({"cmd":"status","name":"x"})");
    line.pop_back();
    line.append(size - line.size() - 1, ' ');
    line.push_back('\n');
    return line;
  }

  TempDir dir_;
  std::shared_ptr<Engine> engine_;
  std::string sock_;
  std::thread server_;
};

// The reply to a status request for the unknown name "x".
constexpr const char* kNullReply = "{\"status\":\"ok\",\"data\":null}\n";

TEST_F(IpcConnection, AnswersOneLine) {
  EXPECT_EQ(exchange(serve(), padded_request(200)), kNullReply);
}

TEST_F(IpcConnection, LineLimitIsExact) {
  // A line of exactly kMaxRequestLine bytes, newline included, is answered; one byte more closes
  // the connection with no reply.
  EXPECT_EQ(exchange(serve(), padded_request(kMaxRequestLine)), kNullReply);
  EXPECT_EQ(exchange(serve(), padded_request(kMaxRequestLine + 1)), "");
  // Far beyond the limit without any newline.
  EXPECT_EQ(exchange(serve(), std::string(3 * kMaxRequestLine, ' '), true), "");
}

TEST_F(IpcConnection, ClosesSilentlyWithoutACompleteLine) {
  const std::string line = envelope(kToken, R"({"cmd":"list"})");
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each case closes the connection without a reply, whether the line is missing, unfinished or
  // fails to parse.
  const Case cases[] = {
      {"nothing", ""},
      {"no newline", line.substr(0, line.size() - 1)},
      {"invalid JSON", "{\"cmd\":\n"},
      {"unknown command", envelope(kToken, R"({"cmd":"reboot"})")},
      {"blank line", "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(serve(), c.bytes, true), "") << c.what;
    }
}

TEST_F(IpcConnection, OnlyTheFirstOfTwoLinesIsAnswered) {
  const std::string status = envelope(kToken, R"({"cmd":"status","name":"x"})");
  const std::string list = envelope(kToken, R"({"cmd":"list"})");
  // Both lines arrive in one send, yet only the first is answered before the connection closes.
  EXPECT_EQ(exchange(serve(), status + list), kNullReply);
  // A first line that is refused is not rescued by a good second one.
  EXPECT_EQ(exchange(serve(), "{\n" + status), "");
}

TEST_F(IpcConnection, LineMayArriveInPieces) {
  const int fd = serve();
  const std::string line = envelope(kToken, R"({"cmd":"status","name":"x"})");
  // One byte per send; the server keeps reading until the newline before answering.
  for (char c : line) {
    ASSERT_TRUE(send_all(fd, std::string_view(&c, 1)));
  }
  EXPECT_EQ(read_to_end(fd), kNullReply);
  close(fd);
}

TEST_F(IpcConnection, SlowPeerIsDroppedAfterTheDeadline) {
  const auto t0 = std::chrono::steady_clock::now();
  // The 200 ms deadline only applies because this is the first serve call in the test.
  const int fd = serve(std::chrono::milliseconds(200));
  ASSERT_TRUE(send_all(fd, "{\"cmd\":\"auth\""));  // and then nothing
  EXPECT_EQ(read_to_end(fd), "");                  // closed by the server
  // The server closes no earlier than the deadline after the unfinished request.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  close(fd);
}

}  // namespace
}  // namespace quor
