// The exact JSON text of log entries and snapshots.
//
// Log lines are compact JSON with keys in declaration order and tag keys
// first; snapshots are the same records pretty-printed. Readers accept keys
// in any order, skip unknown keys, and report errors with the JSON layer's
// position suffix and error class (an end-of-input error on the last line of
// a log is a torn write).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/model.h"
#include "core/result.h"

namespace quor {

// Compact text of an entry, without a trailing newline. Appends to *out.
void encode_log_line(const LogEntry& entry, std::string* out);
std::string encode_log_line(const LogEntry& entry);

// Parses one line (surrounding whitespace already removed).
Result<LogEntry, json::ParseError> parse_log_line(std::string_view line);

// The entry as a generic JSON value with the same keys and values.
json::Value log_entry_to_json(const LogEntry& entry);
// A timer definition as a generic JSON value, in the form log lines use.
json::Value timer_spec_to_json(const TimerSpec& spec);

inline constexpr const char* kEngineVersion = "0.1.1";

// The persistent state at one moment plus the log offset it covers.
// `state.bindings` is never written and is empty after decoding.
//
// format_version 2 marks a snapshot written while a compaction switches
// logs: its offset points into the log that is, or is about to be,
// renamed "quor.aof.old" (storage/store.h). Readers that only know
// version 1 refuse it instead of replaying the wrong file.
//
// "history_id" and "history_bytes", written only when a history file is
// carried (storage/history.h), name the file whose first `history_bytes`
// bytes hold the history of every record the state includes. Readers that
// do not know them skip them.
struct Snapshot {
  uint8_t v = 1;
  uint8_t format_version = 1;
  std::string engine_version = kEngineVersion;
  Instant created_at;
  uint64_t last_aof_offset = 0;
  EngineState state;
  std::string history_id;  // empty: no history carried
  uint64_t history_bytes = 0;
  bool operator==(const Snapshot&) const = default;
};

// v = 1, format_version = 1, created_at = now, bindings left out.
Snapshot build_snapshot(const EngineState& state, uint64_t last_aof_offset);

// Pretty-printed text (two-space indent), without the trailing newline.
std::string encode_snapshot(const Snapshot& snapshot);
// Parses a whole snapshot file's text. Version fields are not checked here.
Result<Snapshot, json::ParseError> decode_snapshot(std::string_view text);

}  // namespace quor
