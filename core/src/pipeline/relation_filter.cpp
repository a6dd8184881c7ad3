#include "pipeline/relation_filter.hpp"

#include <string_view>

#include "error.hpp"
#include "schema/validate.hpp"

namespace velmora::relation_filter {
namespace {

constexpr std::string_view kGroupNeedsArray = "{} 需要数组";
constexpr std::string_view kNotNeedsObject = "$not 需要对象（仅支持包裹单个关系聚合谓词）";
constexpr std::string_view kNotOneMember = "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）";
constexpr std::string_view kNotNeedsRelation = "$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 \"{}\"";
constexpr std::string_view kSecondLevelPath = "二级关系路径 \"{}\" 首批不支持（关系聚合谓词仅支持一级关系）";
constexpr std::string_view kPredicateNotPlanned =
    "关系聚合谓词 \"{}\" 暂不支持：查询规划器尚未实现关系过滤（拒绝静默忽略该条件）";

bool is_logical_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// Walks the condition the way the rewrite does: logical groups and "$not"
// are entered, other members are kept as they are. A member that only the
// relation-filter lookups could honour is refused here.
void check_value(const Schema& schema, const JsonValue& value) {
  if (value.is_array()) {
    for (const auto& item : value) check_value(schema, item);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.get_ref<const JsonObject&>()) {
    if (is_logical_group(key)) {
      if (!member.is_array()) fail(kGroupNeedsArray, {key});
      for (const auto& item : member) check_value(schema, item);
    } else if (key == "$not") {
      if (!member.is_object()) fail(kNotNeedsObject);
      if (member.size() != 1) fail(kNotOneMember);
      const std::string& inner = member.get_ref<const JsonObject&>().begin()->first;
      if (schema.relation(inner) == nullptr) fail(kNotNeedsRelation, {inner});
      fail(kPredicateNotPlanned, {inner});
    } else if (schema.relation(key) != nullptr) {
      fail(kPredicateNotPlanned, {key});
    } else if (key.find('.') != std::string::npos && schema.relation(root_of(key)) != nullptr) {
      fail(kSecondLevelPath, {key});
    }
  }
}

}  // namespace

std::optional<RelationFilterPlan> plan(const Schema& schema, const Access& /*access*/, const JsonValue& condition) {
  validate_condition(condition);
  check_value(schema, condition);
  return std::nullopt;
}

}  // namespace velmora::relation_filter
