/*
 * Names each error kind and builds every EngineError from its kind's message template, keeping the
 * value of the template's last placeholder as the detail. os_error_text turns an errno value into
 * the system's text plus its number, and from_errno wraps that text as a log I/O error.
 */
#include "core/error.h"

#include <cstring>

namespace quor {

// The switch covers every enumerator by name, so enum order does not matter here. A value outside
// the enumerators, such as one cast from a stray byte, falls through to "?".
const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidCron: return "InvalidCron";
    case ErrorKind::kInvalidTimezone: return "InvalidTimezone";
    case ErrorKind::kTimerNotFound: return "TimerNotFound";
    case ErrorKind::kLogIo: return "LogIo";
    case ErrorKind::kLogSerialization: return "LogSerialization";
    case ErrorKind::kCorruptLogLine: return "CorruptLogLine";
    case ErrorKind::kAlreadyStarted: return "AlreadyStarted";
    case ErrorKind::kAlreadyShutDown: return "AlreadyShutDown";
    case ErrorKind::kShutdownTimedOut: return "ShutdownTimedOut";
    case ErrorKind::kDataDirLocked: return "DataDirLocked";
    case ErrorKind::kInvalidSnapshot: return "InvalidSnapshot";
    case ErrorKind::kIpcUnavailable: return "IpcUnavailable";
    case ErrorKind::kTimerPaused: return "TimerPaused";
    case ErrorKind::kTimerCancelled: return "TimerCancelled";
    case ErrorKind::kNoFunctionBound: return "NoFunctionBound";
    case ErrorKind::kTimerRunning: return "TimerRunning";
    case ErrorKind::kInvalidArgument: return "InvalidArgument";
  }
  return "?";
}

// The detail is the value placed in the message, e.g. invalid_cron("x") gives message "invalid
// cron expression: x" and detail "x".
EngineError EngineError::invalid_cron(std::string detail) {
  return {ErrorKind::kInvalidCron, "invalid cron expression: " + detail, detail};
}
EngineError EngineError::invalid_timezone(std::string name) {
  return {ErrorKind::kInvalidTimezone, "invalid timezone: " + name, name};
}
EngineError EngineError::timer_not_found(std::string id) {
  return {ErrorKind::kTimerNotFound, "timer not found: " + id, id};
}
EngineError EngineError::log_io(std::string os_text) {
  return {ErrorKind::kLogIo, "log I/O error: " + os_text, os_text};
}
EngineError EngineError::log_serialization(std::string detail) {
  return {ErrorKind::kLogSerialization, "log serialization error: " + detail, detail};
}
EngineError EngineError::corrupt_log_line(uint64_t line, std::string path, std::string detail) {
  std::string msg = "corrupt log line " + std::to_string(line) + " in " + path + ": " + detail;
  return {ErrorKind::kCorruptLogLine, std::move(msg), detail};
}
// Kinds without a placeholder keep an empty detail.
EngineError EngineError::already_started() {
  return {ErrorKind::kAlreadyStarted, "engine already started", ""};
}
EngineError EngineError::already_shut_down() {
  return {ErrorKind::kAlreadyShutDown, "engine has already been shut down", ""};
}
// The detail is the timeout as decimal text: 5000 gives detail "5000" and a message ending "after
// 5000ms".
EngineError EngineError::shutdown_timed_out(uint64_t timeout_ms) {
  std::string ms = std::to_string(timeout_ms);
  return {ErrorKind::kShutdownTimedOut, "shutdown timed out after " + ms + "ms", ms};
}
EngineError EngineError::data_dir_locked(std::string lock_path) {
  return {ErrorKind::kDataDirLocked, "data directory is already locked: " + lock_path, lock_path};
}
EngineError EngineError::invalid_snapshot(std::string detail) {
  return {ErrorKind::kInvalidSnapshot, "invalid snapshot: " + detail, detail};
}
EngineError EngineError::ipc_unavailable(std::string detail) {
  return {ErrorKind::kIpcUnavailable, "IPC unavailable: " + detail, detail};
}

EngineError EngineError::timer_paused(std::string id) {
  return {ErrorKind::kTimerPaused, "timer is paused: " + id, id};
}
EngineError EngineError::timer_cancelled(std::string id) {
  return {ErrorKind::kTimerCancelled, "timer is cancelled: " + id, id};
}
EngineError EngineError::no_function_bound(std::string id) {
  return {ErrorKind::kNoFunctionBound, "no function bound: " + id, id};
}
EngineError EngineError::timer_running(std::string id) {
  return {ErrorKind::kTimerRunning, "timer is running: " + id, id};
}
// The text is used as both message and detail, with no prefix added.
EngineError EngineError::invalid_argument(std::string text) {
  return {ErrorKind::kInvalidArgument, text, text};
}

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a pointer to a static string instead of filling `buf`, so its
  // return value is used rather than `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// Always yields LogIo, with the message "log I/O error: " followed by the system's text and the
// number.
EngineError EngineError::from_errno(int err) { return log_io(os_error_text(err)); }

}  // namespace quor
