/*
 * Converts between Python values and engine values with the GIL held. instant_keyword turns an
 * aware datetime or an RFC 3339 string into an Instant. schedule_policy_from reads a dict's policy
 * keywords through it and the duration parser. status_to_dict builds a timer's status dict. The
 * datetime C API is loaded on first use, and key strings are interned once into static arrays that
 * later calls reuse. Failures return nullopt, false or nullptr with a Python exception set. The
 * exception is aware_datetime_instant, which sets nothing so that its caller can raise its own
 * message.
 */
#include "python/convert.h"

#include <datetime.h>

#include "core/schedule/duration.h"
#include "core/schedule/next_fire.h"

namespace quor::py {

namespace {

// The PyDateTime_* macros below read through PyDateTimeAPI, so it is filled here on first use. If
// the import leaves it null, instant_keyword returns nothing.
bool datetime_api_ready() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return false;
  }
  return true;
}

// The instant an aware datetime denotes; nothing (no exception set) when it
// is naive or its offset cannot be had.
std::optional<Instant> aware_datetime_instant(Borrowed dt) {
  // utcoffset() is called rather than reading fields, so any tzinfo subclass's offset counts. An
  // error from it is cleared because the caller treats that case like a naive datetime.
  PyRef offset = PyRef::steal(PyObject_CallMethod(dt, "utcoffset", nullptr));
  if (!offset) {
    PyErr_Clear();
    return std::nullopt;
  }
  // None means a naive datetime. A non-timedelta result is treated the same way.
  if (offset.get() == Py_None || !PyDelta_Check(offset.get())) return std::nullopt;
  CivilTime civil;
  civil.year = PyDateTime_GET_YEAR(dt);
  civil.month = PyDateTime_GET_MONTH(dt);
  civil.day = PyDateTime_GET_DAY(dt);
  civil.hour = PyDateTime_DATE_GET_HOUR(dt);
  civil.minute = PyDateTime_DATE_GET_MINUTE(dt);
  civil.second = PyDateTime_DATE_GET_SECOND(dt);
  civil.nanos = static_cast<uint32_t>(PyDateTime_DATE_GET_MICROSECOND(dt)) * 1000u;
  std::optional<Instant> wall = Instant::from_civil(civil);
  if (!wall) return std::nullopt;
  // The offset in microseconds: +05:30 gives (0*86400+19800)*1e6 = 19800000000, and subtracting it
  // turns 12:00 wall time into 06:30 UTC. A -05:00 offset is stored as days=-1, seconds=68400,
  // which gives -18000000000, so it is added instead.
  int64_t off_us = (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
                    PyDateTime_DELTA_GET_SECONDS(offset.get())) *
                       1000000 +
                   PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
  return wall->add_nanos(-off_us * 1000);
}

PyObject* instant_or_none(const std::optional<Instant>& t) {
  // Py_RETURN_NONE returns a new reference, so callers can steal either result alike.
  if (!t) Py_RETURN_NONE;
  return to_py_str(t->to_rfc3339_offset());
}

PyObject* str_or_none(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return to_py_str(*s);
}

PyObject* u64_or_none(const std::optional<uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

// The status keys as interned str objects, made once; never released.
enum Key { kId, kState, kFnName, kLastRunAt, kLastDurationMs, kLastStatus, kNextRunAt,
           kRetries, kKeyCount };
// The names must stay in Key order, since keys[] is indexed by Key. The array is filled once and
// its entries are never released, so the pointers stay valid across calls.
PyObject** status_keys() {
  static const char* const names[kKeyCount] = {"id", "state", "fn_name", "last_run_at",
                                               "last_duration_ms", "last_status",
                                               "next_run_at", "retries_last_7d"};
  static PyObject* keys[kKeyCount] = {};
  return intern_names(names, kKeyCount, keys) ? keys : nullptr;
}

// Takes ownership of `value` in every case. A null value, meaning its constructor failed, returns
// false with that exception still set. PyDict_SetItem adds its own reference, and v drops ours.
bool set_item(Borrowed dict, PyObject** keys, Key key, PyObject* value) {
  PyRef v = PyRef::steal(value);
  if (!v) return false;
  return PyDict_SetItem(dict, keys[key], v.get()) == 0;
}

}  // namespace

PyObject* to_py_str(const std::string& text) {
  // With "replace", invalid bytes become U+FFFD, so engine text never fails to convert.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

std::optional<Instant> at_to_instant(Borrowed obj) { return instant_keyword(obj, "at"); }

std::optional<Instant> instant_keyword(Borrowed obj, const char* name) {
  if (!datetime_api_ready()) return std::nullopt;
  if (PyDateTime_Check(obj)) {
    if (std::optional<Instant> t = aware_datetime_instant(obj)) return t;
  } else if (PyUnicode_Check(obj)) {
    std::string text;
    // The conversion's own exception is cleared and replaced by a ValueError that names the
    // keyword.
    if (to_utf8(obj, &text) != StrConv::kOk) {
      PyErr_Clear();
      raise_value_error(std::string("invalid ") + name +
                        " datetime: input contains invalid characters");
      return std::nullopt;
    }
    Result<Instant, std::string> parsed = Instant::parse_rfc3339(text);
    if (!parsed.ok()) {
      raise_value_error(std::string("invalid ") + name + " datetime: " + parsed.error());
      return std::nullopt;
    }
    return parsed.value();
  }
  // A naive datetime also ends here, because aware_datetime_instant set no exception.
  raise_value_error(std::string(name) +
                    " must be timezone-aware datetime or RFC3339 string, got " + type_name(obj));
  return std::nullopt;
}

namespace {

// The policy's keywords, as interned str objects (policy_keys()).
enum PolicyKey { kOverlap, kCatchup, kJitter, kStartAt, kEndAt, kTimeout, kPolicyKeyCount };
const char* const kPolicyNames[kPolicyKeyCount] = {"overlap", "catchup", "jitter",
                                                   "start_at", "end_at", "timeout"};
// Works like status_keys. kPolicyNames also supplies the keyword names used in error messages.
PyObject** policy_keys() {
  static PyObject* keys[kPolicyKeyCount] = {};
  return intern_names(kPolicyNames, kPolicyKeyCount, keys) ? keys : nullptr;
}

// A keyword of the policy, or nullptr when it is absent or None (unset).
Borrowed policy_item(Borrowed mapping, PyObject** keys, PolicyKey key) {
  // A borrowed reference that needs no decref. `mapping` must be a real dict for PyDict_GetItem.
  Borrowed v = PyDict_GetItem(mapping, keys[key]);  // a str key: no error to hide
  return v == Py_None ? nullptr : v;
}

// A duration keyword ("30s", "5m", ...) in whole seconds.
bool policy_duration(Borrowed mapping, PyObject** keys, PolicyKey key,
                     std::optional<uint64_t>* out) {
  Borrowed v = policy_item(mapping, keys, key);
  if (v == nullptr) return true;
  std::string text;
  if (!str_value(v, &text)) return false;
  // For example, "5m" gives 300. A parse failure becomes a ValueError prefixed with the keyword
  // name.
  Result<uint64_t> secs = parse_duration(text);
  if (!secs.ok()) {
    raise_value_error(std::string(kPolicyNames[key]) + ": " + secs.error().detail());
    return false;
  }
  *out = secs.value();
  return true;
}

bool policy_instant(Borrowed mapping, PyObject** keys, PolicyKey key,
                    std::optional<Instant>* out) {
  Borrowed v = policy_item(mapping, keys, key);
  if (v == nullptr) return true;
  std::optional<Instant> t = instant_keyword(v, kPolicyNames[key]);
  if (!t) return false;
  *out = t;
  return true;
}

}  // namespace

// The policy is built in p and copied to *out only when every keyword parses and the cross-field
// check passes, so *out is untouched on failure. Overlap is read first. The || chain then stops at
// the first bad keyword, leaving that keyword's exception set.
bool schedule_policy_from(Borrowed mapping, SchedulePolicy* out) {
  PyObject** keys = policy_keys();
  if (keys == nullptr) return false;
  SchedulePolicy p;
  if (Borrowed v = policy_item(mapping, keys, kOverlap)) {
    std::string name;
    if (!str_value(v, &name)) return false;
    std::optional<Overlap> o = overlap_from_name(name);
    if (!o) {
      raise_value_error("overlap must be \"skip\", \"queue\" or \"allow\", got \"" + name + "\"");
      return false;
    }
    p.overlap = *o;
  }
  if (!policy_duration(mapping, keys, kCatchup, &p.catchup_seconds) ||
      !policy_duration(mapping, keys, kJitter, &p.jitter_seconds) ||
      !policy_instant(mapping, keys, kStartAt, &p.start_at) ||
      !policy_instant(mapping, keys, kEndAt, &p.end_at) ||
      !policy_duration(mapping, keys, kTimeout, &p.timeout_seconds)) {
    return false;
  }
  // Rules spanning several keywords, such as end_at after start_at, can only be checked once all
  // of them are read.
  Status checked = check_schedule_policy(p);
  if (!checked.ok()) {
    raise_engine_error(checked.error());
    return false;
  }
  *out = p;
  return true;
}

PyObject* status_to_dict(const TimerStatus& st) {
  // If a set_item fails, PyRef frees the partly filled dict; it is released to the caller only
  // when complete.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  PyObject** k = status_keys();
  if (k == nullptr) return nullptr;
  if (!set_item(d, k, kId, to_py_str(st.id)) ||
      !set_item(d, k, kState, PyUnicode_InternFromString(timer_state_lower_name(st.state))) ||
      !set_item(d, k, kFnName, str_or_none(st.fn_name)) ||
      !set_item(d, k, kLastRunAt, instant_or_none(st.last_run_at)) ||
      !set_item(d, k, kLastDurationMs, u64_or_none(st.last_duration_ms)) ||
      !set_item(d, k, kLastStatus, str_or_none(st.last_status)) ||
      !set_item(d, k, kNextRunAt, instant_or_none(st.next_run_at)) ||
      !set_item(d, k, kRetries, PyLong_FromUnsignedLong(st.retries_last_7d))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace quor::py
