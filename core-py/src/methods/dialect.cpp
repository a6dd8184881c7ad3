#include "methods/dialect.hpp"

#include <exception>
#include <optional>

#include "args.hpp"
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
      returning<PyDoc>([](PyRegistry& self, nb::handle backend, nb::handle cmd) {
        SharedBorrow borrow(self);
        // The backend name is checked before anything else is read.
        const Backend parsed = parse_backend(text_arg(backend, "backend"));
        const JsonValue command = json_arg(cmd);
        return json_to_py(translate(parsed, command, self.core));
      }),
      nb::arg("backend").none(), nb::arg("cmd").none() = nb::none());
  cls.def(
      "restore_rows",
      returning<PyDocs>([](PyRegistry& self, nb::handle shape, nb::handle rows) {
        SharedBorrow borrow(self);
        const JsonValue shape_value = json_arg(shape);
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
        if (shape_error) std::rethrow_exception(shape_error);
        GcPause pause;
        return row_list.restore(*parsed);
      }),
      nb::arg("shape").none() = nb::none(), nb::arg("rows").none() = nb::none());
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
