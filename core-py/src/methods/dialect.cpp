/*
 * Adds the SQL-dialect methods to the Python registry class. They translate a command into a
 * backend's statements, restore rows into documents by a row shape, and plan and run a query
 * through a host `execute` callback. They also derive a schema from rows, merge a schema with an
 * overlay, compile raw statements and list CREATE statements. Each method reads its Python
 * arguments into JSON or text, calls the core with `self.core`, and converts the result back to
 * Python.
 */
#include "methods/dialect.hpp"

#include <exception>
#include <optional>

#include "args.hpp"
#include "command/cmd.hpp"
#include "command/query.hpp"
#include "command/sql_read.hpp"
#include "fns.hpp"
#include "py_statements.hpp"
#include "py_types.hpp"
#include "convert.hpp"
#include "gc_pause.hpp"
#include "dialect/ddl.hpp"
#include "dialect/introspect.hpp"
#include "dialect/overlay.hpp"
#include "dialect/raw.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"
#include "error.hpp"
#include "py_rows.hpp"

namespace velmora::py {

namespace nb = nanobind;

void bind_dialect(nb::class_<PyRegistry>& cls) {
  cls.def(
      "dialect_translate",
      returning<PyDoc>([](PyRegistry& self, nb::handle backend, nb::handle cmd, nb::handle ids) {
        SharedBorrow borrow(self);
        // The backend name is checked before anything else is read.
        const Backend parsed = parse_backend(text_arg(backend, "backend"));
        JsonValue command = json_arg(cmd);
        // Phase-1 ids are written into the command only when given; with None the command goes to
        // translate unchanged.
        if (!ids.is_none()) put_phase1_ids(command, list_arg(ids));
        return json_to_py(translate(parsed, command, self.core));
      }),
      nb::arg("backend").none(), nb::arg("cmd").none() = nb::none(), nb::arg("ids").none() = nb::none(),
      "The statements of a command on a backend. `ids`: the ids phase 1 of a two-phase plan returned, put "
      "where phase 2 holds \"{{phase1.ids}}\".");
  cls.def(
      "restore_rows",
      returning<PyDocs>([](PyRegistry& self, nb::handle shape, nb::handle rows) {
        SharedBorrow borrow(self);
        const JsonValue shape_value = json_arg(shape);
        // A shape error is captured rather than thrown, so that the rows are read first; only
        // CoreError is held back, and any other exception leaves at once.
        std::optional<RowShape> parsed;
        std::exception_ptr shape_error;
        try {
          parsed.emplace(RowShape::from_value(shape_value));
        } catch (const CoreError&) {
          shape_error = std::current_exception();
        }
        // The rows are checked before a bad shape is reported, as when they
        // were converted up front.
        const PyRows row_list = PyRows::read(rows, parsed ? &*parsed : nullptr);
        // If the rows read without error, the stored shape error is raised now; a row error raised
        // above takes precedence over it.
        if (shape_error) std::rethrow_exception(shape_error);
        // The GcPause starts only after all arguments are read and checked, and covers the restore
        // and its conversion.
        GcPause pause;
        // `parsed` holds a value here, because the only path that leaves it empty also sets
        // `shape_error`, which was rethrown above.
        return row_list.restore(*parsed);
      }),
      nb::arg("shape").none() = nb::none(), nb::arg("rows").none() = nb::none());
  cls.def(
      "run_query",
      returning<PyDoc>([](PyRegistry& self, nb::handle backend, nb::handle execute, nb::handle gql,
                          nb::handle params, nb::handle ctx, nb::handle route_override, nb::handle one,
                          nb::handle convert) {
        SharedBorrow borrow(self);
        const Backend parsed = parse_backend(text_arg(backend, "backend"));
        const std::string text = text_arg(gql, "gql");
        JsonValue values = params_arg(params);
        auto context = ctx_arg(ctx);
        auto route = route_override_arg(route_override);
        // Both planners share one signature, so `one` only chooses which is called; bool_arg
        // rejects a non-bool `one`.
        const auto planner = bool_arg(one, "one") ? plan_query_one : plan_query;
        QueryPlan plan = planner(text, std::move(values), self.core, ctx_ptr(context));
        // This runs after planning, so a planning error is reported first, and it runs even
        // without an override, with false.
        ensure_route_override_allowed(self.core, route.has_value());
        if (route) {
          // The command array is moved into a JsonValue so apply_route_override can edit it, then
          // moved back out; get_ref expects the value still to be an array afterwards.
          JsonValue commands(std::move(plan.commands));
          apply_route_override(commands, *route);
          plan.commands = std::move(commands.get_ref<JsonArray&>());
        }
        // `host` wraps the caller's `execute` and `convert`, and `fns` lets the core call the
        // registry's Python functions while the plan is read.
        PyStatementRunner host(execute, convert);
        PyFnBridge fns(self);
        SqlRead read = read_plan(parsed, std::move(plan), host, self.core, &fns, ctx_ptr(context));
        GcPause pause;
        // The read result is consumed by the move when it becomes JSON for Python.
        return to_py(std::move(read).to_value());
      }),
      nb::arg("backend").none(), nb::arg("execute").none(), nb::arg("gql").none(),
      nb::arg("params").none() = nb::none(), nb::arg("ctx").none() = nb::none(),
      nb::arg("route_override").none() = nb::none(), nb::arg("one") = false, nb::arg("convert").none() = nb::none(),
      "Plans a query and reads it on a SQL backend: `execute(text, params)` runs each statement and returns "
      "(column names, rows), each row a sequence of values; `convert` turns a value of another type than None, "
      "bool, int, float or str into one the module takes. Returns {\"fnRefs\", \"items\", \"postprocess\", \"unsupported\", \"warnings\"}: "
      "the items post-processed for the caller, and stripped unless \"fnRefs\" names asynchronous columns to "
      "compute first (then strip with \"postprocess\").");
  cls.def(
      "schema_from_rows",
      [](PyRegistry& self, nb::handle rows, nb::handle backend) {
        SharedBorrow borrow(self);
        const Backend parsed = parse_backend(text_arg(backend, "backend"));
        return to_py(schema_def_from_rows(parsed, json_arg(rows)));
      },
      nb::arg("rows").none(), nb::arg("backend").none());
  cls.def(
      "merge_schema",
      [](PyRegistry& self, nb::handle base, nb::handle overlay) {
        SharedBorrow borrow(self);
        const JsonValue base_value = json_arg(base);
        const JsonValue overlay_value = json_arg(overlay);
        return to_py(merge_schema(base_value, overlay_value));
      },
      nb::arg("base").none(), nb::arg("overlay").none());
  cls.def(
      "raw_stmt_compile",
      returning<PyDoc>(
          [](PyRegistry& self, nb::handle backend, nb::handle text, nb::handle params, nb::handle is_write) {
        SharedBorrow borrow(self);
        const Backend parsed = parse_backend(text_arg(backend, "backend"));
        const std::string sql = text_arg(text, "text");
        const JsonValue values = json_arg(params);
        // None leaves the write flag unset for compile_raw_stmt to settle; any other value must
        // pass bool_arg.
        const std::optional<bool> writes =
            is_write.is_none() ? std::nullopt : std::optional<bool>(bool_arg(is_write, "is_write"));
        return to_py(compile_raw_stmt(parsed, sql, values, writes).to_value());
      }),
      nb::arg("backend").none(), nb::arg("text").none(), nb::arg("params").none() = nb::none(),
      nb::arg("is_write").none() = nb::none());
  cls.def(
      "table_ddl",
      [](PyRegistry& self, nb::handle model, nb::handle backend, nb::handle ns) -> nb::typed<nb::sequence, nb::str> {
        SharedBorrow borrow(self);
        const std::string name = text_arg(model, "model");
        const DdlTarget target = parse_ddl_target(text_arg(backend, "backend"));
        const std::optional<std::string> where =
            ns.is_none() ? std::nullopt : std::optional<std::string>(text_arg(ns, "namespace"));
        nb::list out;
        for (const std::string& stmt : create_table_stmts(self.core, name, target, where)) {
          // The explicit length keeps each statement whole, including any NUL bytes.
          out.append(nb::str(stmt.data(), stmt.size()));
        }
        // A Sequence in the stubs, where "list" names Registry.list.
        return nb::borrow<nb::typed<nb::sequence, nb::str>>(out);
      },
      nb::arg("model").none(), nb::arg("backend").none(), nb::arg("namespace").none() = nb::none(),
      "The CREATE statements of the model's table, its indexes and its archive's table for a backend "
      "(\"sqlite\", \"postgres\", \"mysql\" or \"mariadb\").");
}

}  // namespace velmora::py
