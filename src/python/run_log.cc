/*
 * Turns run outcomes, interrupted runs, late returns and compaction reports into message text for
 * the Python logger "quor". Each public function first gets the logger from get_logger, which
 * returns the object cached by install_run_logger or else looks it up again. Run records then go
 * through emit, which attaches the timer and run ids as extra fields. Python errors raised while
 * logging are cleared before returning. take_run_failure alone consumes the caller's pending
 * exception and returns its text.
 */
#include "python/run_log.h"

#include <cstdio>

#include "python/pyutil.h"

namespace quor::py {

namespace {

constexpr const char* kLoggerName = "quor";

// The logger "quor", looked up once by install_run_logger and never
// released (one interpreter per process), so that a run pays no import or
// getLogger call.
PyObject* g_logger = nullptr;

// Before install_run_logger has cached the logger, or when it failed, every call imports logging
// and calls getLogger again; a null result leaves the Python error set for the caller to clear.
PyRef get_logger() {
  if (g_logger != nullptr) return PyRef::borrow(g_logger);
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) return PyRef();
  return PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", kLoggerName));
}

PyRef str_of(const std::string& s) {
  // The "replace" error handler turns invalid UTF-8 in ids or messages into U+FFFD instead of
  // raising UnicodeDecodeError.
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()),
                                           "replace"));
}

// logger.log(level, message, exc_info=exc, extra={"timer_id", "run_id"}).
// Leaves no exception set.
void emit(Borrowed logger, int level, const std::string& message, const RunRef& run,
          Borrowed exc) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(logger, "log"));
  // The "N" code gives the new message string to the tuple without adding a reference; a null
  // message makes Py_BuildValue fail, which the check below catches.
  PyRef args = PyRef::steal(Py_BuildValue("(iN)", level, str_of(message).release()));
  PyRef kwargs = PyRef::steal(PyDict_New());
  PyRef extra = PyRef::steal(PyDict_New());
  PyRef tid = str_of(run.timer_id);
  PyRef rid = str_of(run.run_id);
  // Any failed allocation or dict insertion drops the record; exc_info is passed only by
  // take_run_failure's WARNING call, so other records carry no traceback.
  if (!method || !args || !kwargs || !extra || !tid || !rid ||
      PyDict_SetItemString(extra.get(), "timer_id", tid.get()) < 0 ||
      PyDict_SetItemString(extra.get(), "run_id", rid.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "extra", extra.get()) < 0 ||
      (exc != nullptr && PyDict_SetItemString(kwargs.get(), "exc_info", exc) < 0)) {
    PyErr_Clear();
    return;
  }
  PyRef r = PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  if (!r) PyErr_Clear();
}

// The timer's name as repr() would show it, so that odd names stay legible.
std::string timer_label(const std::string& timer_id) {
  PyRef s = str_of(timer_id);
  PyRef r = s ? PyRef::steal(PyObject_Repr(s.get())) : PyRef();
  if (!r) {
    PyErr_Clear();
    return "'" + timer_id + "'";
  }
  return lossy_utf8(r.get());
}

// Python logging's numeric DEBUG, INFO, WARNING and ERROR levels.
constexpr int kDebug = 10;
constexpr int kInfo = 20;
constexpr int kWarning = 30;
constexpr int kError = 40;

}  // namespace

int install_run_logger() {
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) return -1;
  PyRef logger = PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", kLoggerName));
  if (!logger) return -1;
  PyRef handler = PyRef::steal(PyObject_CallMethod(logging.get(), "NullHandler", nullptr));
  if (!handler) return -1;
  PyRef r = PyRef::steal(PyObject_CallMethod(logger.get(), "addHandler", "O", handler.get()));
  if (!r) return -1;
  // Only the first successful call caches its reference, which is kept for the process; a repeated
  // call adds its NullHandler but leaves the cached logger.
  if (g_logger == nullptr) g_logger = logger.release();
  return 0;
}

std::string take_run_failure(const RunRef& run) {
  // Takes the pending exception off the interpreter so the logging calls below start with no error
  // set; with none pending, take_exception_text supplies the text.
  PyRef exc = PyRef::steal(PyErr_GetRaisedException());
  if (!exc) return take_exception_text();
  std::string text = exception_text(exc.get());
  PyRef logger = get_logger();
  if (!logger) {
    PyErr_Clear();
    return text;
  }
  const std::string about = "timer " + timer_label(run.timer_id) + " run " + run.run_id;
  const std::string attempt = std::to_string(run.attempt.number);
  emit(logger.get(), kWarning, about + " failed on attempt " + attempt + ": " + text, run,
       exc.get());
  // A dead run gets two records, e.g. "... failed on attempt 3: ..." at WARNING, then "... is dead
  // after attempt 3: ..." at ERROR.
  if (run.attempt.last) {
    emit(logger.get(), kError, about + " is dead after attempt " + attempt + ": " + text, run,
         nullptr);
  }
  return text;
}

void log_run_success(const RunRef& run, std::chrono::steady_clock::duration took) {
  PyRef logger = get_logger();
  if (!logger) return PyErr_Clear();
  // Interned once for the process; checking isEnabledFor first means a success builds no message
  // unless DEBUG is enabled.
  static PyObject* const is_enabled_for = PyUnicode_InternFromString("isEnabledFor");
  PyRef level = PyRef::steal(PyLong_FromLong(kDebug));
  if (is_enabled_for == nullptr || !level) return PyErr_Clear();
  PyRef enabled =
      PyRef::steal(PyObject_CallMethodOneArg(logger.get(), is_enabled_for, level.get()));
  if (!enabled) return PyErr_Clear();
  if (!PyObject_IsTrue(enabled.get())) return;
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  char buf[32];
  // One decimal of milliseconds: 1,234,567 ns is 1.234567 ms, written "1.2".
  std::snprintf(buf, sizeof buf, "%.1f", ms);
  emit(logger.get(), kDebug,
       "timer " + timer_label(run.timer_id) + " run " + run.run_id + " succeeded in " + buf +
           " ms",
       run, nullptr);
}

void log_interrupted_run(const InterruptedRun& run) {
  PyRef logger = get_logger();
  if (!logger) return PyErr_Clear();
  // emit reads only the ids from a RunRef, so a default attempt fills the third reference; all
  // three refer to objects that stay alive until the function returns.
  const RunAttempt attempt;
  const RunRef ref{run.timer_id, run.run_id, attempt};
  const std::string about = "timer " + timer_label(run.timer_id) + " run " + run.run_id;
  emit(logger.get(), kWarning, about + " failed: " + run.error, ref, nullptr);
  if (run.dead) emit(logger.get(), kError, about + " is dead: " + run.error, ref, nullptr);
}

void log_late_return(const RunRef& run, const CallOutcome& outcome) {
  PyRef logger = get_logger();
  if (!logger) return PyErr_Clear();
  emit(logger.get(), kInfo,
       "timer " + timer_label(run.timer_id) + " run " + run.run_id + " returned after it timed out (" +
           (outcome ? "failed: " + *outcome : std::string("succeeded")) + "); ignored",
       run, nullptr);
}

void log_compaction(const CompactionReport& report) {
  PyRef logger = get_logger();
  if (!logger) return PyErr_Clear();
  const char* how = report.automatic ? "automatic" : "requested";
  std::string message;
  int level = kInfo;
  if (report.error) {
    level = kWarning;
    message = std::string(how) + " compaction failed: " + *report.error;
  } else {
    char buf[200];
    // Compaction records carry no timer or run extra fields. Byte counts divided by 1 << 20 give
    // MiB, so 3,145,728 log bytes print as "3.0 MiB".
    std::snprintf(buf, sizeof buf,
                  "%s compaction folded %.1f MiB of log into a %.1f MiB snapshot "
                  "(history %.1f MiB) in %.2f s; the log was held for %.1f ms at most",
                  how, static_cast<double>(report.log_bytes) / (1 << 20),
                  static_cast<double>(report.snapshot_bytes) / (1 << 20),
                  static_cast<double>(report.history_bytes) / (1 << 20), report.seconds,
                  report.held_ms);
    message = buf;
  }
  PyRef r = PyRef::steal(PyObject_CallMethod(logger.get(), "log", "iN", level,
                                             str_of(message).release()));
  if (!r) PyErr_Clear();
}

}  // namespace quor::py
