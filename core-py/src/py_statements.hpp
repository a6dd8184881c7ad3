#pragma once
// The host's function that runs one statement, as a read in the module sees
// it: called with the statement's text and its list of parameters, it
// returns (column names, rows), each row a sequence of values.

#include <nanobind/nanobind.h>

#include "command/sql_read.hpp"

namespace velmora::py {

namespace nb = nanobind;

class PyStatementRunner final : public StatementRunner {
 public:
  // `convert`: the host's conversion of values of other types (or None).
  PyStatementRunner(nb::handle execute, nb::handle convert) : execute_(execute), convert_(convert) {}
  JsonArray run(const SqlStmt& stmt) override;

 private:
  nb::handle execute_;
  nb::handle convert_;
};

}  // namespace velmora::py
