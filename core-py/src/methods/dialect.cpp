#include "methods/dialect.hpp"

#include "args.hpp"
#include "convert.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"
#include "py_rows.hpp"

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
        const PyRows row_list = PyRows::read(rows);
        return row_list.restore(RowShape::from_value(shape_value));
      },
      nb::arg("shape").none() = nb::none(), nb::arg("rows").none() = nb::none());
}

}  // namespace velmora::py
