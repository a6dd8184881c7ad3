#include "dialect/write/delete.hpp"

#include "dialect/select.hpp"
#include "dialect/write.hpp"
#include "error.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kDeleteAll = "deleteMany 没有删除条件：拒绝生成清空整表的语句";

}  // namespace

SqlStmt translate_delete_many(Backend backend, const CommandTarget& target, const JsonValue& filter) {
  Binder binder(backend);
  const std::string where = where_of(binder, target.schema, filter);
  // The planner refuses blank conditions; one that still renders to nothing
  // (an always-true "$or" branch, say) must not empty the table.
  if (where.empty()) fail(kDeleteAll);
  SqlStmt stmt;
  // MySQL's own alias form (DELETE FROM t AS t) is a syntax error on MariaDB
  // and before MySQL 8.0.16; the multi-table form means the same everywhere.
  const std::string_view head = backend == Backend::MySql ? "DELETE t FROM " : "DELETE FROM ";
  stmt.text = concat({head, target.table, " AS t", where});
  stmt.params = std::move(binder.params());
  stmt.is_write = true;
  return stmt;
}

}  // namespace velmora
