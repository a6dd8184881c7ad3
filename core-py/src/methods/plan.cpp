#include "methods/plan.hpp"

#include "args.hpp"
#include "convert.hpp"
#include "pipeline/build.hpp"

namespace velmora::py {

namespace nb = nanobind;

void bind_plan(nb::class_<PyRegistry>& cls) {
  cls.def(
      "build_pipeline",
      [](PyRegistry& self, nb::handle gql, nb::handle params, nb::handle ctx) {
        SharedBorrow borrow(self);
        const std::string text = text_arg(gql, "gql");
        const JsonValue values = params_arg(params);
        auto context = ctx_arg(ctx);
        return json_to_py(pipeline_diagnosis(text, values, self.core, ctx_ptr(context)));
      },
      nb::arg("gql").none(), nb::arg("params").none() = nb::none(), nb::arg("ctx").none() = nb::none());
}

}  // namespace velmora::py
