#include "python/schedule_helper.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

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
  double secs = 0;
  if (!double_arg(obj, param, &secs)) return std::nullopt;
  if (std::isfinite(secs)) {
    const double whole = std::floor(secs);
    if (whole >= -9.0e15 && whole <= 9.0e15) {
      double nanos = std::nearbyint((secs - whole) * 1e9);
      if (nanos > 999999999.0) nanos = 999999999.0;
      if (auto t = Instant::from_unix(static_cast<int64_t>(whole), static_cast<uint32_t>(nanos))) {
        return t;
      }
    }
  }
  raise_value_error(std::string(param) + " is out of range");
  return std::nullopt;
}

PyObject* unix_seconds(Instant t) {
  return PyFloat_FromDouble(static_cast<double>(t.unix_seconds()) + t.nanos() / 1e9);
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
  std::string kind, value, zone;
  if (!str_arg(a[0], "kind", &kind) || !str_arg(a[1], "value", &value) ||
      !str_arg(a[2], "timezone", &zone)) {
    return nullptr;
  }
  std::optional<Instant> after = instant_arg(a[3], "after");
  if (!after) return nullptr;
  std::optional<Instant> registered = after;
  if (a[4] != nullptr && a[4] != Py_None) {
    registered = instant_arg(a[4], "registered_at");
    if (!registered) return nullptr;
  }

  Schedule schedule;
  if (kind == "cron") {
    schedule = CronSchedule{value};
  } else if (kind == "every" || kind == "after") {
    Result<uint64_t> secs = parse_duration(value);
    if (!secs.ok()) return raise_engine_error(secs.error());
    if (kind == "every") {
      schedule = EverySchedule{secs.value()};
    } else {
      schedule = AfterSchedule{secs.value(), *registered};
    }
  } else if (kind == "at") {
    std::optional<Instant> when = at_to_instant(a[1]);
    if (!when) return nullptr;
    schedule = AtSchedule{*when};
  } else {
    return raise_value_error("kind must be one of cron, every, after, at");
  }
  // A schedule policy (a dict with schedule()'s keywords) shapes the fire
  // as the engine's: jitter from the timer's name, start and end bounds.
  SchedulePolicy policy;
  if (a[6] != nullptr && a[6] != Py_None) {
    if (!PyDict_Check(a[6])) return raise_type_error("policy must be a dict");
    if (!schedule_policy_from(a[6], &policy)) return nullptr;
  }
  std::string name;
  if (a[5] != nullptr && a[5] != Py_None && !str_arg(a[5], "name", &name)) return nullptr;
  const TimerSpec timer{std::move(name), std::move(schedule), RetryPolicy::default_policy(),
                        zone, *registered, policy};
  auto next = regular_fire_after(timer, *after);
  if (!next.ok()) return raise_engine_error(next.error());
  if (!next->has_value()) Py_RETURN_NONE;
  return unix_seconds(**next);
}

PyObject* py_retry_delay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec spec("_retry_delay()", {{"max_attempts", true}, {"failed_attempt", true}});
  Borrowed a[2];
  if (!spec.parse_fastcall(args, nargs, kwnames, a)) return nullptr;
  uint32_t values[2];
  for (int i = 0; i < 2; ++i) {
    const unsigned long v = PyLong_AsUnsignedLong(a[i]);
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    if (v > UINT32_MAX) return raise_value_error("value must be an integer from 0 to 4294967295");
    values[i] = static_cast<uint32_t>(v);
  }
  auto delay = retry_delay(RetryPolicy::default_policy(values[0]), values[1]);
  if (!delay) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*delay);
}

PyMethodDef kHelpers[] = {
    {"_next_fire", as_method(entry<py_next_fire>), METH_FASTCALL | METH_KEYWORDS,
     "_next_fire(kind, value, timezone, after, registered_at=None, name=None, "
     "policy=None)\n--\n\n"},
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
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, module, name.get()));
    if (!fn || PyModule_AddObjectRef(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace quor::py
