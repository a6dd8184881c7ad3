/*
 * Adds permission queries to the Python registry class. Each method looks up the schema by model
 * name and builds an Access from the registry and the optional context. It then answers from the
 * read view or from a write view. def_answer shares that (model, ctx) setup among the one-argument
 * queries, and `reads` and `writes` choose the view; `writes` uses the Insert action. Field,
 * relation and compute names are returned through sorted_set. The `rbac_*` methods ask the policy
 * form of the same views, and the others ask the static form.
 */
#include "methods/perm.hpp"

#include <optional>

#include "access/access.hpp"
#include "access/read.hpp"
#include "access/write.hpp"
#include "args.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "rbac/policy.hpp"

namespace velmora::py {
namespace {

namespace nb = nanobind;

// Binds a method of the (model, ctx=None) form that reads the caller's
// records on the model.
template <class Answer>
void def_answer(nb::class_<PyRegistry>& cls, const char* name, Answer answer) {
  // The lambda captures `answer` by copy, so each bound method keeps its own callable; the schema
  // is looked up before the context is read.
  cls.def(
      name,
      [answer](PyRegistry& self, nb::handle model, nb::handle ctx) {
        SharedBorrow borrow(self);
        const Schema& schema = self.core.get(text_arg(model, "model"));
        auto context = ctx_arg(ctx);
        const Access access(self.core, ctx_ptr(context));
        return answer(access, schema);
      },
      nb::arg("model").none(), nb::arg("ctx").none() = nb::none());
}

const ReadAccess& reads(const Access& access, const Schema& schema) { return access.read(schema); }

// Which fields a caller may set does not depend on the write action.
const WriteAccess& writes(const Access& access, const Schema& schema) {
  return access.write(schema, WriteAction::Insert);
}

void bind_rbac(nb::class_<PyRegistry>& cls) {
  cls.def(
      "rbac_can",
      [](PyRegistry& self, nb::handle model, nb::handle action, nb::handle ctx) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        const std::string act = text_arg(action, "action");
        std::optional<WriteAction> write;
        // Only "read" selects the read view; every other action string goes to
        // write_action_from_str, which decides on unknown names.
        if (act != "read") write = write_action_from_str(act);
        const Schema& schema = self.core.get(name);
        auto context = ctx_arg(ctx);
        const Access access(self.core, ctx_ptr(context));
        return write ? access.write(schema, *write).policy_allows() : access.read(schema).policy_allows();
      },
      nb::arg("model").none(), nb::arg("action").none(), nb::arg("ctx").none() = nb::none());
  def_answer(cls, "rbac_readable_fields",
             [](const Access& a, const Schema& s) { return sorted_set(reads(a, s).fields()); });
  def_answer(cls, "rbac_writable_fields",
             [](const Access& a, const Schema& s) { return sorted_set(writes(a, s).fields()); });
  cls.def(
      "rbac_row_condition",
      [](PyRegistry& self, nb::handle model, nb::handle action, nb::handle ctx) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        const std::string act = text_arg(action, "action");
        // A CoreError from the action check becomes a Python ValueError, and it is raised before
        // the model name is looked up.
        try {
          check_row_condition_action(act);
        } catch (const CoreError& e) {
          throw nb::value_error(e.what());
        }
        const Schema& schema = self.core.get(name);
        auto context = ctx_arg(ctx);
        const Access access(self.core, ctx_ptr(context));
        const std::optional<JsonValue> condition =
            act == "read" ? access.read(schema).row_condition()
                          : access.write(schema, write_action_from_str(act)).row_condition();
        // With no row condition the method returns None, as a borrowed reference to Py_None.
        return condition ? json_to_py(*condition) : nb::borrow<nb::any>(Py_None);
      },
      nb::arg("model").none(), nb::arg("action").none(), nb::arg("ctx").none() = nb::none());
}

}  // namespace

void bind_perm(nb::class_<PyRegistry>& cls) {
  // These one-argument queries ask the static form of the views; the rbac_* methods above ask the
  // policy form.
  def_answer(cls, "can_read", [](const Access& a, const Schema& s) { return reads(a, s).statically_readable(); });
  def_answer(cls, "can_write", [](const Access& a, const Schema& s) { return writes(a, s).statically_writable(); });
  def_answer(cls, "should_inject_owner",
             [](const Access& a, const Schema& s) { return reads(a, s).narrows_to_owner(); });
  def_answer(cls, "readable_fields", [](const Access& a, const Schema& s) { return sorted_set(reads(a, s).static_fields()); });
  def_answer(cls, "readable_relations",
             [](const Access& a, const Schema& s) { return sorted_set(reads(a, s).static_relations()); });
  def_answer(cls, "readable_computes",
             [](const Access& a, const Schema& s) { return sorted_set(reads(a, s).static_computes()); });
  def_answer(cls, "writable_fields",
             [](const Access& a, const Schema& s) { return sorted_set(writes(a, s).static_fields()); });

  cls.def(
      "merge_owner_condition",
      [](PyRegistry& self, nb::handle model, nb::handle ctx, nb::handle condition) {
        SharedBorrow borrow(self);
        const Schema& schema = self.core.get(text_arg(model, "model"));
        auto context = ctx_arg(ctx);
        const Access access(self.core, ctx_ptr(context));
        // with_owner_condition gives an optional result, and an empty one becomes None.
        auto merged = access.read(schema).with_owner_condition(json_arg(condition));
        return merged ? to_py(std::move(*merged)) : nb::borrow<nb::any>(Py_None);
      },
      nb::arg("model").none(), nb::arg("ctx").none() = nb::none(), nb::arg("condition").none() = nb::none());
  cls.def(
      "filter_writable_data",
      [](PyRegistry& self, nb::handle model, nb::handle ctx, nb::handle data) {
        SharedBorrow borrow(self);
        const Schema& schema = self.core.get(text_arg(model, "model"));
        auto context = ctx_arg(ctx);
        const Access access(self.core, ctx_ptr(context));
        // The data is filtered through the Insert write view, whatever write the caller intends.
        return json_to_py(writes(access, schema).keep_statically_writable(json_arg(data)));
      },
      nb::arg("model").none(), nb::arg("ctx").none() = nb::none(), nb::arg("data").none() = nb::none());
  // The rbac_* methods are registered after the static ones, on the same class.
  bind_rbac(cls);
}

}  // namespace velmora::py
