// The snapshot file: atomic replacement, its mode, and the reader's errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/storage/fs.h"
#include "core/storage/snapshot.h"
#include "storage_fault_fs.h"
#include "storage_test_util.h"

namespace quor {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Replays the sample events, then adds a next run for "timer-1" and a binding for "timer-0". The
// binding is there so the round-trip tests can show that bindings are not stored: loaded states
// are compared with without_bindings(full_state()).
EngineState full_state() {
  EngineState s = testing::replay(testing::sample_events());
  s.next_runs["timer-1"] = testing::at_second(500, 1);
  s.bindings["timer-0"] = "not persisted";
  return s;
}

// Takes the state by value, so the caller's state is not changed. Clearing the bindings gives the
// shape that a snapshot is expected to load back.
EngineState without_bindings(EngineState s) {
  s.bindings.clear();
  return s;
}

// Chains the reader's two steps. A load_snapshot error is passed on unchanged, which keeps the
// file path in its message; otherwise the decoded snapshot is turned into a SnapshotState.
Result<SnapshotState> load(FileSystem& fs, const std::string& path) {
  auto snap = load_snapshot(fs, path);
  if (!snap.ok()) return std::move(snap).error();
  return state_from_snapshot(std::move(snap).value());
}

TEST(Snapshot, RoundTripsTheStateWithoutBindings) {
  TempDir dir;
  // With umask 0 the process mask takes nothing away, so the 0600 checked below is the mode the
  // writer asks for. The mask is restored at once so later tests see the usual one.
  mode_t old_mask = umask(0);
  Status st = write_snapshot(default_fs(), dir.path(), full_state(), 1234);
  umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::string path = dir.file("quor.snapshot");
  EXPECT_EQ(testing::mode_of(path), 0600u);
  // The writer goes through "quor.snapshot.tmp". Its absence after a success shows the temporary
  // file was renamed over the target.
  EXPECT_FALSE(testing::exists(dir.file("quor.snapshot.tmp")));
  std::string text = read_file(path);
  ASSERT_FALSE(text.empty());
  // The file is pretty-printed: "{" on a line of its own at the start, and a final newline.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 2), "{\n");
  auto loaded = load(default_fs(), path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // The offset passed to write_snapshot (1234) comes back unchanged as last_aof_offset.
  EXPECT_EQ(loaded->last_aof_offset, 1234u);
  EXPECT_EQ(loaded->state, without_bindings(full_state()));
}

// The version written during a compaction's switch of logs and the
// carried history's name round-trip; a snapshot without them (as older
// engines write) loads with no history, and the history keys come last.
TEST(Snapshot, CarriesTheVersionAndTheHistoryName) {
  TempDir dir;
  // The extras are format_version 2, history id "00ff" and history bytes 1234, which are the
  // values checked after loading.
  ASSERT_TRUE(write_snapshot(default_fs(), dir.path(), full_state(), 7,
                             SnapshotExtras{2, "00ff", 1234})
                  .ok());
  const std::string text = read_file(dir.file("quor.snapshot"));
  EXPECT_NE(text.find("\"format_version\": 2,"), std::string::npos);
  // Matching the exact text pins the key order: history_id, then history_bytes, then the closing
  // brace.
  EXPECT_NE(text.find("  \"history_id\": \"00ff\",\n  \"history_bytes\": 1234\n}"),
            std::string::npos)
      << text;
  auto loaded = load(default_fs(), dir.file("quor.snapshot"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->extras.format_version, 2);
  EXPECT_EQ(loaded->extras.history_id, "00ff");
  EXPECT_EQ(loaded->extras.history_bytes, 1234u);
  EXPECT_EQ(loaded->state, without_bindings(full_state()));

  // A write without extras replaces the version 2 file at the same path. The result has no
  // "history" key and loads as format_version 1 with an empty history id.
  ASSERT_TRUE(write_snapshot(default_fs(), dir.path(), full_state(), 7).ok());
  EXPECT_EQ(read_file(dir.file("quor.snapshot")).find("history"), std::string::npos);
  loaded = load(default_fs(), dir.file("quor.snapshot"));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->extras.format_version, 1);
  EXPECT_EQ(loaded->extras.history_id, "");
}

TEST(Snapshot, CreatesTheDirectoryAndReplacesAStaleTemporaryFile) {
  TempDir dir;
  std::string data = dir.file("a/b");
  ASSERT_TRUE(mkdirs(default_fs(), data).ok());
  // The stale temporary file is far longer than an empty state's snapshot. The load below succeeds
  // only if the new text replaces it whole.
  write_file(data + "/quor.snapshot.tmp", std::string(100000, 'z'));
  ::chmod((data + "/quor.snapshot.tmp").c_str(), 0600);
  // "a/b/c" does not exist yet, so this success shows that write_snapshot creates the missing
  // directory.
  ASSERT_TRUE(write_snapshot(default_fs(), dir.file("a/b/c"), EngineState{}, 0).ok());
  ASSERT_TRUE(write_snapshot(default_fs(), data, EngineState{}, 7).ok());
  EXPECT_FALSE(testing::exists(data + "/quor.snapshot.tmp"));
  auto loaded = load(default_fs(), data + "/quor.snapshot");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->last_aof_offset, 7u);
}

TEST(Snapshot, MissingFileIsLogIo) {
  TempDir dir;
  auto r = load_snapshot(default_fs(), dir.file("quor.snapshot"));
  ASSERT_FALSE(r.ok());
  // A missing file is reported under the log I/O kind, as the OS text for ENOENT followed by "(os
  // error 2)".
  EXPECT_EQ(r.error().message(), "log I/O error: No such file or directory (os error 2)");
}

// Edits the text of a freshly written snapshot and loads it.
class SnapshotText : public ::testing::Test {
 protected:
  // Each test starts from a real snapshot of full_state at offset 99, so edits target text the
  // writer actually produced. The loops call SetUp again to reset text_ between cases.
  void SetUp() override {
    ASSERT_TRUE(write_snapshot(default_fs(), dir_.path(), full_state(), 99).ok());
    text_ = read_file(path());
  }
  std::string path() const { return dir_.file("quor.snapshot"); }
  // Only the first occurrence is replaced. The assertion stops a case from passing on an unedited
  // file if the writer's format changes.
  void replace(const std::string& from, const std::string& to) {
    size_t at = text_.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text_.replace(at, from.size(), to);
  }
  // Writes the edited text over the snapshot file and loads it by path, so the error message
  // contains the path.
  Result<SnapshotState> load_text() {
    write_file(path(), text_);
    return load(default_fs(), path());
  }
  TempDir dir_;
  std::string text_;
};

TEST_F(SnapshotText, ParserErrorsCarryPathAndPositionInTheFile) {
  struct Case {
    const char* name;
    size_t cut;  // keep this many bytes (0: the whole text)
    std::string from, to;
  } cases[] = {
      {"truncated", 0, "", ""},
      {"lower-case state name", 0, "\"Paused\"", "\"paused\""},
      {"missing key", 0, "\"format_version\"", "\"format_versio\""},
      {"trailing value", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::string name = c.name;
    // Cutting the text in half ends it in the middle of the object, so the parser reaches end of
    // input.
    if (name == "truncated") text_.resize(text_.size() / 2);
    // Adds a second JSON value after the complete object.
    if (name == "trailing value") text_ += "{}\n";
    if (!c.from.empty()) replace(c.from, c.to);
    auto r = load_text();
    ASSERT_FALSE(r.ok());
    // Decoding the same text directly gives the bare parser error. The load error must be exactly
    // that message, prefixed with "invalid snapshot: cannot read <path>: ".
    auto decoded = decode_snapshot(text_);
    ASSERT_FALSE(decoded.ok());
    EXPECT_GT(decoded.error().line, 1u);  // a line of the pretty-printed file
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidSnapshot);
    EXPECT_EQ(r.error().message(),
              "invalid snapshot: cannot read " + path() + ": " + decoded.error().message);
    // State names are matched case by case, and the error lists every accepted variant.
    if (name == "lower-case state name") {
      EXPECT_NE(r.error().message().find("unknown variant `paused`, expected one of `Scheduled`, "
                                         "`Running`, `Retrying`, `Dead`, `Orphaned`, `Paused`, "
                                         "`Cancelled`"),
                std::string::npos)
          << r.error().message();
    }
  }
}

TEST_F(SnapshotText, VersionChecks) {
  struct Case {
    const char* v;
    const char* format_version;
    std::string message;  // empty: loads
  } cases[] = {
      {"2", "0", "invalid snapshot: unsupported snapshot version 2"},
      {"0", "1", "invalid snapshot: unsupported snapshot version 0"},
      {"1", "0", "invalid snapshot: unsupported storage format version 0"},
      {"1", "9", "invalid snapshot: unsupported storage format version 9"},
      {"1", "1", ""},
  };
  // "v" and "format_version" are checked separately. The case "2"/"0" reports the "v" error, so
  // "v" is checked first; only format_version 1 loads here.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.v) + "/" + c.format_version);
    SetUp();
    // A plain snapshot contains "v": 1 and "format_version": 1. replace asserts that both are
    // present before editing them.
    replace("\"v\": 1,", std::string("\"v\": ") + c.v + ",");
    replace("\"format_version\": 1,", std::string("\"format_version\": ") + c.format_version + ",");
    auto r = load_text();
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST_F(SnapshotText, OtherEngineVersionAndMissingDurationLoad) {
  // A different engine_version is accepted. Removing the whole "duration_ms" entry, comma
  // included, still loads the same state.
  replace("\"engine_version\": \"0.1.1\"", "\"engine_version\": \"9.9.9\"");
  replace("\"duration_ms\": null,", "");
  auto r = load_text();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, without_bindings(full_state()));
}

// An injected failure at every call of write_snapshot, with and without a
// crash: the snapshot on disk is always complete, the old one or the new.
TEST(Snapshot, FailureAtEveryCallLeavesACompleteSnapshot) {
  // old_state has a single created timer. new_state drops the bindings so it can be compared with
  // a loaded state.
  EngineState old_state = testing::replay({TimerCreated{testing::spec_of("old")}});
  EngineState new_state = without_bindings(full_state());
  // The two crash modes decide whether directory changes that were not synced survive fs.crash.
  for (CrashMode mode : {CrashMode::kLoseDirOps, CrashMode::kKeepDirOps}) {
    for (bool crash : {false, true}) {
      // n picks which file-system call fails. The loop stops at the first n that no call reaches,
      // so every call of write_snapshot has been failed once.
      for (int n = 1;; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + (crash ? " crash" : ""));
        TempDir dir;
        // The old snapshot is written at offset 1 and the new one at 2, so last_aof_offset shows
        // which file was loaded.
        ASSERT_TRUE(write_snapshot(default_fs(), dir.path(), old_state, 1).ok());
        FaultyFileSystem fs(dir.path());
        fs.fail_any(n, ENOSPC);
        Status st = write_snapshot(fs, dir.path(), new_state, 2);
        bool hit = fs.fault_hit();
        if (!st.ok()) {
          EXPECT_EQ(st.error().message(), "log I/O error: No space left on device (os error 28)");
        }
        if (crash) fs.crash(mode);
        auto loaded = load(default_fs(), dir.file("quor.snapshot"));
        ASSERT_TRUE(loaded.ok()) << loaded.error().message();
        if (st.ok()) {
          EXPECT_EQ(loaded->state, new_state);
        } else if (loaded->last_aof_offset == 1) {
          EXPECT_EQ(loaded->state, old_state);
        } else {
          EXPECT_EQ(loaded->state, new_state);
        }
        if (!hit) break;
      }
    }
  }
}

}  // namespace
}  // namespace quor
