// The extension module `quor`: the process-wide engine handle, the
// lifecycle functions start/shutdown and their asyncio twins, and
// schedule/status/list.
//
// Locks, in order: the GIL, the module lock, the engine lock. No thread
// blocks on the module lock while holding the GIL (start holds the module
// lock while it waits for the GIL), so the module lock is always taken
// with try_lock first, and on contention with the GIL released. No Python
// object is released while the module lock is held, and results and
// exceptions are built after it is let go: either may run arbitrary code
// (a __del__, a garbage collection) that calls back into the module.
//
// A forked child starts with no engine: the parent's engine is dropped
// without being destroyed (its threads do not exist in the child), so
// nothing the child does reaches the parent's files.

#include <dirent.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/restart.h"
#include "core/thread_annotations.h"
#include "core/ipc/endpoint.h"
#include "core/schedule/duration.h"
#include "core/schedule/timezone.h"
#include "core/text.h"
#include "python/callable_task.h"
#include "python/run_log.h"
#include "python/convert.h"
#include "python/pyutil.h"
#include "python/schedule_helper.h"

#if __has_include("python/remote.h")
#include "python/remote.h"
#define QUOR_HAVE_REMOTE 1
#endif

namespace quor::py {
namespace {

constexpr const char* kPoisoned = "quor global state lock poisoned";
constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr double kDefaultShutdownTimeout = 5.0;
constexpr auto kReleaseWait = std::chrono::milliseconds(500);
// Longer timeouts are treated as this one (about a century), which keeps
// every deadline computation in range.
constexpr double kMaxShutdownTimeoutSeconds = 3.0e9;

// What schedule() builds from its arguments.
struct ScheduleRequest {
  std::string name;
  std::string fn_name;
  PyRef callable;
  Schedule schedule;
  std::string timezone;
  RetryPolicy retry;
  SchedulePolicy policy;
};

// Shared by start/shutdown and the runtime thread: the startup report and
// the stop message.
struct RuntimeControl {
  enum class Report { kNone, kOk, kFailed, kEnded };

  Mutex mu;
  std::condition_variable_any cv;
  Report report QUOR_GUARDED_BY(mu) = Report::kNone;
  std::string message QUOR_GUARDED_BY(mu);  // the failure's text
  bool stop QUOR_GUARDED_BY(mu) = false;
  bool panicked QUOR_GUARDED_BY(mu) = false;  // the thread ended abnormally

  void send_report(Report r, std::string text = {}) {
    MutexLock lock(mu);
    if (report != Report::kNone) return;
    report = r;
    message = std::move(text);
    cv.notify_all();
  }
  Report wait_report(std::string* text) {
    MutexLock lock(mu);
    while (report == Report::kNone) cv.wait(lock);
    *text = message;
    return report;
  }
  void request_stop() {
    MutexLock lock(mu);
    stop = true;
    cv.notify_all();
  }
  // Polls for the stop message every 100 ms; a notification ends a poll early.
  void wait_stop() {
    MutexLock lock(mu);
    while (!stop) cv.wait_for(lock, kStopPoll);
  }
  void mark_panicked() {
    MutexLock lock(mu);
    panicked = true;
  }
  bool has_panicked() {
    MutexLock lock(mu);
    return panicked;
  }
};

// The runtime thread: starts the engine's background work, reports, waits
// for the stop message, then stops the background work. It never touches
// Python.
void runtime_main(std::shared_ptr<RuntimeControl> ctl, std::shared_ptr<Engine> engine) {
  try {
    Status started = engine->start();
    if (!started.ok()) {
      ctl->send_report(RuntimeControl::Report::kFailed, started.error().message());
      engine->stop_background();
      return;
    }
    ctl->send_report(RuntimeControl::Report::kOk);
    ctl->wait_stop();
    engine->stop_background();
  } catch (const std::exception&) {
    ctl->mark_panicked();
  }
  ctl->send_report(RuntimeControl::Report::kEnded);
}

struct RunningEngine {
  std::shared_ptr<RuntimeControl> control;  // the stop channel's sender
  std::shared_ptr<Engine> engine;
  std::thread runtime_thread;
  std::optional<std::thread> endpoint_thread;
  std::string lock_file;  // absolute path of the directory's lock file

  RunningEngine() = default;
  RunningEngine(RunningEngine&&) = default;
  RunningEngine& operator=(RunningEngine&&) = default;
  // A handle dropped without an orderly stop: the runtime thread is told to
  // stop and both threads are left to end on their own.
  ~RunningEngine() {
    if (control) control->request_stop();
    if (runtime_thread.joinable()) runtime_thread.detach();
    if (endpoint_thread && endpoint_thread->joinable()) endpoint_thread->detach();
  }
};

// The process-wide state. Created on first use and never destroyed, so no
// Python object is ever released by a static destructor. The running
// engine is held through a pointer so that a forked child can drop it
// without running its destructor.
struct ModuleState {
  Mutex mu;  // the module lock
  bool poisoned QUOR_GUARDED_BY(mu) = false;  // never cleared
  std::unique_ptr<RunningEngine> running QUOR_GUARDED_BY(mu);
  std::vector<ScheduleRequest> pending QUOR_GUARDED_BY(mu);
};
ModuleState& state() {
  static ModuleState* s = new ModuleState;
  return *s;
}

// Holds the module lock for a scope; taken with the GIL held, without ever
// blocking on the lock while holding the GIL. A C++ exception unwinding
// through a held lock poisons it: the state it guards may be half-changed.
class QUOR_SCOPED_CAPABILITY ModuleLock {
 public:
  explicit ModuleLock(ModuleState& s) QUOR_ACQUIRE(s.mu) : s_(s) { lock(); }
  ~ModuleLock() QUOR_RELEASE() {
    if (!held_) return;
    if (std::uncaught_exceptions() > exceptions_) poison();
    s_.mu.unlock();
  }
  // False with RuntimeError set (and the lock let go) when it is poisoned.
  bool usable() QUOR_NO_THREAD_SAFETY_ANALYSIS {
    if (!is_poisoned()) return true;
    unlock();
    raise_runtime_error(kPoisoned);
    return false;
  }
  void unlock() QUOR_RELEASE() {
    if (held_) {
      held_ = false;
      s_.mu.unlock();
    }
  }
  void lock() QUOR_ACQUIRE() {
    lock_releasing_gil(s_.mu);
    held_ = true;
    exceptions_ = std::uncaught_exceptions();
  }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

 private:
  bool is_poisoned() QUOR_NO_THREAD_SAFETY_ANALYSIS { return s_.poisoned; }
  void poison() QUOR_NO_THREAD_SAFETY_ANALYSIS { s_.poisoned = true; }

  ModuleState& s_;
  bool held_ = false;
  int exceptions_ = 0;
};

// An error found under the module lock, raised once the lock is let go:
// creating the exception object may start a garbage collection, and with
// it any __del__, which may call back into the module.
class LateError {
 public:
  // The setters return false, for `return err->engine(e);` in a function
  // that reports failure with false.
  bool engine(EngineError e) {
    engine_.emplace(std::move(e));
    return false;
  }
  bool runtime(std::string text) {
    text_ = std::move(text);
    return false;
  }
  // Raises the error that was set.
  std::nullptr_t raise() const {
    if (engine_) return raise_engine_error(*engine_);
    PyErr_SetString(PyExc_RuntimeError, text_.c_str());
    return nullptr;
  }

 private:
  std::optional<EngineError> engine_;
  std::string text_ = "quor internal error";  // a RuntimeError
};

// Drops an engine reference with the GIL released: the last one joins the
// firing loop's thread.
// A pending exception is kept.
void drop_engine(std::shared_ptr<Engine>& engine) {
  if (!engine) return;
  PyObject* exc = PyErr_GetRaisedException();
  {
    GilRelease nogil;
    engine.reset();
  }
  drain_deferred();
  PyErr_SetRaisedException(exc);
}

void join_releasing_gil(std::thread& t) {
  if (!t.joinable()) return;
  GilRelease nogil;
  t.join();
}

// Deletes the discovery files so the endpoint's accept threads end, then
// waits for the Unix accept thread.
void stop_endpoint(const std::string& dir, std::optional<std::thread>& endpoint) {
  ::unlink(port_path(dir).c_str());
  ::unlink(socket_path(dir).c_str());
  if (endpoint) join_releasing_gil(*endpoint);
}

// Gives the endpoint's TCP accept thread, which notices its deleted
// discovery file within one poll, a moment to let go of the engine, so that
// the directory lock goes with the module's reference and a start right
// after shutdown finds the directory free. Open control connections may
// hold the engine longer; the wait is bounded.
void await_release(const std::shared_ptr<Engine>& engine) {
  GilRelease nogil;
  auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
  while (engine.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Ends the runtime thread and the endpoint of an engine that has shut
// down, and waits briefly for its release. False when the runtime thread
// ended abnormally (the endpoint is then left to end on its own).
bool end_runtime(RunningEngine& running) {
  running.control->request_stop();
  join_releasing_gil(running.runtime_thread);
  if (running.control->has_panicked()) return false;
  stop_endpoint(running.engine->data_dir(), running.endpoint_thread);
  await_release(running.engine);
  return true;
}

// Once an operator's stop ("quor stop") has completed, the module forgets
// the engine as its own shutdown would: every module function calls this
// first, so the program then sees no engine (status None, schedule
// queues, shutdown returns at once, start may open a directory again).
// False with RuntimeError set when the module lock is poisoned.
bool settle_operator_stop() {
  std::unique_ptr<RunningEngine> stopped;
  {
    ModuleState& s = state();
    ModuleLock lock(s);
    if (!lock.usable()) return false;
    if (!s.running || !s.running->engine->stopped_on_request()) return true;
    stopped = std::move(s.running);
  }
  (void)end_runtime(*stopped);
  drop_engine(stopped->engine);
  stopped.reset();
  return true;
}

// ---- data directory ----

std::optional<std::string> env_utf8(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  PyObject* probe = PyUnicode_DecodeUTF8(v, static_cast<Py_ssize_t>(strlen(v)), "strict");
  if (probe == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_DECREF(probe);
  return std::string(v);
}

// The directory of the running script (sys.argv[0]) joined with ".quor".
std::optional<std::string> script_data_dir() {
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) return PyErr_Clear(), std::nullopt;
  PyRef argv = PyRef::steal(PyObject_GetAttrString(sys.get(), "argv"));
  if (!argv) return PyErr_Clear(), std::nullopt;
  if (PyUnicode_Check(argv.get()) || !PySequence_Check(argv.get())) return std::nullopt;
  PyRef items = PyRef::steal(PySequence_List(argv.get()));
  if (!items) return PyErr_Clear(), std::nullopt;
  std::vector<std::string> args;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    std::string s;
    if (to_utf8(PyList_GET_ITEM(items.get(), i), &s) != StrConv::kOk) {
      return PyErr_Clear(), std::nullopt;
    }
    args.push_back(std::move(s));
  }
  if (args.empty()) return std::nullopt;
  // "/" has no directory to keep the data in.
  if (args[0].find_first_not_of('/') == std::string::npos) return std::nullopt;
  const std::string parent = parent_dir(args[0]);
  if (!parent.empty()) return join_path(parent, ".quor");
  // A bare name ("python app.py") is a script in the working directory, so
  // that "cd ~/app && python app.py" and "python ~/app/app.py" share one
  // directory. "-c", "-" and the interactive "" name no script file.
  struct stat st;
  if (::stat(args[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return join_path(cwd, ".quor");
}

std::string resolve_data_dir() {
  if (std::optional<std::string> home = env_utf8("QUOR_HOME")) return *home;
  if (std::optional<std::string> dir = script_data_dir()) return *dir;
  if (std::optional<std::string> home = env_utf8("HOME")) return join_path(*home, ".quor");
  return ".quor";
}

// ---- schedule requests ----

// Registers the request's function with a running engine. False with *err
// set on a refusal. A function it replaces is released later, by the
// caller's drain_deferred() once the module lock is free. With `release`,
// the caller's reference to the engine (which may be `engine` itself) is
// dropped while the GIL is released anyway, should it be the last one:
// giving the GIL up once more would queue the caller behind every other
// thread that waits for it.
bool apply_schedule_request(const std::shared_ptr<Engine>& engine, const ScheduleRequest& req,
                            LateError* err, std::shared_ptr<Engine>* release = nullptr) {
  std::shared_ptr<TaskFunction> task = CallableTask::make(req.fn_name, req.callable.get());
  std::optional<Status> st;
  {
    // The engine syncs its log before it returns; other Python threads run
    // meanwhile.
    GilRelease nogil;
    st.emplace(engine->schedule(req.name, req.schedule, std::move(task), req.retry, req.timezone,
                                req.policy));
    if (release != nullptr) release->reset();
  }
  if (!st->ok()) {
    err->engine(st->error());
    return false;
  }
  return true;
}

std::string derive_fn_name(Borrowed fn) {
  static const char* const names[] = {"__name__"};
  static PyObject* keys[1] = {};
  PyRef name;
  if (intern_names(names, 1, keys)) name = PyRef::steal(PyObject_GetAttr(fn, keys[0]));
  if (name && PyUnicode_Check(name.get())) {
    std::string s;
    if (to_utf8(name.get(), &s) == StrConv::kOk) return s;
  }
  PyErr_Clear();
  PyRef repr = PyRef::steal(PyObject_Repr(fn));
  if (repr && PyUnicode_Check(repr.get())) {
    std::string s;
    if (to_utf8(repr.get(), &s) == StrConv::kOk) return s;
  }
  PyErr_Clear();
  return "<callable>";
}

bool parse_max_attempts(Borrowed obj, uint32_t* out) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    raise_overflow_error("can't convert negative int to unsigned");
    return false;
  }
  if (overflow > 0 || v > 0xFFFFFFFFLL) {
    raise_overflow_error("int too big to convert");
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// The keywords schedule() reads; any other is ignored with a warning.
enum ScheduleKey { kFn, kCron, kEvery, kAfter, kAt, kTimezone, kMaxAttempts, kScheduleKeyCount };
constexpr const char* kScheduleKeywords[] = {
    "fn",      "cron",    "every",  "after",    "at",     "timezone", "max_attempts",
    "overlap", "catchup", "jitter", "start_at", "end_at", "timeout"};
constexpr size_t kKnownKeywords = std::size(kScheduleKeywords);
static_assert(kScheduleKeyCount <= kKnownKeywords);

// schedule()'s keywords as interned str objects; nullptr with an exception
// set when they cannot be made.
PyObject** schedule_keys() {
  static PyObject* keys[kKnownKeywords] = {};
  return intern_names(kScheduleKeywords, kKnownKeywords, keys) ? keys : nullptr;
}

// Looks up an optional keyword (borrowed; nullptr when absent).
Borrowed keyword(Borrowed kwargs, PyObject** keys, ScheduleKey key) {
  return PyDict_GetItem(kwargs, keys[key]);  // a str key: no error to hide
}

bool known_keyword(Borrowed key, PyObject** keys) {
  // Keywords written in a call are interned, so identity settles most.
  if (std::find(keys, keys + kKnownKeywords, key) != keys + kKnownKeywords) return true;
  if (!PyUnicode_Check(key)) return false;
  return std::any_of(keys, keys + kKnownKeywords, [key](PyObject* name) {
    return PyUnicode_Compare(key, name) == 0;
  });
}

// Issues a UserWarning, at the caller's line, for each keyword schedule()
// does not know (a typo such as tz= would otherwise pass unnoticed; old
// callers passing extra keywords keep working). False with the exception
// set when the warning is turned into an error.
bool warn_unknown_keywords(Borrowed kwargs, PyObject** keys) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (known_keyword(key, keys)) continue;
    std::string k;
    if (to_utf8(key, &k) != StrConv::kOk) {
      PyErr_Clear();
      k.assign(1, '?');
    }
    std::string text = "schedule() ignores the unknown keyword '" + k + "' (it takes ";
    for (const char* name : kScheduleKeywords) {
      if (name != kScheduleKeywords[0]) text += ", ";
      text += name;
    }
    text += ")";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) return false;
  }
  return true;
}

// Steps 1 to 8 of schedule(): checks and builds the request without the
// module lock. False with the exception set.
bool build_request(Borrowed name_obj, Borrowed kwargs, ScheduleRequest* req) {
  if (!str_arg(name_obj, "name", &req->name)) return false;
  if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
    raise_value_error("schedule() requires keyword args");
    return false;
  }
  PyObject** keys = schedule_keys();
  if (keys == nullptr) return false;
  // Before the checks, so that a misspelt keyword is named even when the
  // call then fails for want of the one meant.
  if (!warn_unknown_keywords(kwargs, keys)) return false;
  Borrowed fn = keyword(kwargs, keys, kFn);
  if (fn == nullptr) {
    raise_value_error("schedule() requires fn=<callable>");
    return false;
  }
  if (!PyCallable_Check(fn)) {
    raise_value_error("fn must be callable");
    return false;
  }
  req->fn_name = derive_fn_name(fn);
  req->callable = PyRef::borrow(fn);

  req->timezone = "UTC";
  if (Borrowed tz = keyword(kwargs, keys, kTimezone)) {
    if (!str_value(tz, &req->timezone)) return false;
  }
  uint32_t max_attempts = 3;
  if (Borrowed ma = keyword(kwargs, keys, kMaxAttempts)) {
    if (!parse_max_attempts(ma, &max_attempts)) return false;
  }
  req->retry = RetryPolicy::default_policy(max_attempts);

  std::optional<std::string> cron, every, after;
  const ScheduleKey kinds_keys[] = {kCron, kEvery, kAfter};
  std::optional<std::string>* slots[] = {&cron, &every, &after};
  for (int i = 0; i < 3; ++i) {
    if (Borrowed v = keyword(kwargs, keys, kinds_keys[i])) {
      std::string s;
      if (!str_value(v, &s)) return false;
      *slots[i] = std::move(s);
    }
  }
  Borrowed at = keyword(kwargs, keys, kAt);
  int kinds = (cron ? 1 : 0) + (every ? 1 : 0) + (after ? 1 : 0) + (at ? 1 : 0);
  if (kinds != 1) {
    raise_value_error("schedule() requires exactly one of cron, every, after, at");
    return false;
  }
  if (cron) {
    req->schedule = CronSchedule{*cron};
  } else if (every || after) {
    Result<uint64_t> secs = parse_duration(every ? *every : *after);
    if (!secs.ok()) {
      raise_engine_error(secs.error());
      return false;
    }
    if (every) {
      // A zero interval would run the task again the moment it ends.
      if (secs.value() == 0) {
        raise_value_error("every must be a positive duration: " + *every);
        return false;
      }
      req->schedule = EverySchedule{secs.value()};
    } else {
      req->schedule = AfterSchedule{secs.value(), Instant::now()};
    }
  } else {
    std::optional<Instant> when = at_to_instant(at);
    if (!when) return false;
    req->schedule = AtSchedule{*when};
  }
  // The schedule policy's keywords; checked here too, so that a call
  // queued before start() fails at once.
  return schedule_policy_from(kwargs, &req->policy);
}

// ---- module functions ----

PyObject* py_schedule(PyObject*, PyObject* args, PyObject* kwargs) {
  drain_deferred();
  if (!settle_operator_stop()) return nullptr;
  static const ArgSpec spec("schedule()", {{"name", true}}, /*var_kwargs=*/true);
  Borrowed name = nullptr;
  PyRef rest;
  if (!spec.parse_tuple(args, kwargs, &name, &rest)) return nullptr;
  // Declared before the lock so that it is released after it.
  ScheduleRequest req;
  if (!build_request(name, rest.get(), &req)) return nullptr;

  std::shared_ptr<Engine> engine;
  LateError err;
  bool ok = true;
  {
    ModuleState& s = state();
    ModuleLock lock(s);
    if (!lock.usable()) return nullptr;
    // While an operator's stop is under way the call is queued, as while
    // the module's own shutdown is.
    if (!s.running || s.running->engine->stop_requested()) {
      s.pending.push_back(std::move(req));
      Py_RETURN_NONE;
    }
    engine = s.running->engine;
  }
  // Without the module lock: calls from several threads then share the
  // engine's log syncs (the engine orders calls for one timer itself).
  ok = apply_schedule_request(engine, req, &err, &engine);
  drain_deferred();
  if (!ok) return err.raise();
  Py_RETURN_NONE;
}

// The runs the open closed out, before anything else runs: the outcomes
// recorded since `opening` (only the open writes records until start()
// applies its requests).
std::vector<InterruptedRun> closed_out_runs(const Engine& engine, Instant opening) {
  const std::string failed = std::string("FAILED: ") + kInterruptedRunError;
  std::vector<InterruptedRun> out;
  for (const TimerStatus& st : engine.list()) {
    if (!st.last_run_at || *st.last_run_at < opening || !st.last_run_id || !st.last_status) {
      continue;
    }
    if (*st.last_status != failed && *st.last_status != "DEAD") continue;
    out.push_back({st.id, *st.last_run_id, kInterruptedRunError, *st.last_status == "DEAD"});
  }
  return out;
}

// The body of start() under the module lock. On success the running engine
// is installed; `engine` and `requests` are left for the caller to release
// after the lock. False with *err set on a failure.
bool start_locked(ModuleState& s, const std::string& data_dir,
                  std::shared_ptr<Engine>& engine, std::vector<ScheduleRequest>& requests,
                  std::vector<InterruptedRun>* interrupted, LateError* err) QUOR_REQUIRES(s.mu) {
  if (s.running) return err->engine(EngineError::already_started());

  std::optional<Result<std::shared_ptr<Engine>>> opened;
  const Instant opening = Instant::now();
  {
    GilRelease nogil;
    opened.emplace(Engine::open(data_dir));
  }
  if (!opened->ok()) return err->engine(opened->error());
  engine = std::move(*opened).value();
  *interrupted = closed_out_runs(*engine, opening);
  engine->set_compaction_listener([](const CompactionReport& report) {
    call_into_python([&report] { log_compaction(report); });
  });

  requests.swap(s.pending);
  for (const ScheduleRequest& req : requests) {
    if (!apply_schedule_request(engine, req, err)) return false;
  }

  std::optional<Result<std::thread>> endpoint_started;
  {
    GilRelease nogil;
    endpoint_started.emplace(start_control_endpoint(engine));
  }
  std::optional<std::thread> endpoint;
  if (!endpoint_started->ok()) {
    // A listener already started holds the engine until its discovery
    // file goes; remove both so the directory is released.
    stop_endpoint(engine->data_dir(), endpoint);
    await_release(engine);
    return err->engine(endpoint_started->error());
  }
  endpoint.emplace(std::move(*endpoint_started).value());

  auto control = std::make_shared<RuntimeControl>();
  std::thread runtime;
  try {
    runtime = std::thread(runtime_main, control, engine);
  } catch (const std::system_error&) {
    stop_endpoint(engine->data_dir(), endpoint);
    await_release(engine);
    return err->runtime("failed to spawn thread");
  }
  std::string message;
  RuntimeControl::Report report;
  {
    GilRelease nogil;
    report = control->wait_report(&message);
  }
  if (report != RuntimeControl::Report::kOk) {
    join_releasing_gil(runtime);
    stop_endpoint(engine->data_dir(), endpoint);
    await_release(engine);
    if (report == RuntimeControl::Report::kFailed) return err->runtime(message);
    return err->runtime("quor runtime thread failed to start");
  }
  auto running = std::make_unique<RunningEngine>();
  running->control = std::move(control);
  running->engine = engine;
  running->runtime_thread = std::move(runtime);
  running->endpoint_thread = std::move(endpoint);
  char real[PATH_MAX];
  if (::realpath(engine->data_dir().c_str(), real) != nullptr) {
    running->lock_file = join_path(real, "quor.lock");
  }
  s.running = std::move(running);
  return true;
}

PyObject* py_start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  drain_deferred();
  if (!settle_operator_stop()) return nullptr;
  static const ArgSpec spec("start()", {{"data_dir"}});
  Borrowed arg = nullptr;
  if (!spec.parse_fastcall(args, nargs, kwnames, &arg)) return nullptr;
  std::optional<std::string> data_dir;
  if (arg != nullptr && arg != Py_None) {
    std::string s;
    if (!str_arg(arg, "data_dir", &s)) return nullptr;
    data_dir = std::move(s);
  } else {
    data_dir = resolve_data_dir();  // looks at sys.argv: done before the lock
  }

  // Declared before the lock so that they are released after it.
  std::vector<ScheduleRequest> requests;
  std::shared_ptr<Engine> engine;
  std::vector<InterruptedRun> interrupted;
  LateError err;
  bool started;
  {
    ModuleState& s = state();
    ModuleLock lock(s);
    if (!lock.usable()) return nullptr;
    started = start_locked(s, *data_dir, engine, requests, &interrupted, &err);
  }
  // Logged once the lock is free: handlers run arbitrary code.
  for (const InterruptedRun& run : interrupted) log_interrupted_run(run);
  // On success the module keeps its own reference; on failure this is the
  // last one apart from threads that are ending.
  drop_engine(engine);
  if (!started) return err.raise();
  Py_RETURN_NONE;
}

// The body of shutdown() once the running engine has been taken out of
// the module state (with the module lock free).
PyObject* shutdown_taken(std::unique_ptr<RunningEngine>& running, double timeout) {
  double secs = std::min(timeout, kMaxShutdownTimeoutSeconds);
  auto duration = std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9));
  std::optional<Status> stopped;
  {
    GilRelease nogil;
    stopped.emplace(running->engine->shutdown(duration));
  }
  drain_deferred();
  if (!stopped->ok()) {
    // Put the engine back so that shutdown can be tried again. If another
    // start won the slot meanwhile, the old engine is stopped without
    // waiting further; it is already refusing work.
    bool put_back = false;
    {
      ModuleState& s = state();
      ModuleLock lock(s);
      if (!lock.usable()) return nullptr;
      if (!s.running) {
        s.running = std::move(running);
        put_back = true;
      }
    }
    if (put_back) return raise_engine_error(stopped->error());
    running->control->request_stop();
    join_releasing_gil(running->runtime_thread);
    stop_endpoint(running->engine->data_dir(), running->endpoint_thread);
    return raise_engine_error(stopped->error());
  }

  if (!end_runtime(*running)) return raise_runtime_error("quor runtime thread panicked");
  Py_RETURN_NONE;
}

PyObject* py_shutdown(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  drain_deferred();
  if (!settle_operator_stop()) return nullptr;
  static const ArgSpec spec("shutdown()", {{"timeout"}});
  Borrowed arg = nullptr;
  if (!spec.parse_fastcall(args, nargs, kwnames, &arg)) return nullptr;
  double timeout = kDefaultShutdownTimeout;
  if (arg != nullptr && !double_arg(arg, "timeout", &timeout)) return nullptr;

  std::unique_ptr<RunningEngine> running;
  {
    ModuleState& s = state();
    ModuleLock lock(s);
    if (!lock.usable()) return nullptr;
    if (!s.running) Py_RETURN_NONE;
    if (!std::isfinite(timeout) || timeout < 0) {
      lock.unlock();
      return raise_value_error("timeout must be a non-negative number");
    }
    running = std::move(s.running);
  }
  PyObject* result = shutdown_taken(running, timeout);
  if (running) {
    drop_engine(running->engine);
    running.reset();
  }
  return result;
}

// The running engine (null when none runs; null with an exception set when
// the module lock is unusable). Read under the module lock; the engine is
// then used without it.
std::shared_ptr<Engine> running_engine() {
  ModuleState& s = state();
  ModuleLock lock(s);
  if (!lock.usable()) return nullptr;
  return s.running ? s.running->engine : nullptr;
}

PyObject* py_status(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  drain_deferred();
  if (!settle_operator_stop()) return nullptr;
  static const ArgSpec spec("status()", {{"name", true}});
  Borrowed arg = nullptr;
  if (!spec.parse_fastcall(args, nargs, kwnames, &arg)) return nullptr;
  std::string name;
  if (!str_arg(arg, "name", &name)) return nullptr;
  std::optional<TimerStatus> st;
  std::shared_ptr<Engine> engine = running_engine();
  if (engine == nullptr && PyErr_Occurred()) return nullptr;
  if (engine != nullptr) {
    // Reads the published rows with the GIL held: that never waits behind
    // the engine lock or the run path.
    st = engine->status(name);
    if (engine.use_count() == 1) drop_engine(engine);  // shut down meanwhile
  }
  if (!st) Py_RETURN_NONE;
  return status_to_dict(*st);
}

PyObject* py_list(PyObject*, PyObject*) {
  drain_deferred();
  if (!settle_operator_stop()) return nullptr;
  std::vector<TimerStatus> all;
  std::shared_ptr<Engine> engine = running_engine();
  if (engine == nullptr && PyErr_Occurred()) return nullptr;
  if (engine != nullptr) {
    all = engine->list();  // the published rows, as status() reads them
    if (engine.use_count() == 1) drop_engine(engine);  // shut down meanwhile
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < all.size(); ++i) {
    PyObject* d = status_to_dict(all[i]);
    if (d == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
  }
  return list.release();
}

// asyncio.to_thread(quor.<attr>, *args): looked up anew on every call.
PyObject* to_thread(const char* attr, Borrowed arg) {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef quor = PyRef::steal(PyImport_ImportModule("quor"));
  if (!quor) return nullptr;
  PyRef fn = PyRef::steal(PyObject_GetAttrString(quor.get(), attr));
  if (!fn) return nullptr;
  PyRef to_thread = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "to_thread"));
  if (!to_thread) return nullptr;
  if (arg == nullptr) return PyObject_CallOneArg(to_thread.get(), fn.get());
  PyObject* call_args[] = {fn.get(), arg};
  return PyObject_Vectorcall(to_thread.get(), call_args, 2, nullptr);
}

PyObject* py_astart(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  drain_deferred();
  static const ArgSpec spec("astart()", {{"data_dir"}});
  Borrowed arg = nullptr;
  if (!spec.parse_fastcall(args, nargs, kwnames, &arg)) return nullptr;
  if (arg == nullptr || arg == Py_None) return to_thread("start", nullptr);
  std::string s;
  if (!str_arg(arg, "data_dir", &s)) return nullptr;
  PyRef dir = PyRef::steal(to_py_str(s));
  if (!dir) return nullptr;
  return to_thread("start", dir.get());
}

PyObject* py_ashutdown(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  drain_deferred();
  static const ArgSpec spec("ashutdown()", {{"timeout"}});
  Borrowed arg = nullptr;
  if (!spec.parse_fastcall(args, nargs, kwnames, &arg)) return nullptr;
  double timeout = kDefaultShutdownTimeout;
  if (arg != nullptr && !double_arg(arg, "timeout", &timeout)) return nullptr;
  PyRef value = PyRef::steal(PyFloat_FromDouble(timeout));
  if (!value) return nullptr;
  return to_thread("shutdown", value.get());
}

PyObject* py_astatus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  drain_deferred();
  static const ArgSpec spec("astatus()", {{"name", true}});
  Borrowed arg = nullptr;
  if (!spec.parse_fastcall(args, nargs, kwnames, &arg)) return nullptr;
  std::string name;
  if (!str_arg(arg, "name", &name)) return nullptr;
  PyRef value = PyRef::steal(to_py_str(name));
  if (!value) return nullptr;
  return to_thread("status", value.get());
}

PyObject* py_alist(PyObject*, PyObject*) {
  drain_deferred();
  return to_thread("list", nullptr);
}

// The text of the exit warning about queued schedule() calls that no
// start() applied, or nothing when there are none: how many timers, and
// which, each named once in the order of the calls.
std::optional<std::string> unapplied_text() {
  std::vector<std::string> names;
  {
    ModuleState& s = state();
    ModuleLock lock(s);
    if (!lock.usable()) {
      PyErr_Clear();
      return std::nullopt;
    }
    std::unordered_set<std::string> seen;
    for (const ScheduleRequest& req : s.pending) {
      if (seen.insert(req.name).second) names.push_back(req.name);
    }
  }
  if (names.empty()) return std::nullopt;
  std::string text = "quor: " + std::to_string(names.size()) +
                     (names.size() == 1 ? " timer was" : " timers were") +
                     " scheduled but never stored, since no start() followed the "
                     "schedule() calls:";
  for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? " '" : ", '") + names[i] + "'";
  return text;
}

// Registered with atexit at import: warns about queued calls that were
// never applied, then from then on engine threads leave Python alone, so
// an exit without shutdown ends normally.
PyObject* py_exit_hook(PyObject*, PyObject*) {
  if (std::optional<std::string> text = unapplied_text()) {
    // A warning turned into an error is reported as unraisable; the hook
    // goes on.
    if (PyErr_WarnEx(PyExc_UserWarning, text->c_str(), 1) < 0) PyErr_WriteUnraisable(nullptr);
  }
  close_python_calls();
  Py_RETURN_NONE;
}

// Every function of the table goes through this macro, which puts it
// behind the C++-exception barrier (whatever its calling convention).
#define QUOR_FASTCALL(f) as_method(entry<f>)

PyMethodDef kFunctions[] = {
    {"schedule", QUOR_FASTCALL(py_schedule), METH_VARARGS | METH_KEYWORDS,
     "schedule(name, **kwargs)\n--\n\n"},
    {"start", QUOR_FASTCALL(py_start), METH_FASTCALL | METH_KEYWORDS,
     "start(data_dir=None)\n--\n\n"},
    {"astart", QUOR_FASTCALL(py_astart), METH_FASTCALL | METH_KEYWORDS,
     "astart(data_dir=None)\n--\n\n"},
    {"shutdown", QUOR_FASTCALL(py_shutdown), METH_FASTCALL | METH_KEYWORDS,
     "shutdown(timeout=5.0)\n--\n\n"},
    {"ashutdown", QUOR_FASTCALL(py_ashutdown), METH_FASTCALL | METH_KEYWORDS,
     "ashutdown(timeout=5.0)\n--\n\n"},
    {"status", QUOR_FASTCALL(py_status), METH_FASTCALL | METH_KEYWORDS,
     "status(name)\n--\n\n"},
    {"astatus", QUOR_FASTCALL(py_astatus), METH_FASTCALL | METH_KEYWORDS,
     "astatus(name)\n--\n\n"},
    {"list", QUOR_FASTCALL(py_list), METH_NOARGS, "list()\n--\n\n"},
    {"alist", QUOR_FASTCALL(py_alist), METH_NOARGS, "alist()\n--\n\n"},
};

PyMethodDef kExitHook = {"_quor_exit_hook", QUOR_FASTCALL(py_exit_hook), METH_NOARGS, nullptr};

PyInterpreterState* g_interpreter = nullptr;  // the one interpreter served

int register_exit_hook() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef hook = PyRef::steal(PyCFunction_New(&kExitHook, nullptr));
  if (!hook) return -1;
  PyRef r = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return r ? 0 : -1;
}

// ---- fork ----

// Closes the child's copies of descriptors open on `path`. The directory
// lock belongs to the open file description, which the child shares with
// the parent: the child must not unlock it, but its copy would keep the
// lock alive after the parent lets go, so the copy is closed (which leaves
// the parent's lock as it is).
void close_inherited(const char* path) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = ::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    char link[64];
    char target[PATH_MAX];
    ::snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (::strcmp(target, path) == 0) ::close(static_cast<int>(fd));
  }
  ::closedir(dir);
}

// pthread_atfork child handler: the child starts with no engine. The
// parent's engine is leaked, not destroyed: its threads do not exist here,
// and its destructor would join them, flush the parent's log and release
// the parent's files. Pending schedule requests stay queued.
void after_fork_in_child() QUOR_NO_THREAD_SAFETY_ANALYSIS {
  ModuleState& s = state();
  // A thread of the parent may have held the module lock at the fork.
  new (&s.mu) Mutex();
  if (RunningEngine* leaked = s.running.release()) close_inherited(leaked->lock_file.c_str());
  reset_deferred_after_fork();
  reset_call_gate_after_fork();
}

// Hands the zoneinfo directory of the tzdata package (a dependency of the
// wheel) to the core, which reads it when the system has no zone database.
// The package is only located, not imported; without it nothing changes.
void register_package_zoneinfo() {
  PyRef util = PyRef::steal(PyImport_ImportModule("importlib.util"));
  PyRef spec = util ? PyRef::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "tzdata"))
                    : PyRef();
  PyRef origin = spec && spec.get() != Py_None
                     ? PyRef::steal(PyObject_GetAttrString(spec.get(), "origin"))
                     : PyRef();
  PyRef path = origin && PyUnicode_Check(origin.get())
                   ? PyRef::steal(PyUnicode_EncodeFSDefault(origin.get()))
                   : PyRef();
  if (path) {
    std::string init(PyBytes_AS_STRING(path.get()), PyBytes_GET_SIZE(path.get()));
    // origin is ".../tzdata/__init__.py"; the TZif files are in its zoneinfo/.
    if (size_t slash = init.rfind('/'); slash != std::string::npos) {
      set_package_zoneinfo_dir(init.substr(0, slash) + "/zoneinfo");
    }
  }
  PyErr_Clear();
}

int exec_module(PyObject* module) {
  PyInterpreterState* interp = PyInterpreterState_Get();
  if (g_interpreter != nullptr && g_interpreter != interp) {
    PyErr_SetString(PyExc_ImportError,
                    "quor can only be imported in one interpreter per process");
    return -1;
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef& def : kFunctions) {
    if (module_add(module, def.ml_name, PyCFunction_NewEx(&def, module, module_name.get())) < 0) {
      return -1;
    }
  }
  if (add_schedule_helpers(module) < 0) return -1;
#ifdef QUOR_HAVE_REMOTE
  if (add_remote_types(module) < 0) return -1;
#endif
  if (register_exit_hook() < 0) return -1;
  if (install_run_logger() < 0) return -1;
  register_package_zoneinfo();
  if (g_interpreter == nullptr) {
    if (int err = ::pthread_atfork(nullptr, nullptr, after_fork_in_child); err != 0) {
      errno = err;
      PyErr_SetFromErrno(PyExc_OSError);
      return -1;
    }
  }
  g_interpreter = interp;
  return 0;
}

// Multi-phase initialisation, so that every import runs exec_module (a
// single-phase module would be copied into a second interpreter without
// it), and the module declares it does not support other interpreters.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(entry<exec_module>)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "quor", "", 0, nullptr,
                       kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quor::py

PyMODINIT_FUNC PyInit_quor(void) { return PyModuleDef_Init(&quor::py::kModule); }
