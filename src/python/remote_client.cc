// quor.Client: creates and inspects timers on the remote service. Each
// method is one request, made with the GIL released; the answer comes back as
// what json.loads makes of the body. The instance is immutable, so any
// number of threads may share one.
#include <climits>
#include <memory>
#include <new>
#include <string>

#include "python/remote_json.h"
#include "python/remote_types.h"

namespace quor::py::remote_detail {
namespace {

// Allocated by client_new, only read afterwards and freed by client_dealloc, which is what lets
// threads share one instance.
struct ClientState {
  std::string server;  // as given; normalised per request
  std::string token;
};

struct ClientObject {
  PyObject_HEAD
  ClientState* state;
};

// Valid only for objects made by client_new, whose state is never null.
ClientState& state_of(PyObject* self) { return *reinterpret_cast<ClientObject*>(self)->state; }

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const ArgSpec spec("Client()", {{"server", true}, {"token", true}});
  Borrowed a[2];
  if (!spec.parse_tuple(args, kwargs, a)) return nullptr;
  // A unique_ptr, so a failing str_arg frees it. tp_alloc runs only after both arguments are
  // valid, so dealloc never sees a half-built object.
  auto st = std::make_unique<ClientState>();
  if (!str_arg(a[0], "server", &st->server) || !str_arg(a[1], "token", &st->token)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<ClientObject*>(self)->state = st.release();
  return self;
}

void client_dealloc(PyObject* self) {
  // Read before tp_free, since self's memory is gone afterwards. The final decref releases the
  // reference each heap-type instance holds on its type.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ClientObject*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

// Every Client method ends here. It uses the request form that opens its own connection, with the
// default timeout, and converts the answer or returns nullptr with the exception set.
PyObject* answer(PyObject* self, std::string_view method, const std::string& path,
                 const json::Value& body) {
  const ClientState& st = state_of(self);
  json::Value out;
  if (!request(st.server, st.token, method, path, body, &out)) return nullptr;
  return json_to_python(out);
}

// max_attempts: an int from 0 to 4294967295.
bool u32_arg(Borrowed obj, const char* param, uint32_t* out) {
  // Accepts int and anything with __index__. Only a TypeError is replaced by a message naming the
  // parameter; other errors pass through unchanged.
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_type_error(std::string("argument '") + param + "': '" + type_name(obj) +
                       "' object cannot be interpreted as an integer");
    }
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // Covers both ends. -1 fails the conversion itself, while 4294967296 converts but exceeds
  // UINT32_MAX; both become the same OverflowError.
  if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || v > UINT32_MAX) {
    PyErr_Clear();
    raise_overflow_error(std::string("argument '") + param +
                         "': value must be an integer from 0 to 4294967295");
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

PyObject* client_schedule(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const ArgSpec spec("schedule()", {{"name", true},
                                           {"task", true, true},
                                           {"payload", false, true},
                                           {"cron", false, true},
                                           {"every", false, true},
                                           {"after", false, true},
                                           {"at", false, true},
                                           {"timezone", false, true},
                                           {"max_attempts", false, true},
                                           {"overlap", false, true},
                                           {"catchup", false, true},
                                           {"jitter", false, true},
                                           {"start_at", false, true},
                                           {"end_at", false, true},
                                           {"timeout", false, true}});
  // Slots follow the spec's order, a[0] name through a[14] timeout; a slot is nullptr when its
  // argument was not given.
  Borrowed a[15];
  if (!spec.parse_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::string name, task;
  json::Value cron, every, after, at, timezone;
  // Used only when max_attempts is omitted. An explicit None reaches u32_arg, which raises
  // TypeError.
  uint32_t max_attempts = 3;
  if (!str_arg(a[0], "name", &name) || !str_arg(a[1], "task", &task) ||
      !optional_str_arg(a[3], "cron", &cron) || !optional_str_arg(a[4], "every", &every) ||
      !optional_str_arg(a[5], "after", &after) || !optional_str_arg(a[6], "at", &at) ||
      !optional_str_arg(a[7], "timezone", &timezone)) {
    return nullptr;
  }
  if (a[8] != nullptr && !u32_arg(a[8], "max_attempts", &max_attempts)) return nullptr;
  // The schedule policy's options (strings, checked by the service), sent
  // only when given, so that a call without them sends the body it always did.
  constexpr const char* kPolicyKeys[] = {"overlap", "catchup", "jitter",
                                         "start_at", "end_at", "timeout"};
  // policy[i] pairs with kPolicyKeys[i] and a[9 + i], so indices 9 to 14 map to overlap through
  // timeout.
  json::Value policy[6];
  for (int i = 0; i < 6; ++i) {
    if (!optional_str_arg(a[9 + i], kPolicyKeys[i], &policy[i])) return nullptr;
  }
  // Both an omitted and a None timezone become "UTC".
  if (timezone.is_null()) timezone = json::Value("UTC");
  json::Value payload;
  // payload stays JSON null when omitted or None.
  if (a[2] != nullptr && a[2] != Py_None && !python_to_json(a[2], &payload)) return nullptr;

  // after, at, cron and every are always sent, as null when absent. For example, schedule("x",
  // task="t", every="5m") sends after, at and cron as null, every as "5m", max_attempts 3, payload
  // null, timezone "UTC", and no policy keys.
  json::Object body;
  body.emplace_back("after", std::move(after));
  body.emplace_back("at", std::move(at));
  body.emplace_back("cron", std::move(cron));
  body.emplace_back("every", std::move(every));
  body.emplace_back("max_attempts", uint64_t{max_attempts});
  body.emplace_back("name", json::Value(std::move(name)));
  body.emplace_back("payload", std::move(payload));
  body.emplace_back("task", json::Value(std::move(task)));
  body.emplace_back("timezone", std::move(timezone));
  // Present policy keys follow timezone, in kPolicyKeys order.
  for (int i = 0; i < 6; ++i) {
    if (!policy[i].is_null()) body.emplace_back(kPolicyKeys[i], std::move(policy[i]));
  }
  return answer(self, "POST", "/v1/timers", json::Value(std::move(body)));
}

PyObject* client_list(PyObject* self, PyObject*) {
  return answer(self, "GET", "/v1/timers", json::Value());
}

// status(name): GET /v1/timers/{name}.
PyObject* timer_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const ArgSpec& spec) {
  // The caller's spec keeps its own method name in error messages. The name is appended to the
  // path as given.
  Borrowed a[1];
  if (!spec.parse_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::string name;
  if (!str_arg(a[0], "name", &name)) return nullptr;
  return answer(self, "GET", "/v1/timers/" + name, json::Value());
}

PyObject* client_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const ArgSpec spec("status()", {{"name", true}});
  return timer_get(self, args, nargs, kwnames, spec);
}

// history(name, limit=None): the latest `limit` runs (the service's
// default when None), oldest first.
PyObject* client_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const ArgSpec spec("history()", {{"name", true}, {"limit"}});
  Borrowed a[2];
  if (!spec.parse_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::string name;
  if (!str_arg(a[0], "name", &name)) return nullptr;
  std::string path = "/v1/timers/" + name + "/history";
  if (a[1] != nullptr && a[1] != Py_None) {
    // bool is an int subclass, so it is rejected explicitly; otherwise True would send limit=1.
    if (PyBool_Check(a[1]) || !PyLong_Check(a[1])) {
      PyErr_Format(PyExc_TypeError, "limit must be an int or None, not %s",
                   Py_TYPE(a[1])->tp_name);
      return nullptr;
    }
    // Its range is the service's to check (it answers 400 with the range).
    const long long limit = PyLong_AsLongLong(a[1]);
    // Values outside long long raise OverflowError here. Negative values pass through, e.g.
    // limit=-5 gives "?limit=-5".
    if (limit == -1 && PyErr_Occurred()) return nullptr;
    path += "?limit=" + std::to_string(limit);
  }
  return answer(self, "GET", path, json::Value());
}

// Each docstring begins with a text signature ending in "--", which inspect.signature reads. The
// all-null entry ends the table.
PyMethodDef client_methods[] = {
    {"schedule", as_method(entry<client_schedule>), METH_FASTCALL | METH_KEYWORDS,
     "schedule($self, name, *, task, payload=None, cron=None, every=None, after=None, at=None, "
     "timezone=None, max_attempts=3, overlap=None, catchup=None, jitter=None, start_at=None, "
     "end_at=None, timeout=None)\n--\n\n"},
    {"list", as_method(entry<client_list>), METH_NOARGS, "list($self)\n--\n\n"},
    {"status", as_method(entry<client_status>), METH_FASTCALL | METH_KEYWORDS,
     "status($self, name)\n--\n\n"},
    {"history", as_method(entry<client_history>), METH_FASTCALL | METH_KEYWORDS,
     "history($self, name, limit=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry<client_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(entry<client_dealloc>)},
    {Py_tp_methods, client_methods},
    {Py_tp_doc, const_cast<char*>("Client(server, token)\n--\n\n")},
    {0, nullptr},
};

// The basic size makes room for the state pointer. IMMUTABLETYPE stops Python code from setting
// attributes on the class.
PyType_Spec client_spec = {
    "quor.Client",
    sizeof(ClientObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    client_slots,
};

}  // namespace

// Each call builds a new type object, and the caller owns the returned reference.
PyObject* create_client_type() { return PyType_FromSpec(&client_spec); }

}  // namespace quor::py::remote_detail
