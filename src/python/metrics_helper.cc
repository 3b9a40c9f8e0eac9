/*
 * Gives Python the engine's metric definitions as one dict. "metrics" is a tuple with one dict per
 * metric (name, type, help, labels, buckets, hosts), and "run_outcomes" is a tuple of outcome
 * names. Each Python object is built into a PyRef and checked only when it is put into a tuple or
 * dict. A failed allocation at any depth therefore makes py_metric_definitions return nullptr with
 * the exception set.
 */
#include "python/metrics_helper.h"

#include <string_view>
#include <vector>

#include "core/engine/metrics.h"

namespace quor::py {
namespace {

PyRef text(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// A tuple of the given objects; nothing (with an exception set) when one
// of them, or the tuple, could not be made.
PyRef tuple_of(const std::vector<PyRef>& items) {
  // A null item aborts before it is stored, and the tuple is dropped along with its unfilled
  // slots. PyTuple_SET_ITEM steals a reference, so new_ref() gives the tuple its own while the
  // vector keeps its.
  PyRef t = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return t;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i]) return PyRef();
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), items[i].new_ref());
  }
  return t;
}

PyRef texts(std::span<const std::string_view> values) {
  std::vector<PyRef> items;
  for (std::string_view v : values) items.push_back(text(v));
  return tuple_of(items);
}

PyRef definition(const MetricDef& d) {
  std::vector<PyRef> buckets;
  for (double b : d.buckets) buckets.push_back(PyRef::steal(PyFloat_FromDouble(b)));
  std::vector<PyRef> hosts;
  // The hosts bitmask becomes names, "engine" before "service". A metric with neither bit gets an
  // empty tuple.
  if (d.hosts & kMetricEngine) hosts.push_back(text("engine"));
  if (d.hosts & kMetricService) hosts.push_back(text("service"));
  const std::pair<const char*, PyRef> fields[] = {
      {"name", text(d.name)},           {"type", text(metric_type_name(d.type))},
      {"help", text(d.help)},           {"labels", texts(d.labels)},
      {"buckets", tuple_of(buckets)},   {"hosts", tuple_of(hosts)}};
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : fields) {
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return PyRef();
  }
  return dict;
}

}  // namespace

// Both arguments are ignored.
PyObject* py_metric_definitions(PyObject*, PyObject*) {
  std::vector<PyRef> defs;
  for (const MetricDef& d : metric_definitions()) defs.push_back(definition(d));
  PyRef metrics = tuple_of(defs);
  PyRef outcomes = texts(run_outcome_names());
  if (!metrics || !outcomes) return nullptr;
  PyRef out = PyRef::steal(PyDict_New());
  if (!out || PyDict_SetItemString(out.get(), "metrics", metrics.get()) < 0 ||
      PyDict_SetItemString(out.get(), "run_outcomes", outcomes.get()) < 0) {
    return nullptr;
  }
  return out.release();
}

}  // namespace quor::py
