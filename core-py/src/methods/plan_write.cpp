#include "methods/plan_write.hpp"

#include "args.hpp"
#include "command/write.hpp"
#include "fns.hpp"

namespace velmora::py {

namespace nb = nanobind;

void bind_plan_write(nb::class_<PyRegistry>& cls) {
  cls.def(
      "plan_insert",
      [](PyRegistry& self, nb::handle model, nb::handle data, nb::handle now, nb::handle new_id, nb::handle ctx,
         nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        JsonValue document = json_arg(data);
        const int64_t time = now_arg(now, "now");
        const std::string id = text_arg(new_id, "new_id");
        auto context = ctx_arg(ctx);
        auto route = route_override_arg(route_override);
        // Synchronous computed columns of "returns" run the host's callbacks.
        PyFnBridge fns(self);
        JsonValue plan = plan_insert(self.core, name, std::move(document), time, id, ctx_ptr(context), &fns);
        return finish_with_override_in(self.core, std::move(plan), {"command"}, route);
      },
      nb::arg("model").none(), nb::arg("data").none() = nb::none(), nb::arg("now").none() = 0,
      nb::arg("new_id").none() = "", nb::arg("ctx").none() = nb::none(),
      nb::arg("route_override").none() = nb::none());
}

}  // namespace velmora::py
