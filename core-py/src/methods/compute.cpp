/*
 * Adds the registry's compute-column methods: running computes on one document, filling write
 * defaults, listing async references, injecting and stripping relation dependencies, and preparing
 * and stripping query results. Each method holds a SharedBorrow of the registry for the whole
 * call, converts its arguments with the args helpers, and calls one planner function. Where
 * synchronous callbacks may run, it hands over a PyFnBridge. The result is built as a JSON object
 * and converted to Python in one pass.
 */
#include "methods/compute.hpp"

#include "access/access.hpp"
#include "args.hpp"
#include "command/finalize.hpp"
#include "computes/defaults.hpp"
#include "computes/inject.hpp"
#include "computes/run/async_.hpp"
#include "computes/run/sync.hpp"
#include "convert.hpp"
#include "fns.hpp"
#include "pipeline/parse.hpp"

namespace velmora::py {
namespace {

namespace nb = nanobind;

// {"items": [...]} with the processed documents handed over, not copied.
nb::any items_result(JsonArray items) {
  // The documents are moved in, so no copy is made before the conversion to Python.
  JsonValue out = JsonValue::object();
  out["items"] = JsonValue(std::move(items));
  return json_to_py(out);
}

void bind_sync(nb::class_<PyRegistry>& cls) {
  cls.def(
      "process_node",
      [](PyRegistry& self, nb::handle gql, nb::handle doc, nb::handle ctx) {
        // Held from before argument conversion until the result has been converted.
        SharedBorrow borrow(self);
        const std::string text = text_arg(gql, "gql");
        JsonValue document = json_arg(doc);
        auto context = ctx_arg(ctx);
        // The model named in the parsed query chooses the schema.
        const Ast tree = parse_gql(text);
        const Schema& schema = self.core.get(tree.model);
        PyFnBridge fns(self);
        // The document is changed in place and then moved into the result under "doc".
        process_node(document, tree, schema, ctx_ptr(context), self.core, &fns);
        JsonValue out = JsonValue::object();
        out["doc"] = std::move(document);
        return json_to_py(out);
      },
      nb::arg("gql").none(), nb::arg("doc").none(), nb::arg("ctx").none() = nb::none());
  cls.def(
      "apply_write_defaults",
      [](PyRegistry& self, nb::handle model, nb::handle doc) {
        SharedBorrow borrow(self);
        const Schema& schema = self.core.get(text_arg(model, "model"));
        PyFnBridge fns(self);
        // The converted document is the value that gets defaults and computes; the method returns
        // what that call produces.
        return json_to_py(apply_defaults_and_computes(json_arg(doc), schema, &fns));
      },
      nb::arg("model").none(), nb::arg("doc").none());
}

void bind_async(nb::class_<PyRegistry>& cls) {
  cls.def(
      "async_fn_refs",
      [](PyRegistry& self, nb::handle model, nb::handle ctx) {
        SharedBorrow borrow(self);
        const Schema& schema = self.core.get(text_arg(model, "model"));
        // Without a ctx the access is built from a null context pointer.
        auto context = ctx_arg(ctx);
        const Access access(self.core, ctx_ptr(context));
        JsonValue refs = JsonValue::array();
        // Entries are chosen only from what access.read yields for this caller, so the reference
        // list can differ between contexts.
        for (const ComputeEntry& entry : select_async_fns(access.read(schema))) {
          refs.push_back(std::string(entry.fn_ref));
        }
        return json_to_py(refs);
      },
      nb::arg("model").none(), nb::arg("ctx").none() = nb::none());
  cls.def(
      "inject_depends",
      [](PyRegistry& self, nb::handle gql) {
        SharedBorrow borrow(self);
        Ast tree = parse_gql(text_arg(gql, "gql"));
        const Schema& schema = self.core.get(tree.model);
        // Relation dependencies only; the list is collected once and reported.
        const std::vector<RelDep> deps = collect_rel_deps(schema);
        // With no dependencies the tree is left unchanged and an empty InjectInfo is reported.
        const InjectInfo info = deps.empty() ? InjectInfo{} : inject_into_ast(tree.relations, deps);
        JsonValue out = JsonValue::object();
        out["ast"] = tree.to_value();
        out["injectInfo"] = info.to_value();
        // Every collected dependency is reported, including when nothing was injected.
        JsonValue& rel_deps = out["relDeps"] = JsonValue::array();
        for (const RelDep& dep : deps) rel_deps.push_back(dep.to_value());
        return json_to_py(out);
      },
      nb::arg("gql").none());
  cls.def(
      "strip_dep_injected",
      [](PyRegistry& self, nb::handle inject_info, nb::handle items) {
        SharedBorrow borrow(self);
        const InjectInfo info = InjectInfo::from_value(json_arg(inject_info));
        // Anything that is not a list gives no documents, so the result is {"items": []}.
        JsonArray documents = list_arg(items);
        strip_dep_injected(documents, info);
        return items_result(std::move(documents));
      },
      nb::arg("inject_info").none(), nb::arg("items").none());
}

void bind_finalize(nb::class_<PyRegistry>& cls) {
  cls.def(
      "prepare_query",
      [](PyRegistry& self, nb::handle postprocess, nb::handle items, nb::handle ctx) {
        SharedBorrow borrow(self);
        const JsonValue plan = json_arg(postprocess);
        JsonArray documents = list_arg(items);
        auto context = ctx_arg(ctx);
        PyFnBridge fns(self);
        // Runs the post-processing on the documents in place and returns the references that are
        // reported as fnRefs.
        const std::vector<std::string> refs = prepare_query(plan, documents, self.core, &fns, ctx_ptr(context));
        JsonValue out = JsonValue::object();
        out["fnRefs"] = refs;
        out["items"] = JsonValue(std::move(documents));
        return json_to_py(out);
      },
      nb::arg("postprocess").none(), nb::arg("items").none(), nb::arg("ctx").none() = nb::none());
  cls.def(
      "strip_query",
      [](PyRegistry& self, nb::handle postprocess, nb::handle items) {
        SharedBorrow borrow(self);
        const JsonValue plan = json_arg(postprocess);
        JsonArray documents = list_arg(items);
        // Needs neither callbacks nor a context: only the plan and the documents.
        strip_query(plan, documents);
        return items_result(std::move(documents));
      },
      nb::arg("postprocess").none(), nb::arg("items").none());
}

}  // namespace

void bind_compute(nb::class_<PyRegistry>& cls) {
  // Registration order only decides the order of definition; each group adds different method
  // names.
  bind_sync(cls);
  bind_async(cls);
  bind_finalize(cls);
}

}  // namespace velmora::py
