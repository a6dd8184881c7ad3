#include "command/count.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access/access.hpp"
#include "access/read.hpp"
#include "command/cmd.hpp"
#include "datasource.hpp"
#include "error.hpp"
#include "pipeline/group.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/util.hpp"
#include "schema/registry.hpp"
#include "schema/validate.hpp"
#include "sort_keys.hpp"

namespace velmora {
namespace {

constexpr std::string_view kWithCountRelationPredicate =
    "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，请改用 query 并在调用方自行统计";
constexpr std::string_view kCountRelationPredicate =
    "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query 并在调用方自行统计";
constexpr std::string_view kExistsRelationPredicate =
    "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query 并自行判断是否有结果";

// The member the count command of a grouped query gives the number of
// groups under (no document when there are none).
constexpr std::string_view kGroupCount = "total";

constexpr double kDefaultPageSize = 50;
constexpr double kMaxPageSize = 5000;
constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53
constexpr double kInt64Bound = 9223372036854775808.0;    // 2^63

JsonValue integer_value(int64_t n) { return n >= 0 ? JsonValue(static_cast<uint64_t>(n)) : JsonValue(n); }

// Page numbers as the host reads them.
JsonValue page_number(double value) {
  if (!std::isfinite(value)) return uint64_t{0};
  if (std::trunc(value) == value && std::fabs(value) <= kMaxExactInteger) {
    return integer_value(static_cast<int64_t>(value));
  }
  return value;
}

// Skip and limit as the database reads them: whole numbers as integers,
// saturated to the signed 64-bit range.
JsonValue paging_number(double value) {
  if (!std::isfinite(value)) return uint64_t{0};
  if (std::trunc(value) != value) return value;
  if (value >= kInt64Bound) return integer_value(std::numeric_limits<int64_t>::max());
  if (value < -kInt64Bound) return integer_value(std::numeric_limits<int64_t>::min());
  return integer_value(static_cast<int64_t>(value));
}

struct Paging {
  Page page;
  bool explicit_page = false;  // the parameters name "page" or "pageSize"
};

Paging resolve_paging(const Ast& query, const JsonValue& params) {
  Paging out;
  const JsonValue* page = member(params, "page");
  const JsonValue* size = member(params, "pageSize");
  if (page != nullptr || size != nullptr) {
    out.explicit_page = true;
    out.page.page = non_null(page) ? std::floor(std::max(to_number(page), 0.0)) : 0;
    out.page.page_size = non_null(size) ? to_number(size) : kDefaultPageSize;
  } else {
    const JsonValue* skip = resolve_arg(query.params, "skip", params);
    const JsonValue* limit = resolve_arg(query.params, "limit", params);
    out.page.page = skip != nullptr && limit != nullptr && is_truthy(*limit)
                        ? std::floor(to_number(skip) / to_number(limit))
                        : 0;
    out.page.page_size = limit != nullptr ? to_number(limit) : kDefaultPageSize;
  }
  out.page.page_size = std::min(out.page.page_size, kMaxPageSize);
  return out;
}

// The parameter an argument names; a query without the argument is pointed
// at the planner's own parameter.
std::string paging_param(Ast& query, std::string_view arg, std::string_view own) {
  if (std::optional<std::string> name = arg_param_name(query.params, arg)) return std::move(*name);
  query.params.insert_or_assign(std::string(arg), reference_to(own));
  return std::string(own);
}

}  // namespace

JsonValue Page::to_value() const {
  JsonValue out = JsonValue::object();
  out["page"] = page_number(page);
  out["pageSize"] = page_number(page_size);
  return out;
}

Page resolve_page(const Ast& query, const JsonValue& params) { return resolve_paging(query, params).page; }

JsonValue CountQueryPlan::to_value() && {
  JsonValue out = std::move(plan).to_value();
  out["countCommand"] = std::move(count_command);
  JsonValue paging = page.to_value();
  out["page"] = std::move(paging["page"]);
  out["pageSize"] = std::move(paging["pageSize"]);
  return out;
}

CountQueryPlan plan_query_with_count(std::string_view gql, JsonValue params, const Registry& registry,
                                     const Context* ctx) {
  Ast query = parse_gql(gql);
  const Schema& schema = registry.get(query.model);
  if (!params.is_object()) params = JsonValue::object();
  const Access access(registry, ctx);
  const ReadAccess& view = access.read(schema);

  const Paging paging = resolve_paging(query, params);
  if (paging.explicit_page) {
    // The page wins over the query's own skip and limit.
    const std::string skip = paging_param(query, "skip", kPageSkipParam);
    const std::string limit = paging_param(query, "limit", kPageLimitParam);
    params[skip] = paging_number(paging.page.page * paging.page.page_size);
    params[limit] = paging_number(paging.page.page_size);
  }
  // The caller is judged on what it wrote, before the count filter takes the
  // planner's own conditions.
  admit_query(access, schema, query, params);

  std::optional<JsonValue> filter;
  if (const std::optional<std::string> name = arg_param_name(query.params, "condition")) {
    const JsonValue* condition = member(params, *name);
    if (condition != nullptr && is_truthy(*condition)) filter = *condition;
  }
  filter = view.narrow(std::move(filter));
  JsonValue count_filter = filter ? std::move(*filter) : JsonValue::object();
  if (has_relation_predicate(schema, count_filter)) fail(kWithCountRelationPredicate);

  const bool grouped = resolve_arg(query.params, "group", params) != nullptr;
  QueryPlan plan = plan_admitted_query(query, params, access);
  if (grouped) {
    // The items are groups: the total counts the groups, not the documents.
    const JsonValue& stages = plan.commands.front().at("pipeline");
    JsonValue count = cmd_aggregate(schema, group::count_stages(stages.get_ref<const JsonArray&>(), kGroupCount));
    return CountQueryPlan{std::move(plan), std::move(count), paging.page};
  }
  return CountQueryPlan{std::move(plan), cmd_count_documents(schema, std::move(count_filter)), paging.page};
}

namespace {

// What a count or an existence probe applies for a caller: the read right,
// the readable-field check of its condition, the owner and row conditions
// ({} when nothing results).
JsonValue narrowed_for(const ReadAccess& view, const JsonValue& condition) {
  view.ensure_readable();
  view.require_readable(Named::Condition, condition);
  std::optional<JsonValue> narrowed = view.narrow(condition);
  return narrowed ? std::move(*narrowed) : JsonValue::object();
}

}  // namespace

JsonValue plan_count(std::string_view model, const JsonValue* filter, const Registry& registry, const Context* ctx) {
  filter = non_null(filter);
  if (filter != nullptr) validate_condition(*filter);
  const Schema& schema = registry.get(model);
  if (filter != nullptr) {
    validate_condition_shape(schema, *filter, registry.text2query());
    if (has_relation_predicate(schema, *filter)) fail(kCountRelationPredicate);
  }
  // A count tells how many documents exist: it needs the same read right as
  // fetching them.
  const Access access(registry, ctx);
  JsonValue condition = narrowed_for(access.read(schema), filter != nullptr ? *filter : JsonValue::object());
  return cmd_count_documents(schema, std::move(condition));
}

JsonValue plan_exists(std::string_view model, JsonValue condition, const Registry& registry, const Context* ctx) {
  if (condition.is_null()) condition = JsonValue::object();
  validate_condition(condition);
  const Schema& schema = registry.get(model);
  validate_condition_shape(schema, condition, registry.text2query());
  if (has_relation_predicate(schema, condition)) fail(kExistsRelationPredicate);
  // Whether a document exists is as much as fetching it: with a context the
  // caller's rules apply as they do to a count.
  if (ctx != nullptr) {
    const Access access(registry, ctx);
    condition = narrowed_for(access.read(schema), condition);
  }
  return cmd_find_one(schema, std::move(condition), JsonValue{{"_id", kProjected}});
}

bool sorts_by_relation(const JsonValue* sort) {
  const JsonValue* keys = sort != nullptr ? member(*sort, "$sort") : nullptr;
  if (keys == nullptr) return false;
  const std::vector<std::string_view> names = sort_key_names(*keys);
  return std::any_of(names.begin(), names.end(), [](std::string_view key) { return key.find('.') != key.npos; });
}

void restore_sort_order(JsonArray& items, const JsonArray& ids, const JsonValue* sort) {
  if (non_null(sort) == nullptr || ids.size() < 2) return;
  std::unordered_map<std::string, size_t> position;
  position.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) position.try_emplace(id_key(ids[i]), i);

  const JsonValue no_id;
  std::vector<size_t> rank(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const JsonValue* id = member(items[i], "_id");
    auto it = position.find(id_key(id != nullptr ? *id : no_id));
    rank[i] = it != position.end() ? it->second : ids.size();
  }
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank[a] < rank[b]; });

  JsonArray sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace velmora
