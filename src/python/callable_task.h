// CallableTask: the engine's TaskFunction for a Python callable.
//
// make() (at schedule(), GIL held) decides the calling form: whether the
// function wants the context dict {"timer_id", "run_id"}. call() runs on an
// engine pool thread: it enters Python with the thread state that pool
// thread keeps for its life, calls the function in a fresh contextvars
// context, runs a returned coroutine to completion with asyncio.run, and
// turns any exception into the failure text "{type.__qualname__}:
// {str(exc)}". A call is made without the callable lock held when its
// timer lets runs overlap (RunAttempt::concurrent), else with it.
//
// Timeouts: a call with a deadline gets it as ctx["deadline"] (an aware
// datetime in UTC). At the deadline the engine records the run as timed out
// and calls interrupt(): the timeout is logged, and a plain function still
// running Python gets TimeoutError raised at its next bytecode (from a
// thread of its own that takes the GIL, and only while that very call is
// in progress; an exception set but not yet raised when the call returns is
// cleared, so it never reaches the thread's next run). A call that has not
// started yet is not made. A coroutine runs under asyncio.wait_for with
// the time left, so asyncio cancels it at the deadline. At interpreter exit CPython ends a thread that asks for the
// GIL by unwinding it; the engine then records the run as failed with
// cut_short_text() before the thread goes, and once the exit hook has
// closed the gate no call enters Python at all.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/engine/engine.h"
#include "core/thread_annotations.h"
#include "python/pyutil.h"
#include "python/run_log.h"

namespace quor::py {

class CallableTask final : public TaskFunction,
                           public std::enable_shared_from_this<CallableTask> {
 public:
  // Takes a new reference to `callable`. GIL held.
  static std::shared_ptr<CallableTask> make(std::string fn_name, Borrowed callable);
  // May run on any thread: the callable's reference is released under the
  // GIL, later if need be.
  ~CallableTask() override;

  std::string name() const override { return fn_name_; }
  CallOutcome call(const std::string& timer_id, const std::string& run_id) override;
  // Also logs the outcome to the logger "quor" (python/run_log.h).
  CallOutcome call_attempt(const std::string& timer_id, const std::string& run_id,
                           const RunAttempt& attempt) override;
  std::string cut_short_text() const override;
  void interrupt(const std::string& timer_id, const std::string& run_id,
                 const RunAttempt& attempt) override;
  // Logs at INFO on the logger "quor" that the outcome is ignored.
  void late_return(const std::string& timer_id, const std::string& run_id,
                   const RunAttempt& attempt, const CallOutcome& outcome) override;

  // The call itself, on a thread that holds the GIL.
  CallOutcome invoke(const std::string& timer_id, const std::string& run_id,
                     const RunAttempt& attempt);

  // quor.Worker's call of a run leased with a deadline (run.attempt.deadline
  // set): `fn(arg)` on this thread (GIL held), timed as the engine times a
  // call. A dict `arg` gets "deadline" as the context dict does; at the
  // deadline interrupt() is called from a thread of its own; a call that
  // outlived it returns timed_out_text() and its own outcome is logged as a
  // late return. The failure of a call that raised is logged;
  // *keyboard_interrupt is set when it raised KeyboardInterrupt.
  static CallOutcome call_leased(Borrowed fn, Borrowed arg, const RunRef& run,
                                 bool* keyboard_interrupt);

 private:
  CallableTask(std::string fn_name, PyObject* callable)
      : fn_name_(std::move(fn_name)), callable_(callable) {}
  // A call in progress that has a deadline, by RunAttempt::call_no.
  struct ActiveCall {
    enum class Phase { kWaiting, kCalling, kAwaiting } phase = Phase::kWaiting;
    unsigned long thread_id = 0;  // set once calling
    bool expired = false;         // the deadline came before the call started
    bool interrupted = false;     // TimeoutError was set for the thread
  };
  class Registration;
  struct Outcome {
    CallOutcome outcome;
    bool fault = false;  // an internal error, not the function's
  };
  Outcome call_checked(const RunRef& run, bool wants_ctx);
  CallOutcome call_python(const RunRef& run, bool wants_ctx);
  // The timed or untimed call of the function with `arg` (none: no
  // argument); with `keyboard_interrupt`, notes there a KeyboardInterrupt.
  CallOutcome call_timed(const RunRef& run, Borrowed arg, bool* keyboard_interrupt = nullptr);
  // The timed call's phase changes around the function call (GIL held).
  bool begin_call(uint64_t call_no);
  bool end_call(uint64_t call_no);
  void deliver_interrupt(uint64_t call_no);
  void lock_with_gil() QUOR_ACQUIRE(mu_);
  bool wants_context_cached() QUOR_REQUIRES(mu_);
  void decide_form() QUOR_REQUIRES(mu_);
  // A function object whose __dict__ has no __signature__ or __wrapped__.
  static bool plain_function(PyObject* fn);

  const std::string fn_name_;
  Mutex mu_;                                    // the callable lock; taken after the GIL
  PyObject* const callable_ QUOR_PT_GUARDED_BY(mu_);  // owned
  PyInterpreterState* interp_ = nullptr;              // set by make()
  bool poisoned_ QUOR_GUARDED_BY(mu_) = false;
  // The calling form decided at schedule() (for a plain function from its
  // code object, else by inspect.signature, imported once for the process),
  // and for a plain function the code object that decision rests on (held,
  // so that its identity cannot be reused by a new object).
  PyRef form_code_ QUOR_GUARDED_BY(mu_);
  bool form_wants_context_ QUOR_GUARDED_BY(mu_) = false;
  Mutex calls_mu_;  // never held while waiting for the GIL
  std::unordered_map<uint64_t, ActiveCall> active_ QUOR_GUARDED_BY(calls_mu_);
};

// Failure text of a run whose call could not reach Python because the
// interpreter is exiting.
inline constexpr const char* kInterpreterExiting = "interpreter is shutting down";

// Stops new calls from entering Python and waits, with the GIL released,
// until calls that were already taking the GIL have it. Called with the GIL
// held by the module's exit hook; afterwards interpreter_alive() is false.
void close_python_calls();

// pthread_atfork child handler part: the call gate (and the thread that
// delivers timeouts) is made afresh, since a thread of the parent may have
// held its lock at the fork.
void reset_call_gate_after_fork();

// Runs `fn` with the GIL on a thread that is not a Python thread (an engine
// thread), through the same admission as calls; does nothing once the
// interpreter is exiting.
void call_into_python(const std::function<void()>& fn);

}  // namespace quor::py
