// The data directory: preparation, the lock, recovery and compaction,
// including a crash or an injected failure at every call of a compaction.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "core/storage/history.h"
#include "core/storage/snapshot.h"
#include "core/storage/store.h"
#include "storage_fault_fs.h"
#include "storage_test_util.h"

namespace quor {
namespace {

using testing::TempDir;
using testing::exists;
using testing::read_file;
using testing::replay;
using testing::write_file;

// ---- prepare_data_dir and lock_data_dir ----

// The directory used to be made with 0777 less the umask and narrowed
// afterwards; under umask 000 it stood open to everyone in between. The
// narrowing fails here, so what mkdir made is what is seen.
TEST(DataDirectory, OwnerOnlyFromTheFirstInstant) {
  // The first chmod fails with EIO. Under umask 0, any permission bit beyond what prepare_data_dir
  // requests at creation would be visible.
  TempDir root;
  const std::string dir = root.file("a/b/data");
  FaultyFileSystem fs(root.path());
  fs.fail_call(FsOp::kChmod, 1, EIO);
  const mode_t old = ::umask(0);
  auto r = prepare_data_dir(fs, dir);
  ::umask(old);
  // The chmod failure is reported, but the directory already exists with its creation mode.
  ASSERT_FALSE(r.ok());
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(root.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);  // parents as before

  // Once the fault is cleared, a call on the existing directory succeeds.
  fs.clear_faults();
  EXPECT_TRUE(prepare_data_dir(fs, dir).ok());
}

TEST(PrepareDataDir, CreatesParentsAndSetsMode0700EveryTime) {
  TempDir dir;
  std::string data = dir.file("x/y/data");
  ASSERT_TRUE(prepare_data_dir(default_fs(), data).ok());
  EXPECT_EQ(testing::mode_of(data), 0700u);
  ::chmod(data.c_str(), 0755);
  ASSERT_TRUE(prepare_data_dir(default_fs(), data).ok());
  EXPECT_EQ(testing::mode_of(data), 0700u);
}

TEST(PrepareDataDir, FailuresAreLogIo) {
  TempDir dir;
  // A regular file at the path makes directory preparation fail, and the failure is reported as
  // kLogIo.
  write_file(dir.file("file"), "");
  Status st = prepare_data_dir(default_fs(), dir.file("file"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kLogIo);
  FaultyFileSystem fs(dir.path());
  // The first chmod fails with EPERM. Its message carries the OS text and "(os error 1)".
  fs.fail_call(FsOp::kChmod, 1, EPERM);
  st = prepare_data_dir(fs, dir.file("d"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "log I/O error: Operation not permitted (os error 1)");
}

TEST(LockDataDir, SecondLockFailsInTheSameProcessUntilReleased) {
  TempDir dir;
  // umask 0 makes the 0600 checked below the mode lock_data_dir requests for "quor.lock".
  mode_t old_mask = umask(0);
  auto first = lock_data_dir(default_fs(), dir.path());
  umask(old_mask);
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::string lock = dir.file("quor.lock");
  EXPECT_EQ((*first)->path(), lock);
  EXPECT_EQ(testing::mode_of(lock), 0600u);
  // The lock file holds no content.
  EXPECT_EQ(read_file(lock), "");

  // While the first handle is alive, a second lock from the same process is refused. detail()
  // holds just the lock path.
  auto second = lock_data_dir(default_fs(), dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::kDataDirLocked);
  EXPECT_EQ(second.error().message(), "data directory is already locked: " + lock);
  EXPECT_EQ(second.error().detail(), lock);

  // Destroying the handle releases the lock. The file itself stays, and locking it again succeeds.
  first.value().reset();
  auto third = lock_data_dir(default_fs(), dir.path());
  EXPECT_TRUE(third.ok());
  EXPECT_TRUE(exists(lock));
}

TEST(LockDataDir, HeldAgainstAnotherProcess) {
  TempDir dir;
  auto held = lock_data_dir(default_fs(), dir.path());
  ASSERT_TRUE(held.ok());
  // The parent holds the lock across the fork. The child exits with 0 only if its own attempt is
  // refused with kDataDirLocked, and it uses _exit so it skips the test framework's exit handlers.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = lock_data_dir(default_fs(), dir.path());
    _exit(!r.ok() && r.error().kind() == ErrorKind::kDataDirLocked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LockDataDir, AnyLockFailureIsDataDirLockedAndOpenFailureIsLogIo) {
  TempDir dir;
  FaultyFileSystem fs(dir.path());
  // Even EINTR from the lock call is reported as kDataDirLocked, and the opened lock file is
  // closed again.
  fs.fail_call(FsOp::kLock, 1, EINTR);
  auto r = lock_data_dir(fs, dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kDataDirLocked);
  EXPECT_EQ(fs.calls(FsOp::kClose), 1);  // the lock file was closed again
  fs.clear_faults();
  // A failure to open the lock file is a log I/O error carrying the OS text for EACCES.
  fs.fail_call(FsOp::kOpen, 1, EACCES);
  r = lock_data_dir(fs, dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "log I/O error: Permission denied (os error 13)");
}

// ---- recover ----

class Recovery : public ::testing::Test {
 protected:
  std::string aof() const { return dir_.file("quor.aof"); }
  std::string old() const { return dir_.file("quor.aof.old"); }
  std::string snap() const { return dir_.file("quor.snapshot"); }

  // Captures stderr around recover, so tests can check the warnings it prints.
  Result<Recovered> run() {
    ::testing::internal::CaptureStderr();
    auto r = recover(default_fs(), dir_.path());
    stderr_ = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // Appends through open_aof, which creates "quor.aof" if it is missing and extends it otherwise.
  void append(const std::vector<Event>& events) {
    auto log = open_aof(default_fs(), aof());
    ASSERT_TRUE(log.ok());
    for (const Event& e : events) ASSERT_TRUE((*log)->append(e).ok());
  }

  TempDir dir_;
  std::string stderr_;
};

TEST_F(Recovery, FreshDirectoryCreatesAnEmptyLogAndNoSnapshot) {
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, EngineState{});
  EXPECT_FALSE(r->aof_torn_at);
  EXPECT_EQ(read_file(aof()), "");
  // The log recovery creates carries no group or other permission bits.
  EXPECT_EQ(testing::mode_of(aof()) & 077, 0u);
  EXPECT_FALSE(exists(snap()));
}

TEST_F(Recovery, LogWithoutSnapshotReplaysEverything) {
  auto events = testing::sample_events();
  // TimerResumed is added; the resumed timer ends Orphaned because the replayed state holds no
  // binding for it.
  events.push_back(TimerResumed{"timer-0", testing::at_second(100)});
  append(events);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, replay(events));
  EXPECT_EQ(r->state.states.at("timer-0"), TimerState::kOrphaned);  // resumed, unbound
  EXPECT_EQ(stderr_, "");
}

TEST_F(Recovery, SnapshotPlusLogAfterItsOffset) {
  auto events = testing::sample_events();
  // The snapshot's offset is the log's byte size after the first five events, so recovery replays
  // only the entries appended after it.
  std::vector<Event> first(events.begin(), events.begin() + 5);
  std::vector<Event> rest(events.begin() + 5, events.end());
  append(first);
  uint64_t m = read_file(aof()).size();
  ASSERT_TRUE(write_snapshot(default_fs(), dir_.path(), replay(first), m).ok());
  append(rest);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, replay(events));
}

TEST_F(Recovery, SnapshotAtOffsetZeroWithoutALog) {
  EngineState s = replay(testing::sample_events());
  ASSERT_TRUE(write_snapshot(default_fs(), dir_.path(), s, 0).ok());
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, s);
  // With the snapshot at offset 0 and no log, recovery creates an empty "quor.aof".
  EXPECT_EQ(read_file(aof()), "");
}

TEST_F(Recovery, OffsetBeyondTheLogWithoutRotatedLogIsInvalidSnapshot) {
  ASSERT_TRUE(write_snapshot(default_fs(), dir_.path(), EngineState{}, 500).ok());
  // The log is 100 bytes (99 spaces and a newline) and the offset is 500. With no "quor.aof.old"
  // to read from, the snapshot is rejected and the error names both paths.
  write_file(aof(), std::string(99, ' ') + "\n");
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidSnapshot);
  EXPECT_EQ(r.error().message(), "invalid snapshot: snapshot points to AOF offset 500, but " +
                                     aof() + " is shorter and " + old() + " is missing");
}

TEST_F(Recovery, BadSnapshotFailsWithoutFallingBackToTheLog) {
  append(testing::sample_events());
  // The snapshot is cut short. Recovery fails instead of rebuilding from the log, even though the
  // log alone holds every event.
  write_file(snap(), "{\n  \"v\": 1,\n");
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidSnapshot);
  EXPECT_EQ(r.error().message().rfind("invalid snapshot: cannot read " + snap() + ": EOF while", 0),
            0u)
      << r.error().message();
}

TEST_F(Recovery, RotatedLogIsReadFromTheOffsetThenTheNewLog) {
  auto events = testing::sample_events();
  std::vector<Event> before(events.begin(), events.begin() + 4);
  std::vector<Event> rotated(events.begin() + 4, events.begin() + 9);
  std::vector<Event> fresh(events.begin() + 9, events.end());
  // The rotated log holds events 0–8, and the snapshot offset m ends event 3. Recovery therefore
  // reads events 4–8 from "quor.aof.old" and then the new log from its start.
  write_file(old(), testing::log_of(before) + testing::log_of(rotated));
  uint64_t m = testing::log_of(before).size();
  ASSERT_TRUE(write_snapshot(default_fs(), dir_.path(), replay(before), m).ok());

  // No "quor.aof" yet: it is created empty.
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<Event> upto(events.begin(), events.begin() + 9);
  EXPECT_EQ(r->state, replay(upto));
  EXPECT_TRUE(exists(aof()));

  append(fresh);
  r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, replay(events));
}

// Once the new log grows past the rotated offset, the entries appended
// after a recovery of the rotated case must still be read from its start.
TEST_F(Recovery, NewLogGrowingPastTheRotatedOffsetKeepsEveryEntry) {
  auto events = testing::sample_events(6);
  std::vector<Event> before(events.begin(), events.begin() + 2);
  // The snapshot offset equals the rotated log's whole size, so nothing past the snapshot is read
  // from the rotated log.
  write_file(old(), testing::log_of(before));
  ASSERT_TRUE(
      write_snapshot(default_fs(), dir_.path(), replay(before), read_file(old()).size()).ok());
  write_file(aof(), "");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<Event> later(events.begin() + 2, events.end());
  append(later);
  // This makes the new log long enough that the snapshot offset would fall inside it.
  ASSERT_GT(read_file(aof()).size(), read_file(old()).size());
  r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, replay(events));
}

// A version 2 snapshot (written while a compaction switches logs) reads
// "quor.aof.old" whenever it exists, however long the new log has grown
// (a version 1 snapshot would read the new log from the offset), and
// reads "quor.aof" from the offset while it does not. Either way recovery
// leaves a version 1 snapshot behind, and the history it names takes in
// the replayed records.
TEST_F(Recovery, VersionTwoSnapshotReadsTheRotatedLogWhileItExists) {
  auto events = testing::sample_events(6);
  std::vector<Event> before(events.begin(), events.begin() + 2);
  std::vector<Event> tail(events.begin() + 2, events.begin() + 4);
  std::vector<Event> fresh(events.begin() + 4, events.end());
  const uint64_t m = testing::log_of(before).size();
  for (bool rotated : {true, false}) {
    SCOPED_TRACE(rotated ? "rotated" : "not yet rotated");
    TempDir dir;
    const std::string log = dir.file("quor.aof");
    write_file(log, testing::log_of(before));
    // The history covers "quor.aof" from byte 0 to its current end, which at this point holds the
    // two "before" events.
    auto history = write_history(default_fs(), dir.path(), {}, {LogRange{log, 0, std::nullopt}},
                                 replay(before), testing::at_second(0), HistoryPolicy{});
    ASSERT_TRUE(history.ok());
    ASSERT_TRUE(write_snapshot(default_fs(), dir.path(), replay(before), m,
                               SnapshotExtras{2, history->id, history->bytes})
                    .ok());
    if (rotated) {
      // Rotated: the old log has "before" and "tail", and the new log has only "fresh" yet is
      // longer than m. Otherwise a single log holds all six events.
      write_file(dir.file("quor.aof.old"), testing::log_of(before) + testing::log_of(tail));
      write_file(log, testing::log_of(fresh));
      ASSERT_GT(read_file(log).size(), m);
    } else {
      write_file(log, testing::log_of(before) + testing::log_of(tail) + testing::log_of(fresh));
    }
    auto r = recover(default_fs(), dir.path());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->state, replay(events));
    auto snap = load_snapshot(default_fs(), dir.file("quor.snapshot"));
    ASSERT_TRUE(snap.ok());
    // Recovery rewrites the snapshot as version 1, with its offset and log_from both at the end of
    // "quor.aof".
    EXPECT_EQ(snap->format_version, 1);
    EXPECT_EQ(snap->last_aof_offset, read_file(log).size());
    EXPECT_EQ(r->log_from, read_file(log).size());
    std::vector<Event> carried;
    // The history holds all six events: recovery adds the replayed tail and fresh entries to the
    // two it started with.
    ASSERT_TRUE(scan_history(default_fs(), dir.path(), [&](LogEntry&& e) {
                  carried.push_back(e.event);
                }).ok());
    EXPECT_EQ(carried, events);
    // Opened again: a plain directory, the same state.
    auto again = recover(default_fs(), dir.path());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->state, replay(events));
  }
}

TEST_F(Recovery, TornTailOfTheLogIsReportedForRepair) {
  auto events = testing::sample_events();
  append(events);
  std::string good = read_file(aof());
  // The first 40 bytes of a line are added without a newline, like an append cut off mid-write.
  write_file(aof(), good + testing::line_of(events[0]).substr(0, 40));
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, replay(events));
  // aof_torn_at is the byte where the partial line starts. The warning gives its line number, one
  // past the complete lines.
  EXPECT_EQ(r->aof_torn_at, good.size());
  EXPECT_NE(stderr_.find("[quor] WARNING: ignoring truncated log tail at line " +
                         std::to_string(events.size() + 1) + " in " + aof() + ": EOF while"),
            std::string::npos)
      << stderr_;
  EXPECT_EQ(read_file(aof()).size(), good.size() + 40);  // recovery changes nothing

  // The engine's repair: cut back, then append.
  auto log = open_aof(default_fs(), aof());
  ASSERT_TRUE(log.ok());
  // The engine cuts the log back to the torn offset before appending, so the new entry starts on a
  // clean line.
  ASSERT_TRUE((*log)->truncate_to(*r->aof_torn_at).ok());
  ASSERT_TRUE((*log)->append(events[1]).ok());
  events.push_back(events[1]);
  r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, replay(events));
  EXPECT_EQ(stderr_, "");
}

TEST_F(Recovery, TornTailOfTheRotatedLogIsNotReportedForRepair) {
  std::vector<Event> events = testing::sample_events(1);
  std::string log = testing::log_of(events);
  write_file(old(), log + log.substr(0, 30));
  // The snapshot offset is the end of the one complete entry, so the torn 30 bytes after it in the
  // rotated log are read.
  ASSERT_TRUE(write_snapshot(default_fs(), dir_.path(), EngineState{}, log.size()).ok());
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Only "quor.aof" is offered for repair. A torn rotated log is just warned about, naming its
  // path.
  EXPECT_FALSE(r->aof_torn_at);
  EXPECT_NE(stderr_.find(" in " + old() + ": "), std::string::npos);
}

TEST_F(Recovery, CorruptLineFailsRecovery) {
  append(testing::sample_events());
  std::string text = read_file(aof());
  write_file(aof(), "\n" + text.substr(0, 30) + "\n" + text);
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kCorruptLogLine);
  EXPECT_EQ(r.error().message().rfind("corrupt log line 2 in " + aof() + ": ", 0), 0u);
}

// ---- compact_store ----

TEST(Compact, RotatesTheLogAndLeavesASnapshotAtOffsetZero) {
  TempDir dir;
  auto events = testing::sample_events();
  std::vector<Event> first(events.begin(), events.begin() + 6);
  std::vector<Event> second(events.begin() + 6, events.end());
  auto append = [&](const std::vector<Event>& es) {
    auto log = open_aof(default_fs(), dir.file("quor.aof"));
    ASSERT_TRUE(log.ok());
    for (const Event& e : es) ASSERT_TRUE((*log)->append(e).ok());
  };
  append(first);
  std::string log1 = read_file(dir.file("quor.aof"));
  // Compaction renames the log to "quor.aof.old", creates an empty owner-only "quor.aof", and
  // leaves a snapshot at offset 0.
  ASSERT_TRUE(compact_store(default_fs(), dir.path(), replay(first)).ok());
  EXPECT_EQ(read_file(dir.file("quor.aof")), "");
  EXPECT_EQ(testing::mode_of(dir.file("quor.aof")) & 077, 0u);
  EXPECT_EQ(read_file(dir.file("quor.aof.old")), log1);
  auto snap = load_snapshot(default_fs(), dir.file("quor.snapshot"));
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->last_aof_offset, 0u);

  append(second);
  std::string log2 = read_file(dir.file("quor.aof"));
  ASSERT_TRUE(compact_store(default_fs(), dir.path(), replay(events)).ok());
  // The second compaction replaces "quor.aof.old" with the second log only; the first log's
  // entries live on in the snapshot.
  EXPECT_EQ(read_file(dir.file("quor.aof.old")), log2);  // only what came between
  auto r = recover(default_fs(), dir.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->state, replay(events));
}

TEST(Compact, MissingLogRenamesNothing) {
  TempDir dir;
  EngineState s = replay(testing::sample_events());
  // With no log to rotate, compaction still creates an empty "quor.aof" and a snapshot at offset
  // 0.
  ASSERT_TRUE(compact_store(default_fs(), dir.path(), s).ok());
  EXPECT_FALSE(exists(dir.file("quor.aof.old")));
  EXPECT_EQ(read_file(dir.file("quor.aof")), "");
  auto snap = load_snapshot(default_fs(), dir.file("quor.snapshot"));
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->last_aof_offset, 0u);
  auto r = recover(default_fs(), dir.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->state, s);
}

// A directory with a log of `events` (and, optionally, an earlier
// compaction), an engine's open log handle, and the state it would compact.
struct CompactFixture {
  // Appends the first four events. If compacted_before, it compacts and reopens "quor.aof",
  // because the earlier handle now refers to the rotated file. It then appends the rest, so state
  // matches every event.
  explicit CompactFixture(bool compacted_before) {
    events = testing::sample_events();
    std::vector<Event> head(events.begin(), events.begin() + 4);
    auto log = open_aof(default_fs(), dir.file("quor.aof"));
    EXPECT_TRUE(log.ok());
    for (const Event& e : head) EXPECT_TRUE((*log)->append(e).ok());
    if (compacted_before) {
      EXPECT_TRUE(compact_store(default_fs(), dir.path(), replay(head)).ok());
      log = open_aof(default_fs(), dir.file("quor.aof"));
    }
    for (size_t i = head.size(); i < events.size(); ++i) {
      EXPECT_TRUE((*log)->append(events[i]).ok());
    }
    state = replay(events);
  }
  // Opens the engine's handle through `fs`, as the engine holds it.
  std::unique_ptr<Aof> engine_log(FileSystem& fs) {
    // The handle is opened through the given file system so that its calls and any crash apply to
    // it.
    auto log = open_aof(fs, dir.file("quor.aof"));
    EXPECT_TRUE(log.ok());
    return log.ok() ? std::move(log).value() : nullptr;
  }

  TempDir dir;
  std::vector<Event> events;
  EngineState state;
};

// kLate cancels "timer-1" at second 1000; it is the entry appended after each recovery.
const Event kLate = TimerCancelled{"timer-1", testing::at_second(1000)};

// Recovers through `fs`, checks the state, then appends more entries to
// the recovered directory (after the engine's torn-tail repair) and checks
// that it is recovered too.
void expect_recovers(FileSystem& fs, const std::string& dir, const EngineState& want) {
  ::testing::internal::CaptureStderr();
  // Stderr is captured and thrown away, which hides the torn-tail warnings that crash points can
  // cause.
  auto r = recover(fs, dir);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, want);
  auto log = open_aof(fs, join_path(dir, "quor.aof"));
  ASSERT_TRUE(log.ok()) << log.error().message();
  // The engine's repair: cut the torn tail before appending.
  if (r->aof_torn_at) {
    ASSERT_TRUE((*log)->truncate_to(*r->aof_torn_at).ok());
  }
  // Grow the log past the rotated log's size, so a snapshot offset left
  // over from an interrupted compaction would point into the new log.
  uint64_t old_size = 0;
  if (auto st = fs.stat(join_path(dir, "quor.aof.old")); st.ok()) old_size = st->size;
  // Appends at least once and keeps going until the new log is longer than "quor.aof.old", whose
  // size is 0 when it is missing.
  do {
    ASSERT_TRUE((*log)->append(kLate).ok());
  } while ((*log)->size() <= old_size);
  EngineState more = want;
  // The expected state applies kLate once, however many times it was appended.
  quor::apply(more, kLate);
  ::testing::internal::CaptureStderr();
  auto again = recover(fs, dir);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->state, more);
}

// The process dies at every file-system call of a compaction in turn, on a
// file system that keeps or loses unsynced directory changes: recovery
// always yields the compacted state, and the directory keeps working.
TEST(CompactCrash, EveryCrashPointRecoversTheCompactedState) {
  for (bool compacted_before : {false, true}) {
    for (CrashMode mode : {CrashMode::kLoseDirOps, CrashMode::kKeepDirOps}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE("die at call " + std::to_string(n) +
                     (mode == CrashMode::kKeepDirOps ? " keep-dir-ops" : " lose-dir-ops") +
                     (compacted_before ? " second compaction" : ""));
        CompactFixture fx(compacted_before);
        FaultyFileSystem fs(fx.dir.path());
        // The engine's handle is opened before the faults are cleared, so die_at(n) counts only
        // the compaction's calls.
        auto log = fx.engine_log(fs);
        fs.clear_faults();
        fs.die_at(n);
        auto result = compact_store(fs, fx.dir.path(), fx.state);
        bool hit = fs.fault_hit();
        // The handle is closed before the crash, the way a dying process loses it.
        log.reset();
        fs.crash(mode);
        expect_recovers(fs, fx.dir.path(), fx.state);
        // The first n that no call reaches means the compaction ran to the end, so it must have
        // succeeded.
        if (!hit) {
          EXPECT_TRUE(result.ok());
          break;
        }
      }
    }
  }
}

// An injected failure at every call of a compaction: the engine then keeps
// appending to its old handle when the failure came before the rotation,
// and stops otherwise. Recovery, with or without a crash, returns every
// acknowledged entry and nothing else.
TEST(CompactFailure, EveryFailedCallKeepsEveryAcknowledgedEntry) {
  for (bool crash : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("fail call " + std::to_string(n) + (crash ? " then crash" : ""));
      CompactFixture fx(false);
      FaultyFileSystem fs(fx.dir.path());
      auto log = fx.engine_log(fs);
      fs.clear_faults();
      // The n-th file-system call of the compaction fails with EIO.
      fs.fail_any(n, EIO);
      auto result = compact_store(fs, fx.dir.path(), fx.state);
      bool hit = fs.fault_hit();
      fs.clear_faults();
      EngineState want = fx.state;
      if (result.ok()) {
        // After a successful compaction the old handle refers to the rotated file, so the engine
        // opens "quor.aof" again.
        log.reset();  // the engine reopens "quor.aof"
        auto fresh = open_aof(fs, fx.dir.file("quor.aof"));
        ASSERT_TRUE(fresh.ok());
        log = std::move(fresh).value();
      } else {
        // Every injected failure is reported under the log I/O kind.
        EXPECT_EQ(result.error().error.kind(), ErrorKind::kLogIo);
      }
      // Before the rename the old handle still names "quor.aof", so appending kLate is
      // acknowledged. After it the engine stops, and kLate must not appear.
      if (result.ok() || result.error().stage == CompactStage::kBeforeRename) {
        ASSERT_TRUE(log->append(kLate).ok());
        quor::apply(want, kLate);
      }
      log.reset();
      // Directory changes that were not synced are lost in this crash.
      if (crash) fs.crash(CrashMode::kLoseDirOps);
      expect_recovers(fs, fx.dir.path(), want);
      if (!hit) {
        EXPECT_TRUE(result.ok());
        break;
      }
    }
  }
}

TEST(CompactFailure, StageTellsWhetherTheLogWasRotated) {
  struct Case {
    FsOp op;
    int n;
    CompactStage stage;
  } cases[] = {
      {FsOp::kOpen, 1, CompactStage::kBeforeRename},    // first snapshot's temporary file
      {FsOp::kRename, 1, CompactStage::kBeforeRename},  // first snapshot's rename
      {FsOp::kRename, 2, CompactStage::kBeforeRename},  // rotation of the log
      {FsOp::kOpen, 3, CompactStage::kAfterRename},     // new log
      {FsOp::kRename, 3, CompactStage::kAfterRename},   // second snapshot's rename
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fs_op_name(c.op)) + " " + std::to_string(c.n));
    CompactFixture fx(false);
    FaultyFileSystem fs(fx.dir.path());
    fs.fail_call(c.op, c.n, EIO);
    auto result = compact_store(fs, fx.dir.path(), fx.state);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().stage, c.stage);
    EXPECT_EQ(result.error().error.message(), "log I/O error: Input/output error (os error 5)");
    // "quor.aof.old" exists exactly when the reported stage is after the rename.
    EXPECT_EQ(exists(fx.dir.file("quor.aof.old")), c.stage == CompactStage::kAfterRename);
  }
}

}  // namespace
}  // namespace quor
