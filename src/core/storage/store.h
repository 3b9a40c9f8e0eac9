// The data directory: preparing and locking it, recovering EngineState from
// "quor.snapshot" and the log, and compacting the log into a new snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/model.h"
#include "core/result.h"
#include "core/storage/history.h"
#include "core/text.h"

namespace quor {

class FileSystem;  // storage/fs.h

// Creates the directory (mode 0700 from the start) and its parents, sets
// its mode to 0700 also when it existed, and checks that it took. Fails
// with LogIo when a symbolic link sits at the name of any file the program
// keeps in the directory: it would lead reads or writes outside.
Status prepare_data_dir(FileSystem& fs, const std::string& dir);

// Holds the exclusive flock on "quor.lock" until destroyed.
class DirLock {
 public:
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<DirLock>> lock_data_dir(FileSystem& fs, const std::string& dir);
  DirLock(FileSystem& fs, std::string path, int fd) : fs_(fs), path_(std::move(path)), fd_(fd) {}
  FileSystem& fs_;
  std::string path_;
  int fd_;
};

// DataDirLocked when another open handle (this process included) holds it.
Result<std::unique_ptr<DirLock>> lock_data_dir(FileSystem& fs, const std::string& dir);

struct Recovered {
  EngineState state;
  // Set when the last line of "quor.aof" was torn: the size to cut the file
  // back to before the next append.
  std::optional<uint64_t> aof_torn_at;
  // The runs the replayed log entries leave unsettled, by run id (runs
  // that only the snapshot shows are not here).
  RunMap<OpenRun> open_runs;
  // The carried history (history.h), settled; empty when there is none.
  HistoryRef history;
  // Where the records of "quor.aof" that the history does not hold begin.
  uint64_t log_from = 0;
  // The snapshot in place after recovery, if any.
  std::optional<Instant> snapshot_at;
  uint64_t snapshot_bytes = 0;
};

// Rebuilds the state from the snapshot and the log. A snapshot's offset
// points into "quor.aof", unless the log was rotated after it was written:
// a version 1 snapshot whose offset lies beyond the end of "quor.aof", or
// a version 2 snapshot while "quor.aof.old" exists. Then "quor.aof.old" is
// read from the offset and "quor.aof" from its start. In that case, and
// after any version 2 snapshot, a version 1 snapshot of the recovered state
// covering "quor.aof" is written before returning (the history it names
// grown by the records replayed), so that the directory is a plain one
// again. The carried history is settled first (settle_history).
Result<Recovered> recover(FileSystem& fs, const std::string& dir);

// The state "quor.snapshot" (if any) and "quor.aof" up to byte `end`
// describe, read the way recovery reads them, for a snapshot's offset that
// points into "quor.aof" (as it does while an engine runs). A compaction
// builds its snapshot from this rather than from the live state, so that
// the engine is not held while the state is copied.
Result<EngineState> state_through(FileSystem& fs, const std::string& dir, uint64_t end);

// Where a failed compaction stopped, so the engine knows which log is safe
// to keep appending to.
enum class CompactStage : uint8_t {
  kBeforeRename,  // "quor.aof" is untouched: keep appending to it
  kAfterRename,   // the log was rotated: appending to either file may lose entries
};
struct CompactError {
  EngineError error;
  CompactStage stage;
};

// Writes the snapshot (offset = log size), rotates "quor.aof" to
// "quor.aof.old", creates an empty synced log, writes the snapshot again
// with offset 0 and syncs the directory.
Result<void, CompactError> compact_store(FileSystem& fs, const std::string& dir,
                                         const EngineState& state);

}  // namespace quor
