#include "core/storage/store.h"

#include <fcntl.h>

#include <cstdio>

#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "core/storage/snapshot.h"

namespace quor {

namespace {
constexpr const char* kLockFile = "quor.lock";
constexpr const char* kAofFile = "quor.aof";
constexpr const char* kOldAofFile = "quor.aof.old";
}  // namespace

Status prepare_data_dir(FileSystem& fs, const std::string& dir) {
  QUOR_TRY(mkdirs(fs, dir, 0700));
  auto changed = fs.chmod(dir, 0700);
  if (!changed.ok()) return io_error(changed.error());
  auto info = fs.stat(dir);
  if (!info.ok()) return io_error(info.error());
  if ((info->mode & 0777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", info->mode & 0777);
    return EngineError::log_io("data directory " + dir + " has mode " + mode +
                               " instead of 0700");
  }
  // Every name the program creates in the directory.
  static constexpr const char* kNames[] = {
      kLockFile,   kAofFile,    kOldAofFile,  kSnapshotFile,    kSnapshotTmpFile,
      kHistoryFile, kHistoryNewFile, "quor.port", "quor.sock", "quor.token", "quor.token.tmp"};
  for (const char* name : kNames) {
    const std::string path = join_path(dir, name);
    auto st = fs.lstat(path);
    if (st.ok() && st->is_symlink) {
      return EngineError::log_io("refusing to follow the symbolic link " + path);
    }
  }
  return ok_status();
}

DirLock::~DirLock() { (void)fs_.close(fd_); }

Result<std::unique_ptr<DirLock>> lock_data_dir(FileSystem& fs, const std::string& dir) {
  std::string path = join_path(dir, kLockFile);
  auto fd = fs.open(path, O_RDWR | O_CREAT, 0600);
  if (!fd.ok()) return io_error(fd.error());
  // The lock belongs to this open file description, so a second open in
  // this process is refused as well.
  if (!fs.lock(*fd).ok()) {
    (void)fs.close(*fd);
    return EngineError::data_dir_locked(path);
  }
  return std::unique_ptr<DirLock>(new DirLock(fs, std::move(path), *fd));
}

Result<Recovered> recover(FileSystem& fs, const std::string& dir) {
  const std::string aof = join_path(dir, kAofFile);
  const std::string old = join_path(dir, kOldAofFile);
  const std::string snap = join_path(dir, kSnapshotFile);

  Recovered out;
  auto replay = [&out](LogEntry&& entry) {
    track_open_run(out.open_runs, out.state, entry.event);
    quor::apply(out.state, entry.event);
  };

  if (!fs.stat(snap).ok()) {
    QUOR_TRY(open_aof(fs, aof));
    // A history file written for a snapshot that never landed.
    QUOR_TRY(settle_history(fs, dir, HistoryRef{}));
    auto tail = scan_log(fs, aof, 0, replay);
    if (!tail.ok()) return std::move(tail).error();
    out.aof_torn_at = tail->torn_at;
    return out;
  }

  auto snapshot = load_snapshot(fs, snap);
  if (!snapshot.ok()) return std::move(snapshot).error();
  auto loaded = state_from_snapshot(std::move(snapshot).value());
  if (!loaded.ok()) return std::move(loaded).error();
  out.state = std::move(loaded->state);
  out.snapshot_at = loaded->created_at;
  const uint64_t m = loaded->last_aof_offset;
  const SnapshotExtras& extras = loaded->extras;
  auto history = settle_history(fs, dir, HistoryRef{extras.history_id, extras.history_bytes});
  if (!history.ok()) return std::move(history).error();
  out.history = std::move(history).value();

  auto aof_info = fs.stat(aof);
  const uint64_t size = aof_info.ok() ? aof_info->size : 0;
  const bool has_old = fs.stat(old).ok();
  const bool rotated = extras.format_version == 2 ? has_old : m > size;
  if (rotated ? !has_old : m > size) {
    return EngineError::invalid_snapshot("snapshot points to AOF offset " + std::to_string(m) +
                                         ", but " + aof + " is shorter and " + old +
                                         " is missing");
  }
  std::vector<LogRange> replayed;
  if (rotated) {
    QUOR_TRY(open_aof(fs, old));
    auto old_tail = scan_log(fs, old, m, replay);
    if (!old_tail.ok()) return std::move(old_tail).error();
    replayed.push_back(LogRange{old, m, old_tail->torn_at.value_or(old_tail->end)});
  }
  const uint64_t from = rotated ? 0 : m;
  QUOR_TRY(open_aof(fs, aof));
  auto tail = scan_log(fs, aof, from, replay);
  if (!tail.ok()) return std::move(tail).error();
  out.aof_torn_at = tail->torn_at;
  const uint64_t end = tail->torn_at.value_or(tail->end);
  out.log_from = from;

  if (rotated || extras.format_version != 1) {
    // Finish the interrupted compaction: once "quor.aof" grows past the old
    // offset, a version 1 snapshot would be read as pointing into the new
    // log and the next open would skip (or split) its first entries. A
    // snapshot of what was just replayed, covering "quor.aof" up to its
    // last complete line, makes the directory a normal one again; the
    // history first takes in the records it folds.
    replayed.push_back(LogRange{aof, from, end});
    auto grown = append_history(fs, dir, out.history, replayed);
    if (!grown.ok()) return std::move(grown).error();
    out.history = std::move(grown).value();
    QUOR_TRY(write_snapshot(fs, dir, out.state, end,
                            SnapshotExtras{1, out.history.id, out.history.bytes}));
    out.log_from = end;
  }
  if (auto info = fs.stat(snap); info.ok()) out.snapshot_bytes = info->size;
  return out;
}

Result<EngineState> state_through(FileSystem& fs, const std::string& dir, uint64_t end) {
  const std::string snap = join_path(dir, kSnapshotFile);
  EngineState state;
  uint64_t from = 0;
  if (fs.stat(snap).ok()) {
    auto snapshot = load_snapshot(fs, snap);
    if (!snapshot.ok()) return std::move(snapshot).error();
    auto loaded = state_from_snapshot(std::move(snapshot).value());
    if (!loaded.ok()) return std::move(loaded).error();
    state = std::move(loaded->state);
    from = loaded->last_aof_offset;
  }
  if (from > end) {
    return EngineError::invalid_snapshot("snapshot points to AOF offset " + std::to_string(from) +
                                         ", past the " + std::to_string(end) +
                                         " bytes to compact");
  }
  auto tail = scan_log_range(fs, join_path(dir, kAofFile), from, end,
                             [&state](LogEntry&& e) { quor::apply(state, e.event); });
  if (!tail.ok()) return std::move(tail).error();
  return state;
}

Result<void, CompactError> compact_store(FileSystem& fs, const std::string& dir,
                                         const EngineState& state) {
  const std::string aof = join_path(dir, kAofFile);
  const std::string old = join_path(dir, kOldAofFile);
  auto before = [](EngineError e) { return CompactError{std::move(e), CompactStage::kBeforeRename}; };
  auto after = [](EngineError e) { return CompactError{std::move(e), CompactStage::kAfterRename}; };

  // 1-2. Snapshot covering the whole current log.
  auto info = fs.stat(aof);
  const uint64_t a = info.ok() ? info->size : 0;
  if (Status s = write_snapshot(fs, dir, state, a); !s.ok()) return before(std::move(s).error());

  // 3. Rotate the log.
  if (fs.stat(aof).ok()) {
    (void)fs.unlink(old);
    auto renamed = fs.rename(aof, old);
    if (!renamed.ok()) return before(io_error(renamed.error()));
  }

  // 4-5. A new, empty, synced log.
  auto fd = fs.open(aof, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd.ok()) return after(io_error(fd.error()));
  auto synced = fs.sync(*fd);
  if (!synced.ok()) {
    (void)fs.close(*fd);
    return after(io_error(synced.error()));
  }

  // 6-7. The snapshot now covers nothing of the new log; make it all durable.
  Status s = write_snapshot(fs, dir, state, 0);
  if (s.ok()) s = sync_dir(fs, dir.empty() ? "." : dir);

  // 8. The engine reopens the log through open_aof.
  (void)fs.close(*fd);
  if (!s.ok()) return after(std::move(s).error());
  return {};
}

}  // namespace quor
