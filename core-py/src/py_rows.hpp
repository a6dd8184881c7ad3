#pragma once
// The rows argument of restore_rows, read where it lies: cells are looked up
// in the host's own row dicts and go into the documents as they are when no
// conversion applies. The fold itself is the core's.

#include <vector>

#include <nanobind/nanobind.h>

#include "dialect/ir.hpp"

namespace velmora::py {

namespace nb = nanobind;

class PyRows {
 public:
  // None, or a value that is not a list or tuple, gives no rows. Everything
  // is checked against the value bridge up front: the errors (and their
  // order) are those of converting the whole argument.
  static PyRows read(nb::handle rows);

  nb::object restore(const RowShape& shape) const;

 private:
  std::vector<nb::object> held_;  // the rows, or fresh dicts where a row had keys that are not str
  std::vector<PyObject*> rows_;  // a dict, or nullptr for a row that is not one
};

}  // namespace velmora::py
