// quor.Worker and its decorator type: executes runs that the remote service
// hands out. run_once registers the task names (once, and again when they
// change or a poll failed), polls for one run, calls the registered object
// with the run's payload, and reports the outcome with the run's fencing
// token. The report asks for the worker's next run too: the service leases
// it in the same transaction and the next run_once executes it without a
// poll, so a busy worker makes one request per run. Every request runs with
// the GIL released, on the worker's kept-alive connections.
//
// The task registry is shared by the worker and every decorator it made.
// Its mutex is never waited for while the GIL is held, and it is held only
// while names are copied or one entry is read or replaced, never across a
// request or a task call.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/thread_annotations.h"
#include "python/remote_json.h"
#include "python/remote_types.h"
#include "python/run_log.h"

namespace quor::py::remote_detail {
namespace {

constexpr uint64_t kLeaseSeconds = 30;
constexpr double kDefaultPollSeconds = 20.0;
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

struct WorkerState {
  explicit WorkerState(const std::string& server) : session(server) {}
  http::Session session;
  std::string token;
  std::string worker_id;
  Registry registry = std::make_shared<TaskRegistry>();
  // Read and written with the GIL held only, which orders the threads
  // that share the worker.
  std::string registered;  // the names last registered, as JSON; empty: none
  json::Value next;        // a run leased with the last report, not yet run
  std::chrono::steady_clock::time_point next_since;  // when `next` arrived
  pid_t next_owner = 0;    // the process it was leased to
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
bool poll(WorkerState& st, std::chrono::nanoseconds timeout, json::Value* out) {
  json::Array names;
  if (!task_names(*st.registry, &names)) return false;
  json::Object body;
  body.emplace_back("tasks", json::Value(std::move(names)));
  body.emplace_back("worker_id", json::Value(st.worker_id));
  return request(st.session, st.token, "POST", "/v1/workers/poll", json::Value(std::move(body)),
                 out, timeout);
}

// The run leased with the last report, when it is still well inside its
// lease: one kept longer (run_once not called for a while) may have been
// leased to another worker meanwhile, so it is dropped instead of run,
// and comes back to some worker when its lease runs out. A forked child
// drops it too: the parent runs it.
json::Value take_next(WorkerState& st) {
  json::Value next = std::move(st.next);
  st.next = json::Value();
  const auto age = std::chrono::steady_clock::now() - st.next_since;
  if (age > std::chrono::seconds(kLeaseSeconds) / 2 || st.next_owner != ::getpid()) {
    return json::Value();
  }
  return next;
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
// DEBUG with its duration. Never leaves an exception set.
Outcome call_task(Borrowed fn, Borrowed payload, const RunRef& run) {
  const auto started = std::chrono::steady_clock::now();
  if (!invoke_task(fn, payload)) return failed(run);
  log_run_success(run, std::chrono::steady_clock::now() - started);
  return {};
}

// 1: a run was executed and reported; 0: nothing to run; -1: raised.
// *interrupt tells whether the task raised KeyboardInterrupt.
int run_once(WorkerState& st, std::chrono::nanoseconds timeout, bool* interrupt) {
  json::Value answer = take_next(st);
  if (answer.is_null()) {
    if (!do_register(st, true)) return -1;
    if (!poll(st, timeout, &answer)) {
      st.registered.clear();  // the service may have lost it: register again
      return -1;
    }
    if (answer.is_null()) return 0;
  }
  // A Ctrl-C that arrived while the GIL was released surfaces here, before
  // the run starts; the service's lease handling takes the run back.
  if (PyErr_CheckSignals() < 0) return -1;

  const std::string task = string_field(answer, "task");
  const std::string run_id = string_field(answer, "run_id");
  const json::Value* token_field = answer.find("fencing_token");
  const uint64_t fencing_token =
      (token_field != nullptr && token_field->is_uint()) ? token_field->as_uint() : 0;
  const json::Value* payload_field = answer.find("payload");
  PyRef payload = PyRef::steal(json_to_python(payload_field ? *payload_field : json::Value()));
  if (!payload) return -1;

  PyRef fn;
  {
    TaskRegistry& r = *st.registry;
    RegistryLock lock(r);
    if (r.poisoned) {
      raise_runtime_error(kPoisoned);
      return -1;
    }
    auto it = r.tasks.find(task);
    if (it != r.tasks.end()) fn = PyRef::borrow(it->second);
  }
  if (!fn) {
    raise_runtime_error("task " + task + " is not registered");
    return -1;
  }

  const std::string timer = string_field(answer, "timer");
  const json::Value* attempt_field = answer.find("attempt");
  RunAttempt attempt;
  if (attempt_field != nullptr && attempt_field->is_uint() &&
      attempt_field->as_uint() <= UINT32_MAX) {
    attempt.number = static_cast<uint32_t>(attempt_field->as_uint());
  }
  const Outcome outcome = call_task(fn.get(), payload.get(), RunRef{timer, run_id, attempt});
  const std::optional<std::string>& failure = outcome.failure;
  *interrupt = outcome.keyboard_interrupt;
  json::Object body;
  if (failure) body.emplace_back("error", json::Value(*failure));
  body.emplace_back("fencing_token", fencing_token);
  // A worker about to stop (its task raised KeyboardInterrupt) takes no
  // next run. Nor does one whose registry broke: the run is reported all
  // the same, and the next run_once raises the registry's error.
  if (!*interrupt) {
    json::Array names;
    if (task_names(*st.registry, &names)) {
      body.emplace_back("lease_next", json::Value(std::move(names)));
    } else {
      PyErr_Clear();
    }
  }
  body.emplace_back("worker_id", json::Value(st.worker_id));
  const std::string path = "/v1/runs/" + run_id + (failure ? "/fail" : "/succeed");
  json::Value reply;
  if (!request(st.session, st.token, "POST", path, json::Value(std::move(body)), &reply)) {
    return -1;
  }
  if (const json::Value* next = reply.find("next"); next != nullptr && next->is_object()) {
    st.next = *next;
    st.next_since = std::chrono::steady_clock::now();
    st.next_owner = ::getpid();
  }
  return 1;
}

// Seconds as a non-negative duration, rounded to the nearest nanosecond.
// Values beyond the duration's range (about 292 years) are clamped.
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
    if (run_once(st, timeout, &interrupt) < 0) return nullptr;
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
