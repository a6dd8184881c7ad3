#include "methods/perm.hpp"

#include "args.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "rbac.hpp"

namespace velmora::py {
namespace {

namespace nb = nanobind;

using NameSetFn = NameSet (*)(const RoleRules&, const Schema&, const Context*);

// Binds a method of the (model, ctx=None) form that answers a name set.
void def_name_set(nb::class_<PyRegistry>& cls, const char* name, NameSetFn fn) {
  cls.def(
      name,
      [fn](PyRegistry& self, nb::handle model, nb::handle ctx) {
        SharedBorrow borrow(self);
        const Schema& schema = self.core.get(text_arg(model, "model"));
        auto context = ctx_arg(ctx);
        return sorted_set(fn(self.core.role_rules(), schema, ctx_ptr(context)));
      },
      nb::arg("model").none(), nb::arg("ctx").none() = nb::none());
}

using DecisionFn = bool (*)(const RoleRules&, const Schema&, const Context*);

void def_decision(nb::class_<PyRegistry>& cls, const char* name, DecisionFn fn) {
  cls.def(
      name,
      [fn](PyRegistry& self, nb::handle model, nb::handle ctx) {
        SharedBorrow borrow(self);
        const Schema& schema = self.core.get(text_arg(model, "model"));
        auto context = ctx_arg(ctx);
        return fn(self.core.role_rules(), schema, ctx_ptr(context));
      },
      nb::arg("model").none(), nb::arg("ctx").none() = nb::none());
}

using OverlayFn = NameSet (*)(const Registry&, std::string_view, const Context*, NameSet);

// Binds an rbac_*_fields method: the static set narrowed by the policy.
void def_overlay(nb::class_<PyRegistry>& cls, const char* name, NameSetFn static_fn, OverlayFn overlay) {
  cls.def(
      name,
      [static_fn, overlay](PyRegistry& self, nb::handle model, nb::handle ctx) {
        SharedBorrow borrow(self);
        const Schema& schema = self.core.get(text_arg(model, "model"));
        auto context = ctx_arg(ctx);
        NameSet fields = static_fn(self.core.role_rules(), schema, ctx_ptr(context));
        return sorted_set(overlay(self.core, schema.name, ctx_ptr(context), std::move(fields)));
      },
      nb::arg("model").none(), nb::arg("ctx").none() = nb::none());
}

void bind_rbac(nb::class_<PyRegistry>& cls) {
  cls.def(
      "rbac_can",
      [](PyRegistry& self, nb::handle model, nb::handle action, nb::handle ctx) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        const std::string act = text_arg(action, "action");
        std::optional<WriteAction> write;
        if (act != "read") write = write_action_from_str(act);
        const Schema& schema = self.core.get(name);
        auto context = ctx_arg(ctx);
        try {
          if (write) {
            ensure_write(self.core, schema, ctx_ptr(context), *write);
          } else {
            ensure_read(self.core, schema, ctx_ptr(context));
          }
        } catch (const CoreError&) {
          return false;  // a refusal is an answer here, not an error
        }
        return true;
      },
      nb::arg("model").none(), nb::arg("action").none(), nb::arg("ctx").none() = nb::none());
  def_overlay(cls, "rbac_readable_fields", get_readable_fields, overlay_readable_fields);
  def_overlay(cls, "rbac_writable_fields", get_writable_fields, overlay_writable_fields);
  cls.def(
      "rbac_row_condition",
      [](PyRegistry& self, nb::handle model, nb::handle action, nb::handle ctx) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        const std::string act = text_arg(action, "action");
        try {
          check_row_condition_action(act);
        } catch (const CoreError& e) {
          throw nb::value_error(e.what());
        }
        const Schema& schema = self.core.get(name);
        auto context = ctx_arg(ctx);
        auto condition = row_condition(self.core, schema, ctx_ptr(context), act);
        return condition ? json_to_py(*condition) : nb::none();
      },
      nb::arg("model").none(), nb::arg("action").none(), nb::arg("ctx").none() = nb::none());
}

}  // namespace

void bind_perm(nb::class_<PyRegistry>& cls) {
  def_decision(cls, "can_read", can_read_schema);
  def_decision(cls, "can_write", can_write_schema);
  def_decision(cls, "should_inject_owner", should_inject_owner_condition);
  def_name_set(cls, "readable_fields", get_readable_fields);
  def_name_set(cls, "readable_relations", get_readable_relations);
  def_name_set(cls, "readable_computes", get_readable_computes);
  def_name_set(cls, "writable_fields", get_writable_fields);

  cls.def(
      "merge_owner_condition",
      [](PyRegistry& self, nb::handle model, nb::handle ctx, nb::handle condition) {
        SharedBorrow borrow(self);
        const Schema& schema = self.core.get(text_arg(model, "model"));
        auto context = ctx_arg(ctx);
        auto merged = merge_owner_condition(self.core.role_rules(), schema, ctx_ptr(context), json_arg(condition));
        return merged ? to_py(std::move(*merged)) : nb::none();
      },
      nb::arg("model").none(), nb::arg("ctx").none() = nb::none(), nb::arg("condition").none() = nb::none());
  cls.def(
      "filter_writable_data",
      [](PyRegistry& self, nb::handle model, nb::handle ctx, nb::handle data) {
        SharedBorrow borrow(self);
        const Schema& schema = self.core.get(text_arg(model, "model"));
        auto context = ctx_arg(ctx);
        return json_to_py(filter_writable_data(self.core.role_rules(), schema, ctx_ptr(context), json_arg(data)));
      },
      nb::arg("model").none(), nb::arg("ctx").none() = nb::none(), nb::arg("data").none() = nb::none());
  bind_rbac(cls);
}

}  // namespace velmora::py
