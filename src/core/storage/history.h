// The carried history "quor.history": the records that compaction folded
// into the snapshot, kept so that `history` still shows them.
//
// The file is one header line, {"quor_history":1,"id":"<hex>"}, followed by
// log lines exactly as the log holds them. A snapshot names its history by
// that id and a byte count (record.h): the file's first `bytes` bytes hold
// the history of every record the snapshot's state includes; the records
// after the snapshot's offset are still in the log. Bytes past the count
// are left over from an interrupted compaction and are cut off at open.
//
// A compaction writes a new, trimmed file as "quor.history.new" and names it
// in the snapshot it writes next; only then is the file renamed
// "quor.history". Records appended to the history later (the tail a
// compaction carries over, the replay of an interrupted one) go to the end
// of the named file before the snapshot that counts them is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/result.h"

namespace quor {

class FileSystem;  // storage/fs.h

inline constexpr const char* kHistoryFile = "quor.history";
inline constexpr const char* kHistoryNewFile = "quor.history.new";

// What is kept when a history is rewritten: each timer's last `per_timer`
// records, and besides those every record younger than `recent_seconds`,
// newest first, up to `recent_bound` records in all. Every record of a
// timer cancelled longer than `recent_seconds` ago is dropped.
struct HistoryPolicy {
  size_t per_timer = 100;
  int64_t recent_seconds = 7 * 24 * 3600;
  size_t recent_bound = 200000;
};

// The history a snapshot names; an empty id names none.
struct HistoryRef {
  std::string id;
  uint64_t bytes = 0;
  bool operator==(const HistoryRef&) const = default;
};

// Part of a log: the bytes from `from` to `to` (or to the end).
struct LogRange {
  std::string path;
  uint64_t from = 0;
  std::optional<uint64_t> to;
};

// At open, before anything reads the history: makes "quor.history" the file
// `ref` names (a "quor.history.new" with that id is renamed over it, any
// other is removed) and cuts it back to `ref.bytes`. When no file holds the
// named history (removed by hand, say), a warning goes to stderr and the
// empty ref is returned: the history then starts with the log. LogIo when
// a file cannot be read, renamed or cut.
Result<HistoryRef> settle_history(FileSystem& fs, const std::string& dir, const HistoryRef& ref);

// Streams the records of "quor.history" (after the header) to `fn`.
Status scan_history(FileSystem& fs, const std::string& dir,
                    const std::function<void(LogEntry&&)>& fn);

// Writes "quor.history.new" (synced, not yet named by any snapshot): the
// records of the history `prev` names, then those of `logs`, trimmed by
// `policy` as of `now`. `state` tells which timers are cancelled. Returns
// the ref a snapshot names it by.
Result<HistoryRef> write_history(FileSystem& fs, const std::string& dir, const HistoryRef& prev,
                                 const std::vector<LogRange>& logs, const EngineState& state,
                                 Instant now, const HistoryPolicy& policy);

// Appends the bytes of `logs` to the end of the history `ref` names
// (synced) and returns the ref that counts them. Nothing to append, or no
// history named, returns `ref` unchanged.
Result<HistoryRef> append_history(FileSystem& fs, const std::string& dir, const HistoryRef& ref,
                                  const std::vector<LogRange>& logs);

}  // namespace quor
