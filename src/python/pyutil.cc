/*
 * Implements the shared extension helpers: it turns C++ and engine errors into Python exceptions,
 * converts str values both strictly and lossily, parses arguments with the interpreter's TypeError
 * texts, exports module attributes, and keeps a mutex-guarded queue of references that are
 * released later under the GIL. ArgSpec parsing runs in a fixed order: it clears the output slots,
 * checks the positional count, copies the positionals, places each keyword and then reports
 * missing required parameters. defer_decref pushes onto a queue that is never freed, and
 * drain_deferred swaps that queue out under the lock and decrements its references outside the
 * lock. interpreter_alive decides whether queueing may happen, and mark_finalizing switches it off
 * for good.
 */
#include "python/pyutil.h"

#include <atomic>
#include <exception>
#include <new>

#include "core/thread_annotations.h"
#include "core/error.h"

namespace quor::py {

void set_exception_from_cpp() noexcept {
  try {
    // Rethrows the exception being handled so the catch clauses can classify it, which means this
    // must run inside a handler; with no active exception, `throw;` calls std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    // This clause must come before std::exception because bad_alloc derives from it.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "quor internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "quor internal error: unknown exception");
  }
}

std::nullptr_t raise_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}
std::nullptr_t raise_value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}
std::nullptr_t raise_runtime_error(const std::string& text) {
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return nullptr;
}
std::nullptr_t raise_overflow_error(const std::string& text) {
  PyErr_SetString(PyExc_OverflowError, text.c_str());
  return nullptr;
}

std::string engine_error_text(const EngineError& err) {
  std::string text = err.message();
  if (err.kind() == ErrorKind::kDataDirLocked) {
    // The control socket lives beside the lock file.
    const std::string& lock = err.detail();
    // For a detail of "data/LOCK" the slash is at index 4, giving "data/quor.sock". A bare "LOCK"
    // with no slash gives "quor.sock".
    size_t slash = lock.rfind('/');
    std::string sock;
    if (slash == std::string::npos) {
      sock = "quor.sock";
    } else {
      sock = lock.substr(0, slash + 1) + "quor.sock";
    }
    text += "; another writer may be active; socket: " + sock;
  }
  return text;
}

std::nullptr_t raise_engine_error(const EngineError& err) {
  PyObject* cls = (err.kind() == ErrorKind::kInvalidCron ||
                   err.kind() == ErrorKind::kInvalidTimezone ||
                   err.kind() == ErrorKind::kInvalidArgument)
                      ? PyExc_ValueError
                      : PyExc_RuntimeError;
  std::string text = engine_error_text(err);
  // The "replace" handler turns invalid UTF-8 into U+FFFD instead of failing. If decoding still
  // fails, its exception stays set and nullptr is returned.
  PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), text.size(), "replace"));
  if (!msg) return nullptr;
  PyErr_SetObject(cls, msg.get());
  return nullptr;
}

std::string type_name(Borrowed obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (name && PyUnicode_Check(name.get())) return lossy_utf8(name.get());
  // Clears whatever PyType_GetName raised so the function never leaves an exception behind.
  PyErr_Clear();
  return type->tp_name;
}

std::string lossy_utf8(Borrowed str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data != nullptr) return std::string(data, static_cast<size_t>(size));
  PyErr_Clear();
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "replace"));
  if (!bytes) {
    PyErr_Clear();
    return "?";
  }
  return std::string(PyBytes_AS_STRING(bytes.get()),
                     static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

StrConv to_utf8(Borrowed obj, std::string* out) {
  // No exception is set for a wrong type, so each caller can phrase its own TypeError.
  if (!PyUnicode_Check(obj)) return StrConv::kWrongType;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  // An encoding failure, such as a lone surrogate, leaves the UnicodeEncodeError set for the
  // caller.
  if (data == nullptr) return StrConv::kError;
  out->assign(data, static_cast<size_t>(size));
  return StrConv::kOk;
}

std::string not_a_str_text(Borrowed obj) {
  std::string text = "'";
  text += type_name(obj);
  text += "' object cannot be converted to 'str'";
  return text;
}

bool str_value(Borrowed obj, std::string* out) {
  switch (to_utf8(obj, out)) {
    case StrConv::kOk: return true;
    case StrConv::kWrongType: raise_type_error(not_a_str_text(obj)); return false;
    case StrConv::kError: return false;
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

bool str_arg(Borrowed obj, const char* param, std::string* out) {
  switch (to_utf8(obj, out)) {
    case StrConv::kOk: return true;
    case StrConv::kWrongType:
      raise_type_error(std::string("argument '") + param + "': " + not_a_str_text(obj));
      return false;
    case StrConv::kError: return false;
  }
  return false;
}

bool intern_names(const char* const* names, size_t n, PyObject** keys) {
  // The last slot being filled marks the whole array as done, because filling goes in order and
  // stops at the first failure. After a partial fill the tail stays null, so a later call retries
  // and skips the entries already made.
  if (n == 0 || keys[n - 1] != nullptr) return true;
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] != nullptr) continue;
    keys[i] = PyUnicode_InternFromString(names[i]);
    if (keys[i] == nullptr) return false;
  }
  return true;
}

bool double_arg(Borrowed obj, const char* param, double* out) {
  double v = PyFloat_AsDouble(obj);
  // -1.0 is also a valid result, so it counts as a failure only when an error is set. Only a
  // TypeError is rewrapped; any other exception, such as an OverflowError, passes through
  // unchanged.
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      // Taking the exception also clears it, so the new TypeError carries the original message
      // behind the "argument '{param}': " prefix.
      PyRef exc = PyRef::steal(PyErr_GetRaisedException());
      PyRef text = PyRef::steal(PyObject_Str(exc.get()));
      std::string inner = text ? lossy_utf8(text.get()) : "";
      // If str() of the exception fails, that error is cleared and the prefix is raised with an
      // empty message.
      if (!text) PyErr_Clear();
      raise_type_error(std::string("argument '") + param + "': " + inner);
    }
    return false;
  }
  *out = v;
  return true;
}

std::string exception_text(Borrowed exc) {
  std::string qual;
  // The qualified name keeps nesting, so a nested class shows as "Outer.Inner".
  PyRef qn = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
  if (qn && PyUnicode_Check(qn.get())) {
    qual = lossy_utf8(qn.get());
  } else {
    PyErr_Clear();
    qual = Py_TYPE(exc)->tp_name;
  }
  PyRef text = PyRef::steal(PyObject_Str(exc));
  if (!text || !PyUnicode_Check(text.get())) {
    PyErr_Clear();
    return qual + ": <exception str() failed>";
  }
  return qual + ": " + lossy_utf8(text.get());
}

std::string take_exception_text() {
  PyRef exc = PyRef::steal(PyErr_GetRaisedException());
  // Reached when no exception is currently set.
  if (!exc) return "<no exception>";
  return exception_text(exc.get());
}

// ---- argument parsing ----

ArgSpec::ArgSpec(const char* fn, std::initializer_list<Param> params, bool var_kwargs)
    : fn_(fn), params_(params), var_kwargs_(var_kwargs) {
  // Parameters {a required, b, c keyword-only} give positional_ = 2 and required_positional_ = 1.
  for (const Param& p : params_) {
    if (p.keyword_only) continue;
    positional_++;
    if (p.required) required_positional_++;
  }
}

bool ArgSpec::check_positional(Py_ssize_t nargs) const {
  // With that spec and 3 arguments given, the text is "f() takes from 1 to 2 positional arguments
  // but 3 were given".
  if (static_cast<size_t>(nargs) <= positional_) return true;
  std::string text = std::string(fn_) + " takes ";
  if (required_positional_ == positional_) {
    text += std::to_string(positional_);
  } else {
    text += "from " + std::to_string(required_positional_) + " to " +
            std::to_string(positional_);
  }
  text += " positional arguments but " + std::to_string(nargs) +
          (nargs == 1 ? " was given" : " were given");
  raise_type_error(text);
  return false;
}

bool ArgSpec::place_keyword(Borrowed key, Borrowed value, Py_ssize_t nargs, Borrowed* out,
                            PyRef* extra) const {
  for (size_t i = 0; i < params_.size(); ++i) {
    // A linear scan by name; a key that is not a str never matches any parameter.
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, params_[i].name) == 0) {
      // A slot already filled, either by a position or by an earlier keyword, means the value is a
      // duplicate.
      if (out[i] != nullptr || (!params_[i].keyword_only && i < static_cast<size_t>(nargs))) {
        raise_type_error(std::string(fn_) + " got multiple values for argument '" +
                         params_[i].name + "'");
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  // Unknown keywords are collected only when var_kwargs is set and the caller passed `extra`. The
  // dict is created on the first unknown keyword, so `extra` stays empty when there are none.
  if (var_kwargs_ && extra != nullptr) {
    if (!*extra) {
      *extra = PyRef::steal(PyDict_New());
      if (!*extra) return false;
    }
    return PyDict_SetItem(extra->get(), key, value) == 0;
  }
  // A key that is not a str, possible through ** unpacking, is reported by its type name.
  std::string name = PyUnicode_Check(key) ? lossy_utf8(key) : type_name(key);
  raise_type_error(std::string(fn_) + " got an unexpected keyword argument '" + name + "'");
  return false;
}

bool ArgSpec::check_missing(Borrowed* out) const {
  // Pass 0 checks positional parameters and pass 1 checks keyword-only ones. Only the first pass
  // with gaps raises, so missing positionals hide missing keyword-only ones.
  for (int pass = 0; pass < 2; ++pass) {
    bool kwonly = pass == 1;
    std::vector<const char*> missing;
    for (size_t i = 0; i < params_.size(); ++i) {
      if (params_[i].keyword_only == kwonly && params_[i].required && out[i] == nullptr) {
        missing.push_back(params_[i].name);
      }
    }
    if (missing.empty()) continue;
    std::string text = std::string(fn_) + " missing " + std::to_string(missing.size()) +
                       " required " + (kwonly ? "keyword" : "positional") +
                       (missing.size() == 1 ? " argument" : " arguments") + ": ";
    // Three missing names give "'a', 'b', and 'c'", two give "'a' and 'b'", and one gives "'a'".
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) {
        if (missing.size() > 2) text += ",";
        text += (i == missing.size() - 1) ? " and " : " ";
      }
      text += std::string("'") + missing[i] + "'";
    }
    raise_type_error(text);
    return false;
  }
  return true;
}

bool ArgSpec::parse_fastcall(PyObject* const* args, Py_ssize_t nargs, Borrowed kwnames,
                             Borrowed* out, PyRef* extra) const {
  // `out` must have size() slots. Clearing them lets place_keyword and check_missing read nullptr
  // as absent.
  for (size_t i = 0; i < params_.size(); ++i) out[i] = nullptr;
  if (!check_positional(nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // By the vectorcall convention, keyword values follow the positionals in `args`, in the same
      // order as kwnames.
      if (!place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out, extra)) {
        return false;
      }
    }
  }
  return check_missing(out);
}

bool ArgSpec::parse_tuple(Borrowed args, Borrowed kwargs, Borrowed* out, PyRef* extra) const {
  for (size_t i = 0; i < params_.size(); ++i) out[i] = nullptr;
  Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (!check_positional(nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    // PyDict_Next yields borrowed references, and kwargs must not change while it iterates.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(key, value, nargs, out, extra)) return false;
    }
  }
  return check_missing(out);
}

int module_add(Borrowed module, const char* name, PyObject* value) {
  // Stealing first means the value is released on every early return. A nullptr value, from a
  // failed prior call, returns -1 with that call's exception still set.
  PyRef owned = PyRef::steal(value);
  if (!owned) return -1;
  // An existing __all__ must be a list, since PyList_Append is applied to it.
  PyObject* all = PyObject_GetAttrString(module, "__all__");  // new ref
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    // PyModule_AddObjectRef takes its own reference, so `all` is still owned here and is released
    // by all_ref.
    if (PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  PyRef all_ref = PyRef::steal(all);
  PyRef name_obj = PyRef::steal(PyUnicode_FromString(name));
  if (!name_obj || PyList_Append(all, name_obj.get()) < 0) return -1;
  // The module takes its own reference, and `owned` drops the one passed in when the function
  // returns.
  return PyModule_AddObjectRef(module, name, owned.get());
}

// ---- deferred release ----

namespace {

// The release store in mark_finalizing pairs with the acquire load in interpreter_alive.
std::atomic<bool> g_finalizing{false};

// Leaked on purpose: it must outlive every thread that may still drop a
// reference, static destructors included.
struct Deferred {
  Mutex mu;
  std::vector<PyObject*> objs QUOR_GUARDED_BY(mu);
};
Deferred& deferred() {
  static Deferred* d = new Deferred;
  return *d;
}

}  // namespace

void defer_decref(PyObject* obj) {
  // After finalization has begun the reference is neither queued nor decremented.
  if (obj == nullptr || !interpreter_alive()) return;
  Deferred& d = deferred();
  MutexLock lock(d.mu);
  d.objs.push_back(obj);
}

void drain_deferred() {
  Deferred& d = deferred();
  std::vector<PyObject*> objs;
  {
    MutexLock lock(d.mu);
    if (d.objs.empty()) return;
    // Swapping the queue out lets the decrements run without the lock held, so a __del__ that
    // calls defer_decref does not block on this same mutex.
    objs.swap(d.objs);
  }
  // A decrement may run arbitrary Python code (__del__), even code that
  // defers more references; those wait for the next drain.
  for (PyObject* o : objs) Py_DECREF(o);
}

void reset_deferred_after_fork() {
  // The thread that held the lock at the fork does not exist here; the
  // queued references are the child's copies and stay queued.
  Deferred& d = deferred();
  // Placement new builds a fresh mutex over the old storage without destroying the old one; the
  // queued objects are left as they are.
  new (&d.mu) Mutex();
}

bool interpreter_alive() {
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();  // public from 3.13 on
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  // Any of these three makes the interpreter count as not alive: the module's exit hook has run,
  // the interpreter is not initialized, or CPython is finalizing.
  return !g_finalizing.load(std::memory_order_acquire) && Py_IsInitialized() && !finalizing;
}

void mark_finalizing() { g_finalizing.store(true, std::memory_order_release); }

}  // namespace quor::py
