/*
 * Reads what the federated merge needs from a plan's JSON. The constructor records the per-source
 * row cap (100000 when "maxRowsPerSource" is absent or not an unsigned number), each source's
 * optional "rowLimit" and a map from unit key to position. check_result_count and check_rows test
 * the fetched results against these before any join. edges() parses the join edges from the plan
 * on each call. The class holds the plan by reference, so the plan must outlive it.
 */
#include "federation/merge.hpp"

#include "error.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNoSources = "联邦计划缺少 sources";
constexpr std::string_view kCountMismatch = "联邦结果数与取数单元数不一致: results = {}, sources = {}";
constexpr std::string_view kResultNotArray = "第 {} 个取数单元的结果必须是数组";
constexpr std::string_view kOverCap = "第 {} 个取数单元返回 {} 行，超过联邦内存 join 上限 {}（拒绝静默全表拉取）";
constexpr std::string_view kLimitReached =
    "第 {} 个取数单元返回 {} 行，达到其取数上限 {}，结果可能已被截断（拒绝静默返回不完整的 join）";
constexpr std::string_view kBadEdge = "非法 join 边：缺少 rel / cardinality";
constexpr std::string_view kUnknownUnit = "join 边引用了不存在的取数单元 key: {}";

constexpr uint64_t kDefaultCap = 100000;

// Anything but an unsigned number yields nullopt, so the caller's default or "no limit" applies.
std::optional<uint64_t> count_member(const JsonValue& value, std::string_view key) {
  const JsonValue* number = member(value, key);
  if (number == nullptr || !number->is_number_unsigned()) return std::nullopt;
  return number->get<uint64_t>();
}

// A missing or non-string member reads as empty; edges() treats an empty rel or cardinality as
// absent.
std::string text_or_empty(const JsonValue& value, std::string_view key) {
  const std::string* text = text_member(value, key);
  return text != nullptr ? *text : std::string();
}

}  // namespace

MergePlan::MergePlan(const JsonValue& plan) : plan_(plan) {
  const JsonValue* sources = member(plan, "sources");
  if (sources == nullptr || !sources->is_array()) fail(kNoSources);
  cap_ = count_member(plan, "maxRowsPerSource").value_or(kDefaultCap);
  row_limits_.reserve(sources->size());
  for (size_t i = 0; i < sources->size(); ++i) {
    const JsonValue& source = (*sources)[i];
    row_limits_.push_back(count_member(source, "rowLimit"));
    // A later unit with the same key wins.
    if (const std::string* key = text_member(source, "key")) unit_of_key_.insert_or_assign(*key, i);
  }
}

void MergePlan::check_result_count(size_t results) const {
  if (results != units()) fail(kCountMismatch, {std::to_string(results), std::to_string(units())});
}

void MergePlan::check_rows(size_t unit, std::optional<size_t> rows) const {
  const std::string index = std::to_string(unit);
  if (!rows) fail(kResultNotArray, {index});
  // With the default cap, a unit of 100001 rows fails here, while 100000 rows pass this check.
  if (*rows > cap_) fail(kOverCap, {index, std::to_string(*rows), std::to_string(cap_)});
  // A unit fetched up to its limit may have had more rows: joining what came
  // would leave parents without some of theirs, unnoticed.
  const std::optional<uint64_t> limit = row_limits_[unit];
  // The rows > 0 test lets an empty result pass even with a rowLimit of 0. For example, with
  // rowLimit 50, a result of 50 rows fails and 49 rows pass.
  if (limit && *rows > 0 && *rows >= *limit) {
    fail(kLimitReached, {index, std::to_string(*rows), std::to_string(*limit)});
  }
}

std::vector<MergeEdge> MergePlan::edges() const {
  std::vector<MergeEdge> out;
  const JsonValue* join = member(plan_, "join");
  const JsonValue* edges = join != nullptr ? member(*join, "edges") : nullptr;
  // A plan without join.edges yields no edges, so the merge returns the root rows alone.
  if (edges == nullptr || !edges->is_array()) return out;
  out.reserve(edges->size());
  for (const JsonValue& edge : *edges) {
    MergeEdge parsed;
    parsed.rel = text_or_empty(edge, "rel");
    const std::string cardinality = text_or_empty(edge, "cardinality");
    if (parsed.rel.empty() || cardinality.empty()) fail(kBadEdge);
    const std::string key = text_or_empty(edge, "key");
    // The edge's "key" is looked up among the source keys, where the last source with that key
    // won.
    auto unit = unit_of_key_.find(key);
    if (unit == unit_of_key_.end()) fail(kUnknownUnit, {key});
    parsed.unit = unit->second;
    // Any cardinality other than "one" is treated as many.
    parsed.one = cardinality == "one";
    const JsonValue* array = member(edge, "localArray");
    parsed.local_array = array != nullptr && array->is_boolean() && array->get<bool>();
    parsed.local = text_or_empty(edge, "local");
    parsed.foreign = text_or_empty(edge, "foreign");
    if (const JsonValue* path = member(edge, "path"); path != nullptr && path->is_array()) {
      for (const JsonValue& name : *path) {
        // A non-string path entry becomes an empty name, so the path keeps its length.
        parsed.path.push_back(name.is_string() ? name.get<std::string>() : std::string());
      }
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

}  // namespace velmora
