#include "methods/dialect.hpp"

#include <exception>
#include <optional>

#include "args.hpp"
#include "convert.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"
#include "error.hpp"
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
        return row_list.restore(*parsed);
      },
      nb::arg("shape").none() = nb::none(), nb::arg("rows").none() = nb::none());
}

}  // namespace velmora::py
