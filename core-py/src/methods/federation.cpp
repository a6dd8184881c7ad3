/*
 * Adds federated querying to the Python registry class in two steps. plan_federated plans a query
 * across data sources, from text, params, an optional context and a data-source config.
 * merge_federated takes such a plan with the results the host gathered and merges them into
 * documents.
 */
#include "methods/federation.hpp"

#include "args.hpp"
#include "py_types.hpp"
#include "convert.hpp"
#include "federation/merge.hpp"
#include "federation/plan.hpp"
#include "gc_pause.hpp"
#include "py_results.hpp"

namespace velmora::py {

namespace nb = nanobind;

void bind_federation(nb::class_<PyRegistry>& cls) {
  cls.def(
      "plan_federated",
      returning<PyDoc>([](PyRegistry& self, nb::handle gql, nb::handle params, nb::handle ctx, nb::handle ds_config) {
        SharedBorrow borrow(self);
        const std::string text = text_arg(gql, "gql");
        JsonValue values = params_arg(params);
        auto context = ctx_arg(ctx);
        const JsonValue config = json_arg(ds_config);
        return to_py(plan_federated(text, std::move(values), ctx_ptr(context), &config, self.core));
      }),
      nb::arg("gql").none(), nb::arg("params").none() = nb::none(), nb::arg("ctx").none() = nb::none(),
      nb::arg("ds_config").none() = nb::none());
  cls.def(
      "merge_federated",
      returning<PyDocs>([](PyRegistry& self, nb::handle plan, nb::handle results) {
        SharedBorrow borrow(self);
        const JsonValue plan_value = json_arg(plan);
        // `documents` wraps the host's results; it is read by merge_federated and also builds the
        // output array.
        PyResults documents(results);
        GcPause pause;
        // release() hands the new array's reference to nb::steal, so the count is not raised a
        // second time.
        return nb::steal<nb::any>(documents.array(merge_federated(plan_value, documents)).release());
      }),
      nb::arg("plan").none(), nb::arg("results").none());
}

}  // namespace velmora::py
