#include "py_statements.hpp"

#include "convert.hpp"
#include "py_rows.hpp"

namespace velmora::py {

JsonArray PyStatementRunner::run(const SqlStmt& stmt) {
  nb::object text = nb::steal(PyUnicode_FromStringAndSize(stmt.text.data(), static_cast<Py_ssize_t>(stmt.text.size())));
  if (!text.is_valid()) throw nb::python_error();
  nb::object params = nb::steal(PyList_New(static_cast<Py_ssize_t>(stmt.params.size())));
  if (!params.is_valid()) throw nb::python_error();
  ToPy to_py;
  for (size_t i = 0; i < stmt.params.size(); ++i) {
    PyList_SET_ITEM(params.ptr(), static_cast<Py_ssize_t>(i), to_py.convert(stmt.params[i]));
  }
  nb::object rows = execute_(text, params);
  // A statement without a shape hands back no documents.
  if (!stmt.row_shape) return {};
  return PyRows::read(rows, &*stmt.row_shape).restore_json(*stmt.row_shape);
}

}  // namespace velmora::py
