/*
 * Runs one statement through the host's execute callable and reads the result back as documents.
 * The text and parameters become a Python str and list, the callable returns column names and
 * rows, and PyRows checks and folds those rows by the statement's row shape.
 */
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
    // PyList_SET_ITEM fills an empty slot of the new list and takes over the reference it is
    // given.
    PyList_SET_ITEM(params.ptr(), static_cast<Py_ssize_t>(i), to_py.convert(stmt.params[i]));
  }
  nb::object table = execute_(text, params);
  // A statement without a shape hands back no documents.
  if (!stmt.row_shape) return {};
  // Any sequence of exactly two items is accepted, such as a tuple or a list; anything else raises
  // with this message.
  nb::object parts = nb::steal(PySequence_Fast(table.ptr(), "expected (column names, rows)"));
  if (!parts.is_valid()) throw nb::python_error();
  if (PySequence_Fast_GET_SIZE(parts.ptr()) != 2) throw nb::type_error("expected (column names, rows)");
  nb::object names = nb::borrow(PySequence_Fast_GET_ITEM(parts.ptr(), 0));
  nb::object rows = nb::borrow(PySequence_Fast_GET_ITEM(parts.ptr(), 1));
  return PyRows::read_table(names, rows, *stmt.row_shape, convert_).restore_json(*stmt.row_shape);
}

}  // namespace velmora::py
