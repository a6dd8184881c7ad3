/*
 * Adds query planning and its helpers to the Python registry class. The planners build a plan from
 * query text, params and an optional context against `self.core`, and turn it into JSON.
 * finish_with_override or finish_with_override_in then takes the plan and the optional route
 * override; the latter also gets the keys that hold the plan's commands. plan_query_with_count
 * also sets `hasMore` from a caller-supplied total. The helpers resolve a page, reorder documents
 * by an id list, plan exists and count commands for a model, and report whether a sort stage sorts
 * by a relation.
 */
#include "methods/plan.hpp"

#include "args.hpp"
#include "py_types.hpp"
#include "command/count.hpp"
#include "command/query.hpp"
#include "convert.hpp"
#include "pipeline/build.hpp"
#include "pipeline/parse.hpp"

namespace velmora::py {
namespace {

namespace nb = nanobind;

using QueryPlanner = QueryPlan (*)(std::string_view, JsonValue, const Registry&, const Context*);

// plan_query and plan_query_one: (gql, params=None, ctx=None, route_override=None).
void def_query(nb::class_<PyRegistry>& cls, const char* name, QueryPlanner planner) {
  // The planner pointer is captured by value, so plan_query and plan_query_one share one binding
  // and differ only in the function called.
  cls.def(
      name,
      returning<PyDoc>(
          [planner](PyRegistry& self, nb::handle gql, nb::handle params, nb::handle ctx, nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string text = text_arg(gql, "gql");
        JsonValue values = params_arg(params);
        auto context = ctx_arg(ctx);
        auto route = route_override_arg(route_override);
        // The plan is turned into JSON before the override step, which works on the JSON form.
        JsonValue plan = planner(text, std::move(values), self.core, ctx_ptr(context)).to_value();
        // The override, if any, goes with the single key "commands".
        return finish_with_override_in(self.core, std::move(plan), {"commands"}, route);
      }),
      nb::arg("gql").none(), nb::arg("params").none() = nb::none(), nb::arg("ctx").none() = nb::none(),
      nb::arg("route_override").none() = nb::none());
}

void bind_queries(nb::class_<PyRegistry>& cls) {
  cls.def(
      "build_pipeline",
      [](PyRegistry& self, nb::handle gql, nb::handle params, nb::handle ctx) {
        SharedBorrow borrow(self);
        const std::string text = text_arg(gql, "gql");
        const JsonValue values = params_arg(params);
        auto context = ctx_arg(ctx);
        // pipeline_diagnosis returns its result directly, with no route override step.
        return to_py(pipeline_diagnosis(text, values, self.core, ctx_ptr(context)));
      },
      nb::arg("gql").none(), nb::arg("params").none() = nb::none(), nb::arg("ctx").none() = nb::none());
  def_query(cls, "plan_query", plan_query);
  def_query(cls, "plan_query_one", plan_query_one);
  cls.def(
      "plan_query_with_count",
      returning<PyDoc>([](PyRegistry& self, nb::handle gql, nb::handle params, nb::handle ctx, nb::handle total,
         nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string text = text_arg(gql, "gql");
        JsonValue values = params_arg(params);
        auto context = ctx_arg(ctx);
        // A None total counts as 0, so `hasMore` is then false, since the product below is never
        // negative for non-negative page fields.
        const double count = total.is_none() ? 0 : float_arg(total, "total");
        auto route = route_override_arg(route_override);
        CountQueryPlan plan = plan_query_with_count(text, std::move(values), self.core, ctx_ptr(context));
        // The count is compared with the rows up to and including this page: with page 1,
        // page_size 20 and total 45, 45 > 40 gives true; with total 40 it gives false.
        const bool has_more = count > (plan.page.page + 1) * plan.page.page_size;
        JsonValue out = std::move(plan).to_value();
        // `hasMore` is added after the plan becomes JSON, so the override step sees it but does
        // not use it as a command key.
        out["hasMore"] = has_more;
        // Both the page commands and the count command are named, so an override reaches both.
        return finish_with_override_in(self.core, std::move(out), {"commands", "countCommand"}, route);
      }),
      nb::arg("gql").none(), nb::arg("params").none() = nb::none(), nb::arg("ctx").none() = nb::none(),
      nb::arg("total").none() = nb::none(), nb::arg("route_override").none() = nb::none());
}

void bind_helpers(nb::class_<PyRegistry>& cls) {
  cls.def(
      "resolve_page",
      returning<PyDoc>([](PyRegistry& self, nb::handle gql, nb::handle params) {
        SharedBorrow borrow(self);
        const std::string text = text_arg(gql, "gql");
        const JsonValue values = params_arg(params);
        // The page is resolved from parsed text and params only; neither the registry nor a
        // context is used.
        return to_py(resolve_page(parse_gql(text), values).to_value());
      }),
      nb::arg("gql").none(), nb::arg("params").none() = nb::none());
  cls.def(
      "restore_sort_order",
      [](PyRegistry& self, nb::handle items, nb::handle ids, nb::handle sort) {
        SharedBorrow borrow(self);
        JsonArray documents = list_arg(items);
        const JsonArray order = list_arg(ids);
        const JsonValue stage = json_arg(sort);
        // `documents` is reordered in place following `order`; the stage is passed by pointer even
        // when `sort` was None.
        restore_sort_order(documents, order, &stage);
        // The reordered documents come back wrapped as {"items": [...]}.
        JsonValue out = JsonValue::object();
        out["items"] = JsonValue(std::move(documents));
        return to_py(std::move(out));
      },
      nb::arg("items").none(), nb::arg("ids").none(), nb::arg("sort").none() = nb::none());
  cls.def(
      "plan_exists",
      returning<PyDoc>(
          [](PyRegistry& self, nb::handle model, nb::handle condition, nb::handle route_override, nb::handle ctx) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        JsonValue filter = json_arg(condition);
        auto route = route_override_arg(route_override);
        auto context = ctx_arg(ctx);
        // The exists plan is passed straight to finish_with_override without a key list, unlike
        // the planners above.
        return finish_with_override(self.core, plan_exists(name, std::move(filter), self.core, ctx_ptr(context)),
                                    route);
      }),
      nb::arg("model").none(), nb::arg("condition").none() = nb::none(),
      nb::arg("route_override").none() = nb::none(), nb::arg("ctx").none() = nb::none());
  cls.def(
      "plan_count",
      returning<PyDoc>(
          [](PyRegistry& self, nb::handle model, nb::handle filter, nb::handle ctx, nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        const JsonValue condition = json_arg(filter);
        auto context = ctx_arg(ctx);
        auto route = route_override_arg(route_override);
        // The filter is passed by pointer and is not moved, unlike the condition in plan_exists.
        return finish_with_override(self.core, plan_count(name, &condition, self.core, ctx_ptr(context)), route);
      }),
      nb::arg("model").none(), nb::arg("filter").none() = nb::none(), nb::arg("ctx").none() = nb::none(),
      nb::arg("route_override").none() = nb::none());
  cls.def(
      "sorts_by_relation",
      [](PyRegistry& self, nb::handle sort) {
        SharedBorrow borrow(self);
        const JsonValue stage = json_arg(sort);
        // The answer of sorts_by_relation is returned as is.
        return sorts_by_relation(&stage);
      },
      nb::arg("sort").none() = nb::none());
}

}  // namespace

void bind_plan(nb::class_<PyRegistry>& cls) {
  // The query planners are registered before the helpers.
  bind_queries(cls);
  bind_helpers(cls);
}

}  // namespace velmora::py
