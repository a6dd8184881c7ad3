/*
 * Builds the count statement: the filter is rendered against the root table alias "t" with the
 * schema's column mapping. A WHERE clause is added only when that rendering yields text, so an
 * empty filter counts every row.
 */
#include "dialect/select/count.hpp"

#include "dialect/filter.hpp"
#include "dialect/select.hpp"
#include "dialect/target.hpp"
#include "text.hpp"

namespace velmora {

SqlStmt translate_count(Backend backend, const CommandTarget& target, const JsonValue& filter,
                        std::vector<std::string>& warnings) {
  Ctx ctx(backend, "t", schema_columns(target.schema), &warnings);
  Fragment where = Ctx::root(ctx, filter);
  Fragment sql(concat({"SELECT COUNT(*) FROM ", target.table, " t"}));
  if (!where.empty()) {
    sql += " WHERE ";
    sql += std::move(where);
  }
  return statement(backend, std::move(sql));
}

}  // namespace velmora
