// quor.Worker and its decorator type: executes runs that the remote service
// hands out. run_once registers the task names (once, and again when they
// change or a poll failed), polls for one run, calls the registered object
// with the run's payload, and reports the outcome with the run's fencing
// token. The report asks for the worker's next run too: the service leases
// it in the same transaction and the next run_once executes it without a
// poll, so a busy worker makes one request per run. run() goes further: it
// leases up to kBatchRuns runs at a time, runs them one after the other and
// reports them together in one request, which leases the next few, so a
// busy worker makes one request per few runs. Every lease keeps its own
// fencing token. Every request runs with the GIL released, on the worker's
// kept-alive connections.
//
// The task registry is shared by the worker and every decorator it made.
// Its mutex is never waited for while the GIL is held, and it is held only
// while names are copied or one entry is read or replaced, never across a
// request or a task call.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/thread_annotations.h"
#include "python/callable_task.h"
#include "python/remote_json.h"
#include "python/remote_types.h"
#include "python/run_log.h"

namespace quor::py::remote_detail {
namespace {

constexpr uint64_t kLeaseSeconds = 30;
constexpr double kDefaultPollSeconds = 20.0;
// The most runs run() leases at a time.
constexpr size_t kBatchRuns = 4;
constexpr const char* kPoisoned = "worker task lock poisoned";

// Task name -> the object registered under it. Destroyed with the GIL held
// (by the dealloc of its last owner).
struct TaskRegistry {
  Mutex mu;
  bool poisoned QUOR_GUARDED_BY(mu) = false;
  std::map<std::string, PyObject*> tasks QUOR_GUARDED_BY(mu);  // owned references

  // The last owner is gone, so no other thread can hold the lock.
  ~TaskRegistry() QUOR_NO_THREAD_SAFETY_ANALYSIS {
    for (auto& [name, obj] : tasks) Py_DECREF(obj);
  }
};

// Holds the registry's mutex; taken with lock_releasing_gil. The caller
// holds the GIL.
class QUOR_SCOPED_CAPABILITY RegistryLock {
 public:
  explicit RegistryLock(TaskRegistry& r) QUOR_ACQUIRE(r.mu) : r_(r) { lock_releasing_gil(r_.mu); }
  ~RegistryLock() QUOR_RELEASE() { r_.mu.unlock(); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  TaskRegistry& r_;
};

using Registry = std::shared_ptr<TaskRegistry>;

// Copies the registered names; raises "worker task lock poisoned".
bool task_names(TaskRegistry& r, json::Array* out) {
  RegistryLock lock(r);
  if (r.poisoned) {
    raise_runtime_error(kPoisoned);
    return false;
  }
  try {
    for (const auto& [name, obj] : r.tasks) out->emplace_back(name);
  } catch (...) {
    r.poisoned = true;  // the copy failed half-way: refuse further use
    raise_runtime_error(kPoisoned);
    return false;
  }
  return true;
}

// ---- PyTaskDecorator ---------------------------------------------------

struct DecoratorState {
  std::string name;
  Registry registry;
};

struct DecoratorObject {
  PyObject_HEAD
  DecoratorState* state;
};

PyTypeObject* g_decorator_type = nullptr;  // set once at module creation

void decorator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<DecoratorObject*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

// Stores `callable` under the decorator's name and returns it unchanged.
PyObject* decorator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const ArgSpec spec("__call__()", {{"callable", true}});
  Borrowed a[1];
  if (!spec.parse_tuple(args, kwargs, a)) return nullptr;
  DecoratorState& st = *reinterpret_cast<DecoratorObject*>(self)->state;
  TaskRegistry& r = *st.registry;
  PyObject* replaced = nullptr;
  {
    RegistryLock lock(r);
    if (r.poisoned) return raise_runtime_error(kPoisoned);
    try {
      auto [it, inserted] = r.tasks.try_emplace(st.name, a[0]);
      if (!inserted) {
        replaced = it->second;
        it->second = a[0];
      }
    } catch (...) {
      r.poisoned = true;
      return raise_runtime_error(kPoisoned);
    }
    Py_INCREF(a[0]);
  }
  Py_XDECREF(replaced);  // outside the lock: it may run arbitrary code
  return Py_NewRef(a[0]);
}

PyType_Slot decorator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(entry<decorator_dealloc>)},
    {Py_tp_call, reinterpret_cast<void*>(entry<decorator_call>)},
    {0, nullptr},
};

PyType_Spec decorator_spec = {
    "quor.PyTaskDecorator",
    sizeof(DecoratorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    decorator_slots,
};

// ---- Worker ------------------------------------------------------------

// A run leased to this worker, not yet run.
struct HeldRun {
  json::Value lease;
  std::chrono::steady_clock::time_point since;  // when it arrived
  pid_t owner = 0;                              // the process it was leased to
  // The lease's "deadline", and the timeout it comes from: the time from
  // the lease's arrival to the deadline, in whole seconds.
  std::optional<Instant> deadline;
  uint64_t timeout_seconds = 0;

  // Whether it may still run here. One kept longer than half its lease
  // (run_once not called for a while, or waiting behind slow runs) may
  // have been leased to another worker meanwhile, so it is dropped instead
  // of run, and comes back to some worker when its lease runs out. A
  // forked child drops it too: the parent runs it.
  bool fresh() const {
    return std::chrono::steady_clock::now() - since <= std::chrono::seconds(kLeaseSeconds) / 2 &&
           owner == ::getpid();
  }
};

struct WorkerState {
  explicit WorkerState(const std::string& server) : session(server) {}
  http::Session session;
  std::string token;
  std::string worker_id;
  Registry registry = std::make_shared<TaskRegistry>();
  // Read and written with the GIL held only, which orders the threads
  // that share the worker.
  std::string registered;  // the names last registered, as JSON; empty: none
  std::deque<HeldRun> held;  // runs leased and not yet run, oldest first
};

struct WorkerObject {
  PyObject_HEAD
  WorkerState* state;
};

WorkerState& state_of(PyObject* self) { return *reinterpret_cast<WorkerObject*>(self)->state; }

std::string default_worker_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return "worker_" + std::to_string(nanos < 0 ? 0 : nanos);
}

PyObject* worker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const ArgSpec spec("Worker()", {{"server", true}, {"token", true}, {"worker_id"}});
  Borrowed a[3];
  if (!spec.parse_tuple(args, kwargs, a)) return nullptr;
  std::string server;
  if (!str_arg(a[0], "server", &server)) return nullptr;
  auto st = std::make_unique<WorkerState>(server);
  if (!str_arg(a[1], "token", &st->token)) return nullptr;
  if (a[2] == nullptr || a[2] == Py_None) {
    st->worker_id = default_worker_id();
  } else if (!str_arg(a[2], "worker_id", &st->worker_id)) {
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<WorkerObject*>(self)->state = st.release();
  return self;
}

void worker_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<WorkerObject*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* worker_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec spec("task()", {{"name", true}});
  Borrowed a[1];
  if (!spec.parse_fastcall(args, nargs, kwnames, a)) return nullptr;
  auto st = std::make_unique<DecoratorState>();
  if (!str_arg(a[0], "name", &st->name)) return nullptr;
  st->registry = state_of(self).registry;
  PyObject* dec = g_decorator_type->tp_alloc(g_decorator_type, 0);
  if (dec == nullptr) return nullptr;
  reinterpret_cast<DecoratorObject*>(dec)->state = st.release();
  return dec;
}

// Registers the task names; with `only_if_changed`, only when they differ
// from the last registration that succeeded.
bool do_register(WorkerState& st, bool only_if_changed) {
  json::Array names;
  if (!task_names(*st.registry, &names)) return false;
  json::Value tasks(std::move(names));
  std::string key = json::to_sorted(tasks);
  if (only_if_changed && key == st.registered) return true;
  json::Object body;
  body.emplace_back("lease_seconds", kLeaseSeconds);
  body.emplace_back("tasks", std::move(tasks));
  body.emplace_back("worker_id", json::Value(st.worker_id));
  json::Value ignored;
  st.registered.clear();
  if (!request(st.session, st.token, "POST", "/v1/workers/register",
               json::Value(std::move(body)), &ignored)) {
    return false;
  }
  st.registered = std::move(key);
  return true;
}

PyObject* worker_register(PyObject* self, PyObject*) {
  if (!do_register(state_of(self), false)) return nullptr;
  Py_RETURN_NONE;
}

// The poll request, which waits up to `timeout` for a run.
// Asks for up to `limit` runs ("max" only when more than one).
bool poll(WorkerState& st, std::chrono::nanoseconds timeout, size_t limit, json::Value* out) {
  json::Array names;
  if (!task_names(*st.registry, &names)) return false;
  json::Object body;
  if (limit > 1) body.emplace_back("max", static_cast<uint64_t>(limit));
  body.emplace_back("tasks", json::Value(std::move(names)));
  body.emplace_back("worker_id", st.worker_id);
  return request(st.session, st.token, "POST", "/v1/workers/poll", json::Value(std::move(body)),
                 out, timeout);
}

// Holds the runs of a lease answer: {"runs": [leases]}, one lease, or
// null. Anything else is held as a run too, which then fails to start
// (its task "" is not registered) rather than pass unnoticed.
void hold(WorkerState& st, const json::Value& answer) {
  const auto now = std::chrono::steady_clock::now();
  const Instant arrived = Instant::now();
  auto add = [&](const json::Value& lease) {
    if (lease.is_null()) return;
    HeldRun run{lease, now, ::getpid(), std::nullopt, 0};
    const json::Value* deadline = lease.find("deadline");
    if (deadline != nullptr && deadline->is_string()) {
      if (Result<Instant, std::string> at = Instant::parse_rfc3339(deadline->as_string())) {
        run.deadline = *at;
        run.timeout_seconds = static_cast<uint64_t>(
            std::max<int64_t>(0, std::llround(arrived.nanos_until(*at) / 1e9)));
      }
    }
    st.held.push_back(std::move(run));
  };
  const json::Value* runs = answer.is_object() ? answer.find("runs") : nullptr;
  if (runs != nullptr && runs->is_array()) {
    for (const json::Value& lease : runs->as_array()) add(lease);
  } else {
    add(answer);
  }
}

// Up to `limit` held runs that may still run, oldest first.
std::vector<HeldRun> take_held(WorkerState& st, size_t limit) {
  std::vector<HeldRun> runs;
  while (runs.size() < limit && !st.held.empty()) {
    HeldRun run = std::move(st.held.front());
    st.held.pop_front();
    if (run.fresh()) runs.push_back(std::move(run));
  }
  return runs;
}

std::string string_field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return (f != nullptr && f->is_string()) ? f->as_string() : std::string();
}

struct Outcome {
  std::optional<std::string> failure;  // nothing: success
  bool keyboard_interrupt = false;     // the task raised KeyboardInterrupt
};

// The raised exception as the run's failure (logged).
Outcome failed(const RunRef& run) {
  Outcome o;
  o.keyboard_interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
  o.failure = take_run_failure(run);
  return o;
}

// Calls the task with the payload. A returned coroutine is run to
// completion with asyncio.run. False with the exception set when it raised.
bool invoke_task(Borrowed fn, Borrowed payload) {
  PyRef result = PyRef::steal(PyObject_CallOneArg(fn, payload));
  if (!result) return false;
  if (result.get() == Py_None) return true;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  PyRef iscoroutine = PyRef::steal(PyUnicode_InternFromString("iscoroutine"));
  PyRef run = PyRef::steal(PyUnicode_InternFromString("run"));
  if (!asyncio || !iscoroutine || !run) return false;
  PyRef is_coro =
      PyRef::steal(PyObject_CallMethodOneArg(asyncio.get(), iscoroutine.get(), result.get()));
  if (!is_coro) return false;
  const int yes = PyObject_IsTrue(is_coro.get());
  if (yes <= 0) return yes == 0;
  PyRef done = PyRef::steal(PyObject_CallMethodOneArg(asyncio.get(), run.get(), result.get()));
  return static_cast<bool>(done);
}

// Calls the task and logs its outcome on the logger "quor" as in-process
// outcomes are: a failure at WARNING with its traceback, a success at
// DEBUG with its duration. A run with a deadline is called as the engine
// calls one (CallableTask::call_leased). Never leaves an exception set.
Outcome call_task(Borrowed fn, Borrowed payload, const RunRef& run) {
  const auto started = std::chrono::steady_clock::now();
  if (run.attempt.deadline) {
    Outcome o;
    o.failure = CallableTask::call_leased(fn, payload, run, &o.keyboard_interrupt);
    if (!o.failure) log_run_success(run, std::chrono::steady_clock::now() - started);
    return o;
  }
  if (!invoke_task(fn, payload)) return failed(run);
  log_run_success(run, std::chrono::steady_clock::now() - started);
  return {};
}

// The outcome of one run, to report.
struct Report {
  std::string run_id;
  uint64_t fencing_token = 0;
  std::optional<std::string> failure;  // nothing: success
};

// Calls the task of one leased run. False with the exception set when the
// run could not be started (its task is not registered, its payload does
// not convert); *interrupt tells whether the task raised KeyboardInterrupt.
bool execute(WorkerState& st, const HeldRun& held, Report* report, bool* interrupt) {
  const json::Value& answer = held.lease;
  const std::string task = string_field(answer, "task");
  report->run_id = string_field(answer, "run_id");
  const json::Value* token_field = answer.find("fencing_token");
  report->fencing_token =
      (token_field != nullptr && token_field->is_uint()) ? token_field->as_uint() : 0;
  const json::Value* payload_field = answer.find("payload");
  PyRef payload = PyRef::steal(json_to_python(payload_field ? *payload_field : json::Value()));
  if (!payload) return false;

  PyRef fn;
  {
    TaskRegistry& r = *st.registry;
    RegistryLock lock(r);
    if (r.poisoned) {
      raise_runtime_error(kPoisoned);
      return false;
    }
    auto it = r.tasks.find(task);
    if (it != r.tasks.end()) fn = PyRef::borrow(it->second);
  }
  if (!fn) {
    raise_runtime_error("task " + task + " is not registered");
    return false;
  }

  const std::string timer = string_field(answer, "timer");
  const json::Value* attempt_field = answer.find("attempt");
  RunAttempt attempt;
  if (attempt_field != nullptr && attempt_field->is_uint() &&
      attempt_field->as_uint() <= UINT32_MAX) {
    attempt.number = static_cast<uint32_t>(attempt_field->as_uint());
  }
  attempt.deadline = held.deadline;
  attempt.timeout_seconds = held.timeout_seconds;
  Outcome outcome = call_task(fn.get(), payload.get(), RunRef{timer, report->run_id, attempt});
  report->failure = std::move(outcome.failure);
  *interrupt = outcome.keyboard_interrupt;
  return true;
}

// Reports the outcomes; with `lease_next` the answer leases up to `limit`
// next runs, which are held. One outcome goes to the run's own succeed or
// fail route, several to /v1/runs/report, which accepts or refuses each on
// its own (a refused one, whose lease ran out, raises nothing here).
bool send_reports(WorkerState& st, const std::vector<Report>& reports, bool lease_next,
                  size_t limit) {
  json::Value next_tasks;
  if (lease_next) {
    json::Array names;
    if (task_names(*st.registry, &names)) {
      next_tasks = json::Value(std::move(names));
    } else {
      PyErr_Clear();
    }
  }
  const bool single = reports.size() == 1;
  json::Object body;
  std::string path = "/v1/runs/report";
  if (single) {
    const Report& r = reports.front();
    if (r.failure) body.emplace_back("error", json::Value(*r.failure));
    body.emplace_back("fencing_token", r.fencing_token);
    path = "/v1/runs/" + r.run_id + (r.failure ? "/fail" : "/succeed");
  }
  if (!next_tasks.is_null()) {
    body.emplace_back("lease_next", std::move(next_tasks));
    if (limit > 1) body.emplace_back("max", static_cast<uint64_t>(limit));
  }
  if (!single) {
    json::Array items;
    for (const Report& r : reports) {
      json::Object item;
      if (r.failure) item.emplace_back("error", json::Value(*r.failure));
      item.emplace_back("fencing_token", r.fencing_token);
      item.emplace_back("run_id", json::Value(r.run_id));
      items.emplace_back(std::move(item));
    }
    body.emplace_back("reports", json::Value(std::move(items)));
  }
  body.emplace_back("worker_id", json::Value(st.worker_id));
  json::Value reply;
  if (!request(st.session, st.token, "POST", path, json::Value(std::move(body)), &reply)) {
    return false;
  }
  if (const json::Value* next = reply.find("next"); next != nullptr) hold(st, *next);
  return true;
}

// Runs up to `limit` runs: held ones, else those a poll leases; reports
// them together. Returns how many ran, or -1 with the exception set (the
// outcomes of those that ran are reported even then, and the runs not
// reached stay held for the next call). *interrupt tells whether a task
// raised KeyboardInterrupt, which ends the batch.
int run_batch(WorkerState& st, std::chrono::nanoseconds timeout, size_t limit, bool* interrupt) {
  std::vector<HeldRun> runs = take_held(st, limit);
  if (runs.empty()) {
    if (!do_register(st, true)) return -1;
    json::Value answer;
    if (!poll(st, timeout, limit, &answer)) {
      st.registered.clear();  // the service may have lost it: register again
      return -1;
    }
    hold(st, answer);
    runs = take_held(st, limit);
    if (runs.empty()) return 0;
  }
  std::vector<Report> reports;
  bool failed = false;
  size_t reached = 0;
  for (; reached < runs.size() && !*interrupt; ++reached) {
    // A run that waited behind the others for half its lease is dropped.
    if (reached > 0 && !runs[reached].fresh()) continue;
    if (PyErr_CheckSignals() < 0) {
      failed = true;
      break;
    }
    Report report;
    if (!execute(st, runs[reached], &report, interrupt)) {
      failed = true;
      ++reached;  // it is not run again
      break;
    }
    reports.push_back(std::move(report));
  }
  // The runs not reached go back, ahead of any others, in their order.
  for (size_t i = runs.size(); i > reached; --i) st.held.push_front(std::move(runs[i - 1]));
  if (reports.empty()) return failed ? -1 : 0;
  if (failed) {
    // The error that stopped the batch wins over one of its report.
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    if (!send_reports(st, reports, false, limit)) PyErr_Clear();
    PyErr_SetRaisedException(error.release());
    return -1;
  }
  if (!send_reports(st, reports, !*interrupt, limit)) return -1;
  return static_cast<int>(reports.size());
}

// 1: a run was executed and reported; 0: nothing to run; -1: raised.
// *interrupt tells whether the task raised KeyboardInterrupt.
int run_once(WorkerState& st, std::chrono::nanoseconds timeout, bool* interrupt) {
  const int ran = run_batch(st, timeout, 1, interrupt);
  return ran < 0 ? -1 : (ran > 0 ? 1 : 0);
}

bool poll_timeout(Borrowed obj, std::chrono::nanoseconds* out) {
  double secs = kDefaultPollSeconds;
  if (obj != nullptr && !double_arg(obj, "timeout", &secs)) return false;
  if (std::isnan(secs) || std::isinf(secs) || secs < 0) {
    raise_value_error("timeout must be a non-negative number");
    return false;
  }
  const double nanos = std::nearbyint(secs * 1e9);
  using Rep = std::chrono::nanoseconds::rep;
  *out = nanos >= 9.2e18 ? std::chrono::nanoseconds::max()
                         : std::chrono::nanoseconds(static_cast<Rep>(nanos));
  return true;
}

PyObject* worker_run_once(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const ArgSpec spec("run_once()", {{"timeout"}});
  Borrowed a[1];
  if (!spec.parse_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::chrono::nanoseconds timeout;
  if (!poll_timeout(a[0], &timeout)) return nullptr;
  bool interrupt = false;
  const int r = run_once(state_of(self), timeout, &interrupt);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

// Repeats run_once until it raises. Ctrl-C must stop the loop, but a task
// exception is caught and reported, KeyboardInterrupt included: so pending
// signals are checked between iterations, and a task's KeyboardInterrupt,
// once reported, ends the loop with KeyboardInterrupt.
PyObject* worker_run(PyObject* self, PyObject*) {
  const auto timeout = std::chrono::nanoseconds(static_cast<int64_t>(kDefaultPollSeconds * 1e9));
  WorkerState& st = state_of(self);
  for (;;) {
    if (PyErr_CheckSignals() < 0) return nullptr;
    bool interrupt = false;
    if (run_batch(st, timeout, kBatchRuns, &interrupt) < 0) return nullptr;
    if (interrupt) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    }
  }
}

PyMethodDef worker_methods[] = {
    {"task", as_method(entry<worker_task>), METH_FASTCALL | METH_KEYWORDS,
     "task($self, name)\n--\n\n"},
    {"register", as_method(entry<worker_register>), METH_NOARGS, "register($self)\n--\n\n"},
    {"run_once", as_method(entry<worker_run_once>), METH_FASTCALL | METH_KEYWORDS,
     "run_once($self, timeout=20.0)\n--\n\n"},
    {"run", as_method(entry<worker_run>), METH_NOARGS, "run($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot worker_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<worker_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(entry<worker_dealloc>)},
    {Py_tp_methods, worker_methods},
    {Py_tp_doc, const_cast<char*>("Worker(server, token, worker_id=None)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec worker_spec = {
    "quor.Worker",
    sizeof(WorkerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    worker_slots,
};

}  // namespace

PyObject* create_worker_type() {
  if (g_decorator_type == nullptr) {
    PyObject* t = PyType_FromSpec(&decorator_spec);
    if (t == nullptr) return nullptr;
    g_decorator_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the process
  }
  return PyType_FromSpec(&worker_spec);
}

}  // namespace quor::py::remote_detail
