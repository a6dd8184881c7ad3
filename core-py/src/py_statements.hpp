#pragma once
// The host's function that runs one statement, as a read in the module sees
// it: called with the statement's text and its list of parameters, it
// returns the rows as dicts keyed by column name.

#include <nanobind/nanobind.h>

#include "command/sql_read.hpp"

namespace velmora::py {

namespace nb = nanobind;

class PyStatementRunner final : public StatementRunner {
 public:
  explicit PyStatementRunner(nb::handle execute) : execute_(execute) {}
  JsonArray run(const SqlStmt& stmt) override;

 private:
  nb::handle execute_;
};

}  // namespace velmora::py
