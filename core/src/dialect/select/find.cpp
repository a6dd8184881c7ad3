/*
 * Translates a find into one SELECT over the root table "t". The filter becomes the WHERE clause,
 * and the projection decides which fields are read. Each field that is read adds both a select
 * item and a RowCol that tells the fold where its value goes in the rebuilt document. "_id" is
 * read first unless the projection excludes it, and a schema that keeps presence also reads
 * "__present".
 */
#include "dialect/select/find.hpp"

#include <algorithm>

#include "dialect/column.hpp"
#include "dialect/filter.hpp"
#include "dialect/json_expr.hpp"
#include "dialect/select.hpp"
#include "dialect/target.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

// True only when the projection sets "_id" to false or to the integer 0; no projection, or one
// without "_id", keeps it.
bool excludes_id(const JsonValue* projection) {
  if (projection == nullptr) return false;
  const JsonValue* id = member(*projection, "_id");
  if (id == nullptr) return false;
  if (id->is_boolean()) return !id->get<bool>();
  return (id->is_number_unsigned() || id->is_number_integer()) && id->get<int64_t>() == 0;
}

}  // namespace

// Empty segments are kept: "a..b" gives "a", "", "b", and "" gives one empty segment; at the last
// segment dot is npos, so substr takes the rest.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    out.emplace_back(path.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

void select_field(Backend backend, const Schema& schema, const std::string& f, std::vector<Fragment>& items,
                  std::vector<RowCol>& columns) {
  const ColumnRef ref = field_column_ref(schema, f);
  const std::string column = concat({"t.", quote_ident(backend, ref.column)});
  if (ref.kind == ColumnRef::Kind::JsonPath) {
    // Read as JSON text so the value keeps its type on every backend.
    std::string alias = f;
    // The alias swaps dots for underscores, so "a.b" comes back as column "a_b" while the row
    // column still places the value at a, b.
    std::replace(alias.begin(), alias.end(), '.', '_');
    items.emplace_back(concat({json_extract_text(backend, column, ref.segments), " AS ", quote_ident(backend, alias)}));
    RowCol col = RowCol::scalar(std::move(alias), split_path(f));
    col.json = true;
    columns.push_back(std::move(col));
    return;
  }
  items.emplace_back(column);
  RowCol col = RowCol::scalar(ref.column, {f});
  if (ref.kind == ColumnRef::Kind::Json) {
    col.json = true;
  } else {
    // Only a plain column gets the boolean flag; a JSON column's text already carries its own
    // type.
    col.bool_ = field_is_bool(schema, f);
  }
  columns.push_back(std::move(col));
}

SqlStmt translate_find(Backend backend, const CommandTarget& target, const JsonValue& filter,
                       const JsonValue* projection, std::vector<std::string>& warnings) {
  const Schema& schema = target.schema;
  const ColumnMapping column_of = schema_columns(schema);
  Ctx ctx(backend, "t", column_of, &warnings);
  Fragment where = Ctx::root(ctx, filter);
  check_projection_supported(schema, projection, column_of);

  std::vector<std::string> fields = projection_fields(schema, projection);
  // "_id" goes to the front when the projection neither excludes it nor already lists it.
  if (!excludes_id(projection) && std::find(fields.begin(), fields.end(), "_id") == fields.end()) {
    fields.insert(fields.begin(), "_id");
  }

  std::vector<Fragment> items;
  RowShape shape;
  for (const auto& f : fields) {
    // Computed columns are the host's to fill; relations come from joins,
    // which a find has none of: neither is a column of this table.
    if (schema.compute(f) != nullptr || schema.relation(f) != nullptr) continue;
    select_field(backend, schema, f, items, shape.columns);
  }
  // shape.present names the column that holds the presence list, so the fold can find it.
  if (schema.keeps_presence()) {
    items.emplace_back("t.__present AS __present");
    shape.present = "__present";
  }

  Fragment sql("SELECT ");
  sql += joined(std::move(items), ", ");
  sql += concat({" FROM ", target.table, " t"});
  if (!where.empty()) {
    sql += " WHERE ";
    sql += std::move(where);
  }
  SqlStmt stmt = statement(backend, std::move(sql));
  stmt.row_shape = std::move(shape);
  return stmt;
}

}  // namespace velmora
