#pragma once
// The rows argument of restore_rows, read where it lies: one pass over each
// row dict checks its cells against the value bridge and keeps the ones the
// shape's columns read; those go into the documents as they are when no
// conversion applies. The fold itself is the core's.

#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>

#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora::py {

namespace nb = nanobind;

class PyRows {
 public:
  // None, or a value that is not a list or tuple, gives no rows. Every row
  // and cell is checked: the errors, and their order, are those of
  // converting the whole argument. Without a shape nothing is kept.
  static PyRows read(nb::handle rows, const RowShape* shape);

  // Rows as a driver's cursor gives them: the column names once, each row a
  // sequence of values in their order. A value of another type than None,
  // bool, int, float or str goes through `convert` (unless None) before the
  // bridge checks it.
  static PyRows read_table(nb::handle names, nb::handle rows, const RowShape& shape, nb::handle convert);

  PyRows() = default;
  PyRows(PyRows&& other) noexcept;
  PyRows& operator=(PyRows&&) = delete;
  ~PyRows();

  nb::any restore(const RowShape& shape) const;
  // The documents as planner values, for steps that follow in the module.
  JsonArray restore_json(const RowShape& shape) const;

 private:
  std::vector<PyObject* const*> rows() const;

  size_t count_ = 0;  // rows
  size_t width_ = 0;  // cells kept per row
  std::vector<uint32_t> cell_of_slot_;  // shape columns, then the present alias
  std::vector<PyObject*> cells_;  // row by row; strong references, nullptr where missing
};

}  // namespace velmora::py
