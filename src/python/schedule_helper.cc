/*
 * Exposes the engine's schedule and retry calculations as module functions. Each entry point
 * parses its arguments with a static ArgSpec and converts Unix-second floats to Instant with
 * instant_arg. Where a schedule is involved, it builds a TimerSpec through timer_spec_from. It
 * then calls the engine and converts the result back to float seconds, a tuple or None. Every
 * failure path returns null with a Python exception set. add_schedule_helpers binds the kHelpers
 * table to a given module.
 */
#include "python/schedule_helper.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/engine.h"
#include "core/instant.h"
#include "core/model.h"
#include "core/retry.h"
#include "core/schedule/duration.h"
#include "core/schedule/next_fire.h"
#include "python/convert.h"
#include "python/metrics_helper.h"

namespace quor::py {
namespace {

// Unix seconds as an Instant; ValueError when not finite or out of range.
std::optional<Instant> instant_arg(Borrowed obj, const char* param) {
  // Splits the float into a floor second and a forward-counting fraction, so -1.5 becomes second
  // -2 plus 500,000,000 ns, the layout Instant uses before the epoch.
  double secs = 0;
  if (!double_arg(obj, param, &secs)) return std::nullopt;
  if (std::isfinite(secs)) {
    const double whole = std::floor(secs);
    // 9e15 is below 2^53, where every whole double is an exact integer, and far inside int64, so
    // the cast is exact; from_unix then applies Instant's own range.
    if (whole >= -9.0e15 && whole <= 9.0e15) {
      double nanos = std::nearbyint((secs - whole) * 1e9);
      // Rounding can reach a full second (1.9999999999 gives 999,999,999.9, rounded to 1e9);
      // clamping keeps it in the same second rather than a value Instant treats as a leap second.
      if (nanos > 999999999.0) nanos = 999999999.0;
      if (auto t = Instant::from_unix(static_cast<int64_t>(whole), static_cast<uint32_t>(nanos))) {
        return t;
      }
    }
  }
  // NaN, infinities and out-of-range values all end here, with the parameter named in the message.
  raise_value_error(std::string(param) + " is out of range");
  return std::nullopt;
}

PyObject* unix_seconds(Instant t) {
  // Near present-day Unix times a double resolves only about 0.24 microseconds, so trailing
  // nanoseconds are rounded on the way back.
  return PyFloat_FromDouble(static_cast<double>(t.unix_seconds()) + t.nanos() / 1e9);
}

// The timer definition the helpers evaluate, from their common arguments:
// kind, value, timezone, registered_at (None: `registered`), name and
// policy (a dict or None). False with an exception set.
bool timer_spec_from(Borrowed kind_obj, Borrowed value_obj, Borrowed zone_obj,
                     Borrowed registered_obj, Borrowed name_obj, Borrowed policy_obj,
                     Instant registered, TimerSpec* out) {
  std::string kind, value, zone;
  if (!str_arg(kind_obj, "kind", &kind) || !str_arg(value_obj, "value", &value) ||
      !str_arg(zone_obj, "timezone", &zone)) {
    return false;
  }
  // `registered` arrives as the caller's default (`after` for _next_fire, `since` for
  // _missed_fire) and is replaced only by an explicit registered_at.
  if (registered_obj != nullptr && registered_obj != Py_None) {
    std::optional<Instant> given = instant_arg(registered_obj, "registered_at");
    if (!given) return false;
    registered = *given;
  }
  Schedule schedule;
  if (kind == "cron") {
    schedule = CronSchedule{value};
  } else if (kind == "every" || kind == "after") {
    // Both duration kinds share one parse; an "after" schedule also keeps the registration
    // instant. Parse errors are raised as the engine's error.
    Result<uint64_t> secs = parse_duration(value);
    if (!secs.ok()) {
      raise_engine_error(secs.error());
      return false;
    }
    if (kind == "every") {
      schedule = EverySchedule{secs.value()};
    } else {
      schedule = AfterSchedule{secs.value(), registered};
    }
  } else if (kind == "at") {
    // The "at" value is converted from the Python object, not the copied string, after str_arg
    // above has already required it to be a str.
    std::optional<Instant> when = at_to_instant(value_obj);
    if (!when) return false;
    schedule = AtSchedule{*when};
  } else {
    raise_value_error("kind must be one of cron, every, after, at");
    return false;
  }
  // A schedule policy (a dict with schedule()'s keywords) shapes the fire
  // as the engine's: jitter from the timer's name, start and end bounds.
  SchedulePolicy policy;
  if (policy_obj != nullptr && policy_obj != Py_None) {
    if (!PyDict_Check(policy_obj)) {
      raise_type_error("policy must be a dict");
      return false;
    }
    if (!schedule_policy_from(policy_obj, &policy)) return false;
  }
  std::string name;
  if (name_obj != nullptr && name_obj != Py_None && !str_arg(name_obj, "name", &name)) {
    return false;
  }
  *out = TimerSpec{std::move(name), std::move(schedule), RetryPolicy::default_policy(),
                   zone, registered, policy};
  return true;
}

PyObject* py_next_fire(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec spec("_next_fire()", {{"kind", true},
                                             {"value", true},
                                             {"timezone", true},
                                             {"after", true},
                                             {"registered_at"},
                                             {"name"},
                                             {"policy"}});
  Borrowed a[7];
  if (!spec.parse_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::optional<Instant> after = instant_arg(a[3], "after");
  if (!after) return nullptr;
  TimerSpec timer;
  if (!timer_spec_from(a[0], a[1], a[2], a[4], a[5], a[6], *after, &timer)) return nullptr;
  auto next = regular_fire_after(timer, *after);
  if (!next.ok()) return raise_engine_error(next.error());
  // regular_fire_after gives an error, an empty result or an instant; the empty result means no
  // further fire and becomes None.
  if (!next->has_value()) Py_RETURN_NONE;
  return unix_seconds(**next);
}

PyObject* py_missed_fire(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec spec("_missed_fire()", {{"kind", true},
                                               {"value", true},
                                               {"timezone", true},
                                               {"since", true},
                                               {"now", true},
                                               {"name"},
                                               {"policy"}});
  Borrowed a[7];
  if (!spec.parse_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::optional<Instant> since = instant_arg(a[3], "since");
  if (!since) return nullptr;
  std::optional<Instant> now = instant_arg(a[4], "now");
  if (!now) return nullptr;
  TimerSpec timer;
  // No registered_at is taken here, so registration defaults to `since`.
  if (!timer_spec_from(a[0], a[1], a[2], nullptr, a[5], a[6], *since, &timer)) return nullptr;
  std::optional<Instant> missed = missed_fire(timer, *since, *now);
  if (!missed) Py_RETURN_NONE;
  return unix_seconds(*missed);
}

PyObject* py_run_timeout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec spec("_run_timeout()", {{"policy", true}});
  Borrowed a[1];
  if (!spec.parse_fastcall(args, nargs, kwnames, a)) return nullptr;
  SchedulePolicy policy;
  if (a[0] != Py_None) {
    if (!PyDict_Check(a[0])) return raise_type_error("policy must be a dict");
    if (!schedule_policy_from(a[0], &policy)) return nullptr;
  }
  // None both for a None policy and for a policy without timeout_seconds; otherwise "K" packs the
  // unsigned seconds and "s#" the text with its length.
  if (!policy.timeout_seconds) Py_RETURN_NONE;
  const std::string text = timed_out_text(*policy.timeout_seconds);
  return Py_BuildValue("(Ks#)", static_cast<unsigned long long>(*policy.timeout_seconds),
                       text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* py_retry_delay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec spec("_retry_delay()", {{"max_attempts", true}, {"failed_attempt", true}});
  Borrowed a[2];
  if (!spec.parse_fastcall(args, nargs, kwnames, a)) return nullptr;
  uint32_t values[2];
  for (int i = 0; i < 2; ++i) {
    // PyLong_AsUnsignedLong reports errors as (unsigned long)-1, which is also a legal value, so
    // PyErr_Occurred decides; negative and non-int arguments raise there.
    const unsigned long v = PyLong_AsUnsignedLong(a[i]);
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    if (v > UINT32_MAX) return raise_value_error("value must be an integer from 0 to 4294967295");
    values[i] = static_cast<uint32_t>(v);
  }
  // values[0] configures the default policy and values[1] is the attempt that failed; an empty
  // delay becomes None.
  auto delay = retry_delay(RetryPolicy::default_policy(values[0]), values[1]);
  if (!delay) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*delay);
}

// The "--\n\n" after each signature is CPython's docstring form for __text_signature__, which lets
// inspect.signature report the parameters.
PyMethodDef kHelpers[] = {
    {"_next_fire", as_method(entry<py_next_fire>), METH_FASTCALL | METH_KEYWORDS,
     "_next_fire(kind, value, timezone, after, registered_at=None, name=None, "
     "policy=None)\n--\n\n"},
    {"_missed_fire", as_method(entry<py_missed_fire>), METH_FASTCALL | METH_KEYWORDS,
     "_missed_fire(kind, value, timezone, since, now, name=None, policy=None)\n--\n\n"},
    {"_run_timeout", as_method(entry<py_run_timeout>), METH_FASTCALL | METH_KEYWORDS,
     "_run_timeout(policy)\n--\n\n"},
    {"_retry_delay", as_method(entry<py_retry_delay>), METH_FASTCALL | METH_KEYWORDS,
     "_retry_delay(max_attempts, failed_attempt)\n--\n\n"},
    {"_metric_definitions", as_method(entry<py_metric_definitions>), METH_NOARGS,
     "_metric_definitions()\n--\n\n"},
};

}  // namespace

int add_schedule_helpers(PyObject* module) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef& def : kHelpers) {
    // Bound with the module as self and with its name, so each function's __module__ names it;
    // PyModule_AddObjectRef does not steal fn. On failure, functions already added stay on the
    // module.
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, module, name.get()));
    if (!fn || PyModule_AddObjectRef(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace quor::py
