#pragma once
// The CREATE statements of a model's tables by the relational storage
// convention, so that every host lays its tables out the way the
// translations read and write them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"

namespace velmora {

class Registry;

// The backend a table is created for: the SQL backend, and on MySQL whether
// the server is MariaDB, whose byte-order collation without padding has
// another name. Chosen by "mysql", "mariadb", or any name parse_backend reads.
struct DdlTarget {
  Backend backend;
  bool mariadb = false;
};
DdlTarget parse_ddl_target(std::string_view name);

// The model's table with its indexes, then its archive's table. `ns`, when
// set, replaces the model's namespace (a tenant's copy of the tables); the
// namespace itself must already exist.
std::vector<std::string> create_table_stmts(const Registry& registry, std::string_view model, DdlTarget target,
                                            const std::optional<std::string>& ns);

}  // namespace velmora
