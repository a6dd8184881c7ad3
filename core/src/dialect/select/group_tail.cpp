/*
 * Walks the stages that follow a "$group" in order and folds each into one GroupTail. "$match"
 * conditions collect as HAVING, "$sort" keys merge with earlier ones, and "$skip"/"$limit" build
 * up the paging. "$project", a closing "$count" and the "$facet"/"$replaceRoot" fallback pair are
 * also recorded. Any stage the grouped statement cannot reproduce fails with a message naming that
 * stage. Order is checked as it goes: nothing may follow a count, a filter or sort may not follow
 * paging, and a filter, sort or second projection may not follow a projection.
 */
#include "dialect/select/group_tail.hpp"

#include <algorithm>

#include "dialect/select/stage_scan.hpp"
#include "error.hpp"
#include "sort_keys.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kAfterGroup = "SQL 后端无法翻译位于 $group 之后的 {} 阶段：拒绝静默忽略后返回与管道不同的分组";
constexpr std::string_view kAfterProject = "SQL 后端无法翻译位于 $group 之后 $project 之后的 {} 阶段（字段已改名）";
constexpr std::string_view kAfterCount = "SQL 后端无法翻译位于 $count 之后的 {} 阶段";
constexpr std::string_view kOneRow =
    "SQL 后端无法翻译 $group 之后的 {} 阶段：只支持紧跟 $group 的单组兜底（$facet {\"__rows\": []} 与随后的 "
    "$replaceRoot）";
constexpr std::string_view kCountName = "$count 阶段需要非空、不以 $ 开头且不含点号的字段名，收到 {}";

constexpr std::string_view kRows = "__rows";

// Matches only an exact integer, whether it is stored signed or unsigned; a float such as 0.0 is
// not a number_integer and fails. A negative `n` never equals an unsigned value.
bool is_integer(const JsonValue& value, int64_t n) {
  if (value.is_number_unsigned()) return n >= 0 && value.get<uint64_t>() == static_cast<uint64_t>(n);
  return value.is_number_integer() && value.get<int64_t>() == n;
}

// Either form of a sort (see sort_keys), with 1 or -1 as its directions.
void add_sort(GroupTail& tail, const JsonValue& value) {
  std::vector<std::pair<std::string, bool>> keys;
  for (const auto& [key, descending] : sort_keys(value)) keys.emplace_back(key, descending);
  // A later $sort orders the groups anew: the earlier keys only break its ties.
  for (auto& old : tail.sort) {
    // Example: an earlier {a: 1, b: -1} followed by {b: 1} gives keys [(b, asc)], then adds old a
    // but not old b, so the result is b ascending, then a ascending.
    if (std::none_of(keys.begin(), keys.end(), [&](const auto& k) { return k.first == old.first; })) {
      keys.push_back(std::move(old));
    }
  }
  tail.sort = std::move(keys);
}

// {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, <fallback>]}}}
const JsonValue* fallback_of(const JsonValue& replace_root) {
  const JsonValue* if_null = member(replace_root, "newRoot");
  const JsonValue* pair = if_null != nullptr ? member(*if_null, "$ifNull") : nullptr;
  // newRoot must be an object whose only member is "$ifNull", with exactly two arguments.
  if (if_null == nullptr || if_null->size() != 1 || pair == nullptr || !pair->is_array() || pair->size() != 2) {
    return nullptr;
  }
  // The first argument must be exactly {"$arrayElemAt": ["$__rows", 0]}, with an integer index.
  // The second must be an object, and that object is returned as the document the group gives
  // without input. Any other shape returns null, which is_empty_group rejects.
  const JsonValue* first = member((*pair)[0], "$arrayElemAt");
  const bool takes_first = first != nullptr && first->is_array() && first->size() == 2 && (*first)[0].is_string() &&
                           (*first)[0].get_ref<const std::string&>() == concat({"$", kRows}) &&
                           is_integer((*first)[1], 0);
  return takes_first && (*pair)[1].is_object() ? &(*pair)[1] : nullptr;
}

// What a group over everything gives without input: "_id" null, counts 0
// and every other accumulator null, as the SELECT gives it.
bool is_empty_group(const JsonValue* fallback, const group_agg::GroupSpec& spec) {
  // Only a group without keys qualifies, and the fallback must hold "_id" plus one member per
  // accumulator: three members for two accumulators.
  if (fallback == nullptr || !spec.keys.empty() || fallback->size() != spec.aggs.size() + 1) return false;
  const JsonValue* id = member(*fallback, "_id");
  if (id == nullptr || !id->is_null()) return false;
  return std::all_of(spec.aggs.begin(), spec.aggs.end(), [&](const group_agg::GroupAggCol& agg) {
    const JsonValue* value = member(*fallback, agg.output);
    const bool counts = agg.kind == group_agg::AggKind::CountRows || agg.kind == group_agg::AggKind::CountField;
    // Example: for a CountRows "n" and a Sum "total", only {"_id": null, "n": 0, "total": null}
    // passes.
    return value != nullptr && (counts ? is_integer(*value, 0) : value->is_null());
  });
}

bool is_rows_facet(const JsonValue& facet) {
  const JsonValue* rows = member(facet, kRows);
  // Accepts exactly {"__rows": []}. A facet with more outputs or a non-empty sub-pipeline is
  // rejected.
  return facet.is_object() && facet.size() == 1 && rows != nullptr && rows->is_array() && rows->empty();
}

std::string count_name(const JsonValue& value) {
  const std::string* name = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
  // A non-string, empty, "$"-prefixed or dotted name fails, and the message quotes the value as
  // JSON text.
  if (name == nullptr || name->empty() || name->starts_with('$') || name->find('.') != std::string::npos) {
    fail(kCountName, {json_text(value)});
  }
  return *name;
}

}  // namespace

GroupTail scan_group_tail(const JsonValue& pipeline, size_t group_at, const group_agg::GroupSpec& spec) {
  GroupTail tail;
  bool paged = false;
  for (size_t i = group_at + 1; i < pipeline.size(); ++i) {
    const JsonValue& stage = pipeline[i];
    // Each stage must be an object with exactly one member. When it has any member, the first one
    // names it in the error; otherwise the error shows "?".
    if (!stage.is_object() || stage.size() != 1) {
      const bool named = stage.is_object() && !stage.empty();
      fail(kAfterGroup, {named ? std::string_view(stage.get_ref<const JsonObject&>().begin()->first) : "?"});
    }
    const auto& [kind, value] = *stage.get_ref<const JsonObject&>().begin();
    // Checked before anything else, so a second "$count" also fails here.
    if (tail.count) fail(kAfterCount, {kind});
    if ((kind == "$match" || kind == "$sort") && paged) fail(kAfterPaging, {kind});
    if ((kind == "$match" || kind == "$sort" || kind == "$project") && tail.projection != nullptr) {
      fail(kAfterProject, {kind});
    }
    if (kind == "$match") {
      tail.having.push_back(&value);
    } else if (kind == "$sort") {
      add_sort(tail, value);
    } else if (kind == "$skip") {
      tail.paging.add_skip(paging_count(kind, value));
      paged = true;
    } else if (kind == "$limit") {
      tail.paging.add_limit(paging_count(kind, value));
      paged = true;
    } else if (kind == "$project") {
      tail.projection = &value;
    } else if (kind == "$facet" || kind == "$replaceRoot") {
      // The pair is accepted only when "$facet" directly follows the group, is {"__rows": []}, and
      // the next stage is a lone "$replaceRoot" whose fallback matches the empty group. A lone
      // "$replaceRoot", or a facet anywhere else, fails.
      const JsonValue* replace = i + 1 < pipeline.size() ? member(pipeline[i + 1], "$replaceRoot") : nullptr;
      const bool pair = kind == "$facet" && i == group_at + 1 && is_rows_facet(value) && replace != nullptr &&
                        pipeline[i + 1].size() == 1;
      if (!pair || !is_empty_group(fallback_of(*replace), spec)) fail(kOneRow, {kind});
      tail.one_row = true;
      // Skips the "$replaceRoot", which has already been checked together with the facet.
      ++i;
    } else if (kind == "$count") {
      tail.count = count_name(value);
    } else {
      fail(kAfterGroup, {kind});
    }
  }
  return tail;
}

}  // namespace velmora
