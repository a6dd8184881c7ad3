/*
 * Adds write planning to the Python registry class: insert, update, remove, archive, insert-many,
 * update-many, upsert and multi-step mutation. Each method reads its arguments into JSON, text, a
 * time and optional ids and context, and calls the core planner with `self.core`. It then passes
 * the plan to finish_with_override_in with the keys that hold its commands, so a route override
 * reaches each of them. Update and remove plans carry a "needsProbe" key. Their callers report a
 * probe's outcome through `probe_found` and `probe_doc`, which probe_arg turns into a Probe.
 * Insert and insert-many also get a PyFnBridge so the core can call the registry's Python
 * functions.
 */
#include "methods/plan_write.hpp"

#include "args.hpp"
#include "py_types.hpp"
#include "command/mutate/many.hpp"
#include "command/mutate/upsert.hpp"
#include "command/mutation.hpp"
#include "command/remove.hpp"
#include "command/update.hpp"
#include "command/write.hpp"
#include "fns.hpp"

namespace velmora::py {

namespace nb = nanobind;

namespace {

// What the host found with the probe: nothing passed yet, nothing found,
// or the document (kept alive by `doc` for the call).
Probe probe_arg(nb::handle found, nb::handle document, JsonValue& doc) {
  // A None `probe_found` gives a default Probe and leaves `probe_doc` unread.
  if (found.is_none()) return {};
  // A false `probe_found` gives NotFound with a null document, and `probe_doc` is again not read.
  if (!bool_arg(found, "probe_found")) return Probe{Probe::State::NotFound, nullptr};
  // `doc` belongs to the caller, so the pointer stored in the Probe stays valid while the caller's
  // lambda runs.
  doc = json_arg(document);
  return Probe{Probe::State::Found, &doc};
}

}  // namespace

void bind_plan_write(nb::class_<PyRegistry>& cls) {
  cls.def(
      "plan_insert",
      returning<PyDoc>(
          [](PyRegistry& self, nb::handle model, nb::handle data, nb::handle now, nb::handle new_id, nb::handle ctx,
         nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        JsonValue document = json_arg(data);
        // now_arg checks `now`; when omitted it is 0.
        const int64_t time = now_arg(now, "now");
        const std::string id = text_arg(new_id, "new_id");
        auto context = ctx_arg(ctx);
        auto route = route_override_arg(route_override);
        // Synchronous computed columns of "returns" run the host's callbacks.
        PyFnBridge fns(self);
        // `fns` lives on this lambda's stack, so the pointer is valid only for this call of
        // plan_insert.
        JsonValue plan = plan_insert(self.core, name, std::move(document), time, id, ctx_ptr(context), &fns);
        // Only "command" is named for the override.
        return finish_with_override_in(self.core, std::move(plan), {"command"}, route);
      }),
      nb::arg("model").none(), nb::arg("data").none() = nb::none(), nb::arg("now").none() = 0,
      nb::arg("new_id").none() = "", nb::arg("ctx").none() = nb::none(),
      nb::arg("route_override").none() = nb::none());

  cls.def(
      "plan_update",
      returning<PyDoc>([](PyRegistry& self, nb::handle model, nb::handle condition, nb::handle data, nb::handle options,
         nb::handle now, nb::handle ctx, nb::handle probe_found, nb::handle probe_doc, nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        JsonValue cond = json_arg(condition);
        JsonValue changes = json_arg(data);
        const JsonValue opts = json_arg(options);
        const int64_t time = now_arg(now, "now");
        auto context = ctx_arg(ctx);
        // `doc` is declared in the lambda so it outlives the Probe that points to it until
        // plan_update returns.
        JsonValue doc;
        const Probe probe = probe_arg(probe_found, probe_doc, doc);
        auto route = route_override_arg(route_override);
        JsonValue plan =
            plan_update(self.core, name, std::move(cond), std::move(changes), opts, time, ctx_ptr(context), probe);
        // "needsProbe" is listed with "command" among the keys handed to the override step.
        return finish_with_override_in(self.core, std::move(plan), {"command", "needsProbe"}, route);
      }),
      nb::arg("model").none(), nb::arg("condition").none() = nb::none(), nb::arg("data").none() = nb::none(),
      nb::arg("options").none() = nb::none(), nb::arg("now").none() = 0, nb::arg("ctx").none() = nb::none(),
      nb::arg("probe_found").none() = nb::none(), nb::arg("probe_doc").none() = nb::none(),
      nb::arg("route_override").none() = nb::none());

  cls.def(
      "plan_remove",
      returning<PyDoc>(
          [](PyRegistry& self, nb::handle model, nb::handle condition, nb::handle ctx, nb::handle probe_found,
         nb::handle probe_doc, nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        const JsonValue cond = json_arg(condition);
        auto context = ctx_arg(ctx);
        JsonValue doc;
        const Probe probe = probe_arg(probe_found, probe_doc, doc);
        auto route = route_override_arg(route_override);
        // Here the condition is passed as a const value and is not moved.
        JsonValue plan = plan_remove(self.core, name, cond, ctx_ptr(context), probe);
        // All four keys of the remove plan go to the override step.
        return finish_with_override_in(self.core, std::move(plan),
                                       {"needsProbe", "preCommand", "findCommand", "deleteCommand"}, route);
      }),
      nb::arg("model").none(), nb::arg("condition").none() = nb::none(), nb::arg("ctx").none() = nb::none(),
      nb::arg("probe_found").none() = nb::none(), nb::arg("probe_doc").none() = nb::none(),
      nb::arg("route_override").none() = nb::none());

  cls.def(
      "plan_archive_docs",
      returning<PyDoc>(
          [](PyRegistry& self, nb::handle model, nb::handle docs, nb::handle now, nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        JsonArray documents = list_arg(docs);
        const int64_t time = now_arg(now, "now");
        auto route = route_override_arg(route_override);
        // Archiving takes no context, no ids and no function bridge.
        JsonValue plan = plan_archive_docs(self.core, name, std::move(documents), time);
        return finish_with_override_in(self.core, std::move(plan), {"command"}, route);
      }),
      nb::arg("model").none(), nb::arg("docs").none() = nb::none(), nb::arg("now").none() = 0,
      nb::arg("route_override").none() = nb::none());

  cls.def(
      "plan_insert_many",
      returning<PyDoc>(
          [](PyRegistry& self, nb::handle model, nb::handle docs, nb::handle now, nb::handle new_ids, nb::handle ctx,
         nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        JsonArray documents = list_arg(docs);
        const int64_t time = now_arg(now, "now");
        // One id list serves the whole batch of documents.
        const std::vector<std::string> ids = ids_arg(new_ids);
        auto context = ctx_arg(ctx);
        auto route = route_override_arg(route_override);
        // As in plan_insert, the bridge lets the core call the registry's Python functions while
        // the documents are planned.
        PyFnBridge fns(self);
        JsonValue plan =
            plan_insert_many(self.core, name, std::move(documents), time, ids, ctx_ptr(context), &fns);
        return finish_with_override_in(self.core, std::move(plan), {"command"}, route);
      }),
      nb::arg("model").none(), nb::arg("docs").none() = nb::none(), nb::arg("now").none() = 0,
      nb::arg("new_ids").none() = nb::none(), nb::arg("ctx").none() = nb::none(),
      nb::arg("route_override").none() = nb::none());

  cls.def(
      "plan_update_many",
      returning<PyDoc>(
          [](PyRegistry& self, nb::handle model, nb::handle condition, nb::handle data, nb::handle now, nb::handle ctx,
         nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        JsonValue cond = json_arg(condition);
        JsonValue changes = json_arg(data);
        const int64_t time = now_arg(now, "now");
        auto context = ctx_arg(ctx);
        auto route = route_override_arg(route_override);
        // Unlike plan_update, this takes no options and no probe.
        JsonValue plan = plan_update_many(self.core, name, std::move(cond), std::move(changes), time, ctx_ptr(context));
        // Both "command" and "preCommand" go to the override step.
        return finish_with_override_in(self.core, std::move(plan), {"command", "preCommand"}, route);
      }),
      nb::arg("model").none(), nb::arg("condition").none() = nb::none(), nb::arg("data").none() = nb::none(),
      nb::arg("now").none() = 0, nb::arg("ctx").none() = nb::none(), nb::arg("route_override").none() = nb::none());

  cls.def(
      "plan_upsert",
      returning<PyDoc>([](PyRegistry& self, nb::handle model, nb::handle condition, nb::handle data, nb::handle options,
         nb::handle now, nb::handle new_id, nb::handle ctx, nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        JsonValue cond = json_arg(condition);
        JsonValue changes = json_arg(data);
        const JsonValue opts = json_arg(options);
        const int64_t time = now_arg(now, "now");
        const std::string id = text_arg(new_id, "new_id");
        auto context = ctx_arg(ctx);
        auto route = route_override_arg(route_override);
        // Upsert takes a new id and options, but unlike plan_insert it gets no function bridge.
        JsonValue plan =
            plan_upsert(self.core, name, std::move(cond), std::move(changes), opts, time, id, ctx_ptr(context));
        return finish_with_override_in(self.core, std::move(plan), {"command"}, route);
      }),
      nb::arg("model").none(), nb::arg("condition").none() = nb::none(), nb::arg("data").none() = nb::none(),
      nb::arg("options").none() = nb::none(), nb::arg("now").none() = 0, nb::arg("new_id").none() = "",
      nb::arg("ctx").none() = nb::none(), nb::arg("route_override").none() = nb::none());

  cls.def(
      "plan_mutation",
      returning<PyDoc>(
          [](PyRegistry& self, nb::handle model, nb::handle data, nb::handle now, nb::handle new_ids, nb::handle ctx,
         nb::handle route_override) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        JsonValue document = json_arg(data);
        const int64_t time = now_arg(now, "now");
        const std::vector<std::string> ids = ids_arg(new_ids);
        auto context = ctx_arg(ctx);
        auto route = route_override_arg(route_override);
        // The mutation is planned from one document and an id list.
        JsonValue plan = plan_mutation(self.core, name, std::move(document), time, ids, ctx_ptr(context));
        // The override goes through "steps", the key that holds this plan's commands.
        return finish_with_override_in(self.core, std::move(plan), {"steps"}, route);
      }),
      nb::arg("model").none(), nb::arg("data").none() = nb::none(), nb::arg("now").none() = 0,
      nb::arg("new_ids").none() = nb::none(), nb::arg("ctx").none() = nb::none(),
      nb::arg("route_override").none() = nb::none());
}

}  // namespace velmora::py
