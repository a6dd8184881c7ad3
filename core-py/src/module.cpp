// The extension module: the Registry class with its method groups, the
// system_context function, and the exception classes of planner errors.

#include <nanobind/nanobind.h>

#include "errors.hpp"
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

// The compiled part of the velmora_py package, re-exported by its __init__.
NB_MODULE(_core, m) {
  bind_errors(m);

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
        nb::typed<nb::dict, nb::str, bool> ctx;
        ctx["internal"] = true;
        return ctx;
      },
      "The context of a system call: {\"internal\": True}.");
}
