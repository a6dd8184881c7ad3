#include "dialect/write/delete.hpp"

#include "dialect/target.hpp"
#include "dialect/write.hpp"
#include "error.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kDeleteAll = "deleteMany 没有删除条件：拒绝生成清空整表的语句";

}  // namespace

SqlStmt translate_delete_many(Backend backend, const CommandTarget& target, const JsonValue& filter) {
  Fragment where = where_of(backend, target.schema, filter);
  // The planner refuses blank conditions; one that still renders to nothing
  // (an always-true "$or" branch, say) must not empty the table.
  if (where.empty()) fail(kDeleteAll);
  Fragment sql(concat({dialect(backend).delete_from, target.table, " AS t"}));
  sql += std::move(where);
  SqlStmt stmt = statement(backend, std::move(sql));
  stmt.is_write = true;
  return stmt;
}

}  // namespace velmora
