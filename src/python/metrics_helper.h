// The private module function through which quor-service builds its
// metrics from the engine's one definition of them (core/engine/metrics.h):
//
//   _metric_definitions()
//       {"metrics": (one dict per metric: "name", "type" ("counter",
//        "gauge" or "histogram"), "help", "labels" (tuple of names),
//        "buckets" (tuple of upper bounds, histograms only) and "hosts"
//        (a tuple of "engine" and/or "service")), "run_outcomes": (the
//        values of the "outcome" label of quor_runs_total)}
#pragma once

#include "python/pyutil.h"

namespace quor::py {

// `_metric_definitions` with the signature of a METH_NOARGS function.
PyObject* py_metric_definitions(PyObject* module, PyObject* unused);

}  // namespace quor::py
