#include "methods/dialect.hpp"

#include "args.hpp"
#include "convert.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"

namespace velmora::py {

namespace nb = nanobind;

void bind_dialect(nb::class_<PyRegistry>& cls) {
  cls.def(
      "dialect_translate",
      [](PyRegistry& self, nb::handle backend, nb::handle cmd) {
        SharedBorrow borrow(self);
        // The backend name is checked before anything else is read.
        const Backend parsed = parse_backend(text_arg(backend, "backend"));
        const JsonValue command = json_arg(cmd);
        return json_to_py(translate(parsed, command, self.core));
      },
      nb::arg("backend").none(), nb::arg("cmd").none() = nb::none());
  cls.def(
      "restore_rows",
      [](PyRegistry& self, nb::handle shape, nb::handle rows) {
        SharedBorrow borrow(self);
        const JsonValue shape_value = json_arg(shape);
        const JsonValue row_values = rows.is_none() ? JsonValue::array() : json_arg(rows);
        return json_to_py(restore_rows_json(shape_value, row_values));
      },
      nb::arg("shape").none() = nb::none(), nb::arg("rows").none() = nb::none());
}

}  // namespace velmora::py
