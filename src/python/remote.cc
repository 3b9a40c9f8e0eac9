/*
 * Sends JSON requests to the remote service and adds the Client and Worker types to a module. Both
 * request overloads pass their transport call to run_request. That function releases the GIL
 * around the call and, through the interrupt check, briefly takes it back to run signal handlers.
 * A raised signal or a transport error becomes the Python exception and a false return.
 * add_remote_types creates each type and publishes it both as a module attribute and as a name in
 * __all__.
 */
#include "python/remote.h"

#include <optional>

#include "core/http/request.h"
#include "core/http/session.h"
#include "python/remote_types.h"

namespace quor::py {
namespace remote_detail {

namespace {

// Runs `send(interrupted)` with the GIL released and turns its result into
// *out or a Python exception.
template <typename Send>
bool run_request(const Send& send, json::Value* out) {
  // The strings and the body are the caller's, alive for the whole call;
  // the transport touches no Python state.
  bool raised = false;
  // Filled inside the GIL-released scope and read after it, so it must be declared outside that
  // scope; it stays empty until send returns.
  std::optional<Result<json::Value, std::string>> r;
  {
    GilRelease nogil;
    // The GIL is held only for PyErr_CheckSignals and released again at once. raised remembers
    // that a handler set an exception, so the transport can abandon the request.
    const http::InterruptCheck interrupted = [&] {
      nogil.restore();
      raised = PyErr_CheckSignals() < 0;
      nogil.release();
      return raised;
    };
    r.emplace(send(interrupted));
  }
  // A handler's exception is already set, so whatever send returned after being abandoned is
  // discarded.
  if (raised) return false;
  if (!r->ok()) {
    raise_runtime_error(r->error());
    return false;
  }
  *out = std::move(*r).value();
  return true;
}

}  // namespace

bool request(const std::string& server, const std::string& token, std::string_view method,
             const std::string& path, const json::Value& body, json::Value* out,
             std::chrono::nanoseconds timeout) {
  return run_request(
      [&](const http::InterruptCheck& interrupted) {
        return http::http_json_request(server, token, method, path, body, timeout, interrupted);
      },
      out);
}

bool request(http::Session& session, const std::string& token, std::string_view method,
             const std::string& path, const json::Value& body, json::Value* out,
             std::chrono::nanoseconds timeout) {
  return run_request(
      [&](const http::InterruptCheck& interrupted) {
        return session.request(token, method, path, body, timeout, interrupted);
      },
      out);
}

// A missing argument (nullptr) and None both give JSON null. Any other object must pass str_arg,
// whose failure leaves its exception set.
bool optional_str_arg(Borrowed obj, const char* param, json::Value* out) {
  if (obj == nullptr || obj == Py_None) {
    *out = json::Value();
    return true;
  }
  std::string s;
  if (!str_arg(obj, param, &s)) return false;
  *out = json::Value(std::move(s));
  return true;
}

}  // namespace remote_detail

namespace {

int add_to_all(PyObject* module, const char* name, PyObject* obj) {
  // PyModule_AddObjectRef does not steal; the caller keeps its reference.
  if (PyModule_AddObjectRef(module, name, obj) < 0) return -1;
  // Returns a new reference, or nullptr when the module has no __all__ attribute.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    PyRef fresh = PyRef::steal(PyList_New(0));
    if (!fresh || PyModule_AddObjectRef(module, "__all__", fresh.get()) < 0) return -1;
    all = fresh.new_ref();
  }
  // Either branch leaves all with one owned reference, released on every return below.
  PyRef list = PyRef::steal(all);
  PyRef str = PyRef::steal(PyUnicode_FromString(name));
  if (!str) return -1;
  return PyList_Append(list.get(), str.get());
}

}  // namespace

// Client is added before Worker is created, so a Worker failure leaves Client on the module. Each
// PyRef drops only this function's reference; the module keeps its own.
int add_remote_types(PyObject* module) {
  PyRef client = PyRef::steal(remote_detail::create_client_type());
  if (!client || add_to_all(module, "Client", client.get()) < 0) return -1;
  PyRef worker = PyRef::steal(remote_detail::create_worker_type());
  if (!worker || add_to_all(module, "Worker", worker.get()) < 0) return -1;
  return 0;
}

}  // namespace quor::py
