// The extension module: the Registry class with its method groups, the
// system_context function, and the mapping of planner errors.

#include <nanobind/nanobind.h>

#include "error.hpp"
#include "fns.hpp"
#include "methods/compute.hpp"
#include "methods/datasource.hpp"
#include "methods/dialect.hpp"
#include "methods/federation.hpp"
#include "methods/perm.hpp"
#include "methods/plan.hpp"
#include "methods/plan_write.hpp"
#include "registry_class.hpp"

namespace nb = nanobind;
using namespace velmora::py;

NB_MODULE(velmora_py, m) {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const velmora::CoreError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });

  auto cls = bind_registry_class(m);
  bind_fns(cls);
  bind_datasource(cls);
  bind_federation(cls);
  bind_perm(cls);
  bind_plan(cls);
  bind_plan_write(cls);
  bind_compute(cls);
  bind_dialect(cls);

  m.def(
      "system_context",
      []() {
        nb::dict ctx;
        ctx["internal"] = true;
        return ctx;
      },
      "The context of a system call: {\"internal\": True}.");
}
