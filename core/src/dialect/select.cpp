#include "dialect/select.hpp"

#include <algorithm>
#include <cmath>

#include "dialect/select/aggregate.hpp"
#include "dialect/select/find.hpp"
#include "error.hpp"
#include "schema/registry.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUnknownKind = "translate: 未知命令 kind = {}";
constexpr std::string_view kPipelineNotArray = "aggregate 命令的 pipeline 必须是阶段数组：拒绝当作无阶段读取全表";
constexpr std::string_view kPagingCount = "{} 的取值 {} 不是非负整数：SQL 后端拒绝静默忽略或改写分页";
constexpr std::string_view kProjectionUnmapped =
    "SQL 后端不支持投影字段 \"{}\"（未声明字段；D2：绝不静默返回残缺结果）";

SqlStmt translate_count(Backend backend, const CommandTarget& target, const JsonValue& filter,
                        std::vector<std::string>& warnings) {
  size_t counter = 0;
  Ctx ctx(backend, "t", schema_columns(target.schema), counter, &warnings);
  WhereClause where = Ctx::root(ctx, filter);
  SqlStmt stmt;
  stmt.text = concat({"SELECT COUNT(*) FROM ", target.table, " t"});
  if (!where.empty()) stmt.text += concat({" WHERE ", where.sql});
  stmt.params = std::move(where.params);
  return stmt;
}

}  // namespace

ColumnMapping schema_columns(const Schema& schema) {
  return [&schema](std::string_view name) -> std::optional<ColumnRef> { return field_column_ref(schema, name); };
}

CommandTarget locate_target(Backend backend, const JsonValue& cmd, const Registry& registry) {
  const std::string* collection = text_member(cmd, "collection");
  const std::string* source = text_member(cmd, "source");
  const std::string* ns = text_member(cmd, "namespace");
  const std::optional<std::string> wanted_ns = ns ? std::optional<std::string>(*ns) : std::nullopt;
  const Schema& schema = registry.get_for_command(source ? std::string_view(*source) : "default", wanted_ns,
                                                  collection ? std::string_view(*collection) : "");
  const std::optional<std::string>& table_ns = ns ? wanted_ns : schema.namespace_;
  return CommandTarget{schema, qualified_table(backend, table_ns, schema.collection)};
}

std::vector<SqlStmt> translate_select(Backend backend, const JsonValue& cmd, const Registry& registry,
                                      std::vector<std::string>& warnings, JsonArray& unsupported) {
  const std::string* kind = text_member(cmd, "kind");
  const std::string_view k = kind ? std::string_view(*kind) : "";
  if (k != "find" && k != "findOne" && k != "countDocuments" && k != "aggregate") fail(kUnknownKind, {k});
  const CommandTarget target = locate_target(backend, cmd, registry);
  if (k == "aggregate") {
    // Reading a pipeline that is not one as "no stages" would return every row.
    const JsonValue* pipeline = member(cmd, "pipeline");
    if (pipeline == nullptr || !pipeline->is_array()) fail(kPipelineNotArray);
    return translate_aggregate(backend, target, registry, *pipeline, warnings, unsupported);
  }
  // A missing filter reads as no condition (null and {} translate alike).
  const JsonValue none = nullptr;
  const JsonValue* given = member(cmd, "filter");
  const JsonValue& filter = given != nullptr ? *given : none;
  std::vector<SqlStmt> stmts;
  if (k == "countDocuments") {
    stmts.push_back(translate_count(backend, target, filter, warnings));
  } else {
    // findOne is the same statement: the host takes the first document.
    stmts.push_back(translate_find(backend, target, filter, member(cmd, "projection"), warnings));
  }
  return stmts;
}

std::pair<std::string, JsonArray> limit_offset_sql(Backend backend, std::optional<int64_t> limit, int64_t skip,
                                                   size_t& counter) {
  const Dialect& d = dialect(backend);
  std::string text;
  JsonArray params;
  auto bind = [&](int64_t value) {
    params.push_back(value);
    return placeholder(backend, ++counter);
  };
  if (limit) {
    text = concat({" LIMIT ", bind(*limit)});
  } else if (skip > 0 && !d.no_limit.empty()) {
    text = concat({" LIMIT ", d.no_limit});
  }
  if (skip > 0) text += concat({" OFFSET ", bind(skip)});
  return {std::move(text), std::move(params)};
}

bool projection_includes(const JsonValue& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  return false;
}

void Paging::add_skip(int64_t n) {
  skip = skip > INT64_MAX - n ? INT64_MAX : skip + n;
  if (limit) *limit = *limit > n ? *limit - n : 0;
}

void Paging::add_limit(int64_t n) { limit = limit ? std::min(*limit, n) : n; }

int64_t paging_count(std::string_view op, const JsonValue& value) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
  }
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d >= 0 && d == std::trunc(d)) return d >= 9223372036854775807.0 ? INT64_MAX : static_cast<int64_t>(d);
  }
  fail(kPagingCount, {op, json_text(value)});
}

std::vector<std::string> projection_fields(const Schema& schema, const JsonValue* projection) {
  std::vector<std::string> out;
  if (projection != nullptr && projection->is_object()) {
    for (const auto& [key, value] : projection->get_ref<const JsonObject&>()) {
      if (projection_includes(value)) out.push_back(key);
    }
  }
  if (out.empty()) {
    out.reserve(schema.fields.size());
    for (const auto& [name, field] : schema.fields) out.push_back(name);
  }
  return out;
}

void check_projection_supported(const Schema& schema, const JsonValue* projection, const ColumnMapping& column_of) {
  if (projection == nullptr || !projection->is_object()) return;
  for (const auto& [key, value] : projection->get_ref<const JsonObject&>()) {
    if (!projection_includes(value) || key == "_id" || schema.relation(key) || schema.compute(key)) continue;
    if (!column_of(key)) fail(kProjectionUnmapped, {key});
  }
}

std::optional<std::string> count_field_pattern(const JsonValue& expression) {
  const JsonValue* cond = member(expression, "$cond");
  if (cond == nullptr || !cond->is_array() || cond->size() != 3) return std::nullopt;
  const JsonValue* eq = member((*cond)[0], "$eq");
  if (eq == nullptr || !eq->is_array() || eq->size() < 2 || !(*eq)[1].is_null()) return std::nullopt;
  const JsonValue* if_null = member((*eq)[0], "$ifNull");
  if (if_null == nullptr || !if_null->is_array() || if_null->empty()) return std::nullopt;
  const JsonValue& field = (*if_null)[0];
  if (!field.is_string() || !field.get_ref<const std::string&>().starts_with('$')) return std::nullopt;
  const auto is_int = [](const JsonValue& v, int64_t n) {
    return (v.is_number_unsigned() || v.is_number_integer()) && v.get<int64_t>() == n;
  };
  if (!is_int((*cond)[1], 0) || !is_int((*cond)[2], 1)) return std::nullopt;
  return field.get_ref<const std::string&>().substr(1);
}

}  // namespace velmora
