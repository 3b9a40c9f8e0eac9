#include "python/callable_task.h"

#include "python/convert.h"

#include <datetime.h>
#include <pythread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

namespace quor::py {

namespace {

// Admission of threads into Python. A call registers here before it asks
// for the GIL, so the exit hook can close the door and wait until every
// thread already on its way in has the GIL (after that, CPython itself
// ends any such thread cleanly if it asks for the GIL again during
// finalization). Leaked on purpose, like all state engine threads touch.
struct Gate {
  Mutex mu;
  std::condition_variable_any cv;
  bool closed QUOR_GUARDED_BY(mu) = false;
  int entering QUOR_GUARDED_BY(mu) = 0;  // admitted, GIL not yet taken
};
Gate*& gate_slot() {
  static Gate* g = new Gate;
  return g;
}
Gate& gate() { return *gate_slot(); }

bool gate_enter() {
  Gate& g = gate();
  MutexLock lock(g.mu);
  if (g.closed || !interpreter_alive()) return false;
  g.entering++;
  return true;
}

void gate_entered() {
  Gate& g = gate();
  MutexLock lock(g.mu);
  g.entering--;
  g.cv.notify_all();
}

// Whether the function wants the context dict: the first parameter that is
// positional (or star-args) decides. Any introspection error means no.
// `signature` is inspect.signature.
bool wants_context(Borrowed fn, Borrowed signature) {
  PyRef sig = PyRef::steal(PyObject_CallOneArg(signature, fn));
  if (!sig) return PyErr_Clear(), false;
  PyRef params = PyRef::steal(PyObject_GetAttrString(sig.get(), "parameters"));
  if (!params) return PyErr_Clear(), false;
  PyRef values = PyRef::steal(PyObject_CallMethod(params.get(), "values", nullptr));
  if (!values) return PyErr_Clear(), false;
  PyRef list = PyRef::steal(PySequence_List(values.get()));
  if (!list || !PyList_Check(list.get())) return PyErr_Clear(), false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* param = PyList_GET_ITEM(list.get(), i);
    PyRef kind = PyRef::steal(PyObject_GetAttrString(param, "kind"));
    if (!kind) return PyErr_Clear(), false;
    PyRef name = PyRef::steal(PyObject_GetAttrString(kind.get(), "name"));
    if (!name) return PyErr_Clear(), false;
    std::string text;
    if (to_utf8(name.get(), &text) != StrConv::kOk) return PyErr_Clear(), false;
    if (text == "POSITIONAL_ONLY" || text == "POSITIONAL_OR_KEYWORD" ||
        text == "VAR_POSITIONAL") {
      return true;
    }
  }
  return false;
}

// inspect.signature, imported by the first schedule() and kept for the
// process's life, so that later ones and runs import nothing; nullptr (no
// exception set) when it cannot be had.
Borrowed inspect_signature() {
  static PyObject* signature = nullptr;
  if (signature == nullptr) {
    PyRef inspect = PyRef::steal(PyImport_ImportModule("inspect"));
    if (inspect) signature = PyObject_GetAttrString(inspect.get(), "signature");
    if (signature == nullptr) PyErr_Clear();
  }
  return signature;
}

// An aware datetime in UTC, to the microsecond.
PyObject* utc_datetime(Instant t) {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return nullptr;
  }
  const CivilTime c = t.to_civil();
  return PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(c.year), c.month, c.day, c.hour, c.minute, c.second,
      static_cast<int>(c.nanos / 1000), PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
}

// {"timer_id", "run_id"}, and "deadline" when the run has a timeout.
PyObject* context_dict(const RunRef& run) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef tid = PyRef::steal(to_py_str(run.timer_id));
  if (!tid || PyDict_SetItemString(dict.get(), "timer_id", tid.get()) < 0) return nullptr;
  PyRef rid = PyRef::steal(to_py_str(run.run_id));
  if (!rid || PyDict_SetItemString(dict.get(), "run_id", rid.get()) < 0) return nullptr;
  if (run.attempt.deadline) {
    PyRef deadline = PyRef::steal(utc_datetime(*run.attempt.deadline));
    if (!deadline || PyDict_SetItemString(dict.get(), "deadline", deadline.get()) < 0) {
      return nullptr;
    }
  }
  return dict.release();
}

// True for objects asyncio.run accepts: native coroutines, and other
// awaitables asyncio counts as coroutines.
bool is_coroutine(Borrowed obj) {
  if (PyCoro_CheckExact(obj)) return true;
  PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
  if (am == nullptr || am->am_await == nullptr) return false;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return PyErr_Clear(), false;
  PyRef r = PyRef::steal(PyObject_CallMethod(asyncio.get(), "iscoroutine", "O", obj));
  if (!r) return PyErr_Clear(), false;
  int truth = PyObject_IsTrue(r.get());
  if (truth < 0) return PyErr_Clear(), false;
  return truth == 1;
}

}  // namespace

std::shared_ptr<CallableTask> CallableTask::make(std::string fn_name, Borrowed callable) {
  Py_INCREF(callable);
  std::shared_ptr<CallableTask> task(new CallableTask(std::move(fn_name), callable));
  task->interp_ = PyInterpreterState_Get();
  // The calling form is decided here, once; a run only checks that a plain
  // function still is what was decided on (see wants_context_cached).
  MutexLock lock(task->mu_);
  inspect_signature();  // imported now, so that no run imports it
  task->decide_form();
  return task;
}

// Decides the calling form, and remembers for a plain function the code
// object it rests on. A plain function's signature is its code object's: it
// has a first positional parameter exactly when it takes positional
// arguments or *args, so it needs no inspect.signature (about 10 us a
// call, most of what schedule() costs beside its sync). Anything else asks
// inspect.signature (taken at schedule()).
void CallableTask::decide_form() {
  form_code_.reset();
  if (plain_function(callable_)) {
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(callable_));
    form_wants_context_ = code->co_argcount > 0 || (code->co_flags & CO_VARARGS) != 0;
    form_code_ = PyRef::borrow(reinterpret_cast<PyObject*>(code));
    return;
  }
  Borrowed inspector = inspect_signature();
  form_wants_context_ = inspector != nullptr && wants_context(callable_, inspector);
}

// The last reference is going, so no other thread of this process can hold
// the callable lock; one of a parent process may have held it at a fork, so
// it is not taken here.
CallableTask::~CallableTask() QUOR_NO_THREAD_SAFETY_ANALYSIS {
  // Always deferred: the last reference may go under the engine lock or the
  // module lock, where arbitrary Python code (__del__) must not run.
  defer_decref(callable_);
  if (PyObject* code = form_code_.release()) defer_decref(code);
}

CallOutcome CallableTask::call(const std::string& timer_id, const std::string& run_id) {
  return call_attempt(timer_id, run_id, RunAttempt{});
}

namespace {

// The Python thread state of this pool thread, made on its first call and
// kept for the thread's life: entering Python then costs a GIL hand-over,
// not a new thread state. Cleared when the thread exits, unless the
// interpreter is gone (then left alone, as CPython leaves its own).
class PoolThreadState {
 public:
  PyThreadState* get(PyInterpreterState* interp) {
    if (ts_ == nullptr) {
      ts_ = PyThreadState_New(interp);
      interp_ = interp;
    }
    return interp_ == interp ? ts_ : nullptr;
  }
  ~PoolThreadState() {
    if (ts_ == nullptr || !gate_enter()) return;
    PyEval_RestoreThread(ts_);
    gate_entered();
    PyThreadState_Clear(ts_);
    PyThreadState_DeleteCurrent();
  }

 private:
  PyThreadState* ts_ = nullptr;
  PyInterpreterState* interp_ = nullptr;
};

thread_local PoolThreadState pool_thread_state;

}  // namespace

// Keeps a call with a deadline in active_ from before it asks for the GIL
// until it has returned (also when its thread is ended inside it).
class CallableTask::Registration {
 public:
  Registration(CallableTask& task, const RunAttempt& attempt) : task_(task) {
    if (!attempt.deadline) return;
    call_no_ = attempt.call_no;
    MutexLock lock(task_.calls_mu_);
    task_.active_[*call_no_] = ActiveCall{};
  }
  ~Registration() {
    if (!call_no_) return;
    MutexLock lock(task_.calls_mu_);
    task_.active_.erase(*call_no_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  CallableTask& task_;
  std::optional<uint64_t> call_no_;
};

CallOutcome CallableTask::call_attempt(const std::string& timer_id, const std::string& run_id,
                                       const RunAttempt& attempt) {
  Registration registered(*this, attempt);
  if (!gate_enter()) return std::string(kInterpreterExiting);
  // No RAII around the GIL here: this thread may be ended while it takes
  // the GIL, here or at any later re-acquisition.
  PyThreadState* ts = pool_thread_state.get(interp_);
  PyGILState_STATE gil{};
  if (ts != nullptr) {
    PyEval_RestoreThread(ts);
  } else {
    gil = PyGILState_Ensure();  // no thread state could be made: a passing one
  }
  gate_entered();
  drain_deferred();
  // Each call runs in a fresh contextvars context: nothing set by one run
  // is seen by the next on this thread.
  PyObject* context = PyContext_New();
  if (context != nullptr && PyContext_Enter(context) < 0) Py_CLEAR(context);
  if (context == nullptr) PyErr_Clear();
  CallOutcome outcome = invoke(timer_id, run_id, attempt);
  if (context != nullptr) {
    if (PyContext_Exit(context) < 0) PyErr_Clear();
    Py_DECREF(context);
  }
  if (ts != nullptr) {
    PyEval_SaveThread();
  } else {
    PyGILState_Release(gil);
  }
  return outcome;
}

std::string CallableTask::cut_short_text() const { return kInterpreterExiting; }

void call_into_python(const std::function<void()>& fn) {
  if (!gate_enter()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  gate_entered();
  drain_deferred();
  fn();
  PyGILState_Release(gil);
}

// Never waits for the callable lock while holding the GIL: a run of this
// timer that holds the lock may itself be waiting for the GIL. Nor is the
// lock held while the GIL is taken back: the interpreter may end the thread
// there at exit (no RAII for the GIL, see call_attempt), and the lock
// would stay taken. So it waits for the lock to come free without the GIL,
// lets it go, takes the GIL back and tries again.
void CallableTask::lock_with_gil() QUOR_NO_THREAD_SAFETY_ANALYSIS {
  while (!mu_.try_lock()) {
    PyThreadState* ts = PyEval_SaveThread();
    {
      MutexLock wait(mu_);
    }
    PyEval_RestoreThread(ts);
  }
}

CallOutcome CallableTask::invoke(const std::string& timer_id, const std::string& run_id,
                                 const RunAttempt& attempt) {
  const RunRef run{timer_id, run_id, attempt};
  lock_with_gil();
  MutexLock held(mu_, std::adopt_lock);
  if (poisoned_) return std::string("python callable lock poisoned");
  bool wants_ctx = false;
  try {
    wants_ctx = wants_context_cached();
  } catch (const std::exception& e) {
    poisoned_ = true;
    PyErr_Clear();
    return std::string("internal error: ") + e.what();
  }
  if (attempt.concurrent) {
    // Runs of this timer may overlap: its calls do not take turns.
    held.unlock();
    return call_checked(run, wants_ctx).outcome;
  }
  Outcome done = call_checked(run, wants_ctx);
  if (done.fault) poisoned_ = true;
  return std::move(done.outcome);
}

CallableTask::Outcome CallableTask::call_checked(const RunRef& run, bool wants_ctx) {
  try {
    const auto started = std::chrono::steady_clock::now();
    CallOutcome outcome = call_python(run, wants_ctx);
    if (!outcome) log_run_success(run, std::chrono::steady_clock::now() - started);
    return {std::move(outcome), false};
  } catch (const std::exception& e) {
    PyErr_Clear();
    return {std::string("internal error: ") + e.what(), true};
  }
}

// For a plain function (exactly types.FunctionType) inspect.signature
// reads only the function's __dict__ (for __signature__ and __wrapped__)
// and its code object for the parameter kinds, names and count; defaults
// and annotations do not change the kinds and cannot make it raise. So
// while the function's __dict__ has neither name and its code object is
// the one decided on, a fresh call would decide as schedule() did; else the
// form is decided again (with the inspect.signature imported by the first
// schedule(), so nothing is imported here). Other callables keep the form
// decided at schedule().
bool CallableTask::plain_function(PyObject* fn) {
  if (!PyFunction_Check(fn)) return false;
  PyObject* dict = reinterpret_cast<PyFunctionObject*>(fn)->func_dict;  // may be null
  if (dict != nullptr && PyDict_Check(dict)) {
    for (const char* name : {"__signature__", "__wrapped__"}) {
      if (PyDict_GetItemString(dict, name) != nullptr) return false;  // borrowed, no error set
    }
  }
  return true;
}

bool CallableTask::wants_context_cached() {
  if (!PyFunction_Check(callable_)) return form_wants_context_;
  if (plain_function(callable_) && form_code_.get() == PyFunction_GET_CODE(callable_)) {
    return form_wants_context_;
  }
  decide_form();
  return form_wants_context_;
}

// The timed call is about to call the function: false when its deadline
// came first (the call is not made).
bool CallableTask::begin_call(uint64_t call_no) {
  MutexLock lock(calls_mu_);
  ActiveCall& call = active_[call_no];
  if (call.expired) return false;
  call.phase = ActiveCall::Phase::kCalling;
  call.thread_id = PyThread_get_thread_ident();
  return true;
}

// The function returned (or raised): no TimeoutError is set for this call
// from now on, and one set but not raised yet is cleared before this
// thread runs any other Python code. Returns whether one was set.
bool CallableTask::end_call(uint64_t call_no) {
  MutexLock lock(calls_mu_);
  ActiveCall& call = active_[call_no];
  call.phase = ActiveCall::Phase::kAwaiting;
  if (call.interrupted) PyThreadState_SetAsyncExc(call.thread_id, nullptr);
  return call.interrupted;
}

CallOutcome CallableTask::call_python(const RunRef& run, bool wants_ctx) {
  PyRef ctx;
  if (wants_ctx) {
    ctx = PyRef::steal(context_dict(run));
    if (!ctx) return take_run_failure(run);
  }
  return call_timed(run, ctx.get());
}

CallOutcome CallableTask::call_timed(const RunRef& run, Borrowed arg, bool* keyboard_interrupt) {
  const RunAttempt& attempt = run.attempt;
  // Notes a raised KeyboardInterrupt before the exception is taken.
  auto note = [&] {
    if (keyboard_interrupt != nullptr && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      *keyboard_interrupt = true;
    }
  };
  const bool timed = attempt.deadline.has_value();
  if (timed && !begin_call(attempt.call_no)) return timed_out_text(attempt.timeout_seconds);
  PyRef result = PyRef::steal(arg != nullptr ? PyObject_CallOneArg(callable_, arg)
                                             : PyObject_CallNoArgs(callable_));
  if (timed && end_call(attempt.call_no)) {
    // Interrupted at its deadline: the run is recorded as timed out already.
    if (!result) return note(), take_exception_text();
    return std::nullopt;
  }
  if (!result) return note(), take_run_failure(run);
  if (is_coroutine(result.get())) {
    // An async def task: its work is the coroutine, so run it here; with a
    // deadline, asyncio cancels it then.
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return note(), take_run_failure(run);
    PyRef work = result;
    if (timed) {
      const double left =
          std::max<int64_t>(0, Instant::now().nanos_until(*attempt.deadline)) / 1e9;
      work = PyRef::steal(PyObject_CallMethod(asyncio.get(), "wait_for", "Od", result.get(), left));
      if (!work) return note(), take_run_failure(run);
    }
    PyRef done = PyRef::steal(PyObject_CallMethod(asyncio.get(), "run", "O", work.get()));
    if (!done) {
      if (timed && PyErr_ExceptionMatches(PyExc_TimeoutError) &&
          Instant::now() >= *attempt.deadline) {
        // Cancelled at the deadline: the engine records (and logs) it.
        PyErr_Clear();
        return timed_out_text(attempt.timeout_seconds);
      }
      return note(), take_run_failure(run);
    }
  }
  return std::nullopt;
}

namespace {

// Delivers timeouts with the GIL on a thread of its own (started on first
// use), so that the engine's loop never waits for the GIL. Leaked on
// purpose, like all state engine threads touch.
struct Interrupter {
  struct Job {
    std::weak_ptr<CallableTask> task;
    std::function<void(CallableTask&)> fn;
  };
  Mutex mu;
  std::condition_variable_any cv;
  std::deque<Job> jobs QUOR_GUARDED_BY(mu);
  bool started QUOR_GUARDED_BY(mu) = false;
};
Interrupter*& interrupter_slot() {
  static Interrupter* i = new Interrupter;
  return i;
}

void interrupter_loop(Interrupter* in) {
  for (;;) {
    Interrupter::Job job;
    {
      MutexLock lock(in->mu);
      while (in->jobs.empty()) in->cv.wait(in->mu);
      job = std::move(in->jobs.front());
      in->jobs.pop_front();
    }
    call_into_python([&] {
      if (std::shared_ptr<CallableTask> task = job.task.lock()) job.fn(*task);
    });
  }
}

// Queues `fn` to run on the interrupter thread with the GIL held; dropped
// when no thread can be started.
void post_interrupt(Interrupter::Job job) {
  Interrupter* in = interrupter_slot();
  MutexLock lock(in->mu);
  if (!in->started) {
    try {
      std::thread(interrupter_loop, in).detach();
    } catch (const std::system_error&) {
      return;
    }
    in->started = true;
  }
  in->jobs.push_back(std::move(job));
  in->cv.notify_one();
}

}  // namespace

void CallableTask::interrupt(const std::string& timer_id, const std::string& run_id,
                             const RunAttempt& attempt) {
  {
    // A call that has not started yet is not made at all.
    MutexLock lock(calls_mu_);
    auto it = active_.find(attempt.call_no);
    if (it != active_.end() && it->second.phase == ActiveCall::Phase::kWaiting) {
      it->second.expired = true;
    }
  }
  post_interrupt({weak_from_this(), [timer_id, run_id, attempt](CallableTask& task) {
                    log_interrupted_run({timer_id, run_id, timed_out_text(attempt.timeout_seconds),
                                         attempt.last});
                    task.deliver_interrupt(attempt.call_no);
                  }});
}

// GIL held: raises TimeoutError in the thread of the call, if that very
// call is still in its function.
void CallableTask::deliver_interrupt(uint64_t call_no) {
  MutexLock lock(calls_mu_);
  auto it = active_.find(call_no);
  if (it == active_.end() || it->second.phase != ActiveCall::Phase::kCalling) return;
  if (PyThreadState_SetAsyncExc(it->second.thread_id, PyExc_TimeoutError) == 1) {
    it->second.interrupted = true;
  }
}

void CallableTask::late_return(const std::string& timer_id, const std::string& run_id,
                               const RunAttempt& attempt, const CallOutcome& outcome) {
  call_into_python([&] {
    log_late_return({timer_id, run_id, attempt}, outcome);
  });
}

namespace {

// Calls the task's interrupt() at a call's deadline, from a thread of its
// own that never takes the GIL (so the call's thread may join it while
// holding the GIL), unless stopped first.
class DeadlineWatch {
 public:
  DeadlineWatch(std::shared_ptr<CallableTask> task, const RunRef& run)
      : task_(std::move(task)), timer_id_(run.timer_id), run_id_(run.run_id),
        attempt_(run.attempt) {
    // A deadline centuries away is waited for as if a century away, so
    // that the steady clock's time point cannot overflow.
    constexpr int64_t kCentury = int64_t{100} * 366 * 24 * 3600 * 1000000000;
    const auto at = std::chrono::steady_clock::now() +
                    std::chrono::nanoseconds(
                        std::min(kCentury, Instant::now().nanos_until(*attempt_.deadline)));
    try {
      thread_ = std::thread([this, at] { watch(at); });
    } catch (const std::system_error&) {
      // No thread: the call runs to its end, and is timed out after it.
    }
  }
  ~DeadlineWatch() { stop(); }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Ends the watch; returns whether the deadline was reached.
  bool stop() {
    {
      MutexLock lock(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    MutexLock lock(mu_);
    return fired_ || Instant::now() >= *attempt_.deadline;
  }

 private:
  void watch(std::chrono::steady_clock::time_point at) {
    {
      MutexLock lock(mu_);
      while (!stopped_ && std::chrono::steady_clock::now() < at) cv_.wait_until(mu_, at);
      if (stopped_) return;
      fired_ = true;
    }
    task_->interrupt(timer_id_, run_id_, attempt_);
  }

  const std::shared_ptr<CallableTask> task_;
  const std::string timer_id_;
  const std::string run_id_;
  const RunAttempt attempt_;
  Mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ QUOR_GUARDED_BY(mu_) = false;
  bool fired_ QUOR_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

CallOutcome CallableTask::call_leased(Borrowed fn, Borrowed arg, const RunRef& run,
                                      bool* keyboard_interrupt) {
  const RunAttempt& attempt = run.attempt;
  const std::string timed_out = timed_out_text(attempt.timeout_seconds);
  if (PyDict_Check(arg)) {
    PyRef deadline = PyRef::steal(utc_datetime(*attempt.deadline));
    if (!deadline || PyDict_SetItemString(arg, "deadline", deadline.get()) < 0) {
      return take_run_failure(run);
    }
  }
  // A task of its own for this one call: its registry of calls in progress
  // holds only this one, under the attempt's call_no.
  std::shared_ptr<CallableTask> task(new CallableTask(std::string(), Py_NewRef(fn)));
  task->interp_ = PyInterpreterState_Get();
  CallOutcome outcome;
  bool late = false;
  try {
    Registration registered(*task, attempt);
    DeadlineWatch watch(task, run);
    outcome = task->call_timed(run, arg, keyboard_interrupt);
    late = watch.stop();
  } catch (const std::exception& e) {
    PyErr_Clear();
    outcome = std::string("internal error: ") + e.what();
  }
  task.reset();
  drain_deferred();
  if (!late || outcome == timed_out) return outcome;
  log_late_return(run, outcome);
  return timed_out;
}

// The child has one thread: the old gate's fields are read without its lock.
void reset_call_gate_after_fork() QUOR_NO_THREAD_SAFETY_ANALYSIS {
  // The parent's interrupter thread does not exist here: a fresh one starts
  // on first use (the old state is leaked).
  interrupter_slot() = new Interrupter;
  // The parent's threads that were entering do not exist here, and one of
  // them may have held the gate's lock at the fork: a fresh gate (the old
  // one is leaked), with the closed mark kept.
  Gate* old = gate_slot();
  Gate* fresh = new Gate;
  fresh->closed = old->closed;
  gate_slot() = fresh;
}

void close_python_calls() {
  mark_finalizing();
  Gate& g = gate();
  GilRelease nogil;
  MutexLock lock(g.mu);
  g.closed = true;
  while (g.entering != 0) g.cv.wait(g.mu);
}

}  // namespace quor::py
