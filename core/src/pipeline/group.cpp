#include "pipeline/group.hpp"

#include <string_view>

#include "error.hpp"

namespace velmora::group {
namespace {

constexpr std::string_view kGroupNotPlanned = "$group 分组查询暂不支持：查询规划器尚未实现分组聚合（拒绝静默忽略 $group）";

}  // namespace

JsonArray grouped_pipeline(const Schema& /*schema*/, const JsonValue& /*group*/, const Ast& /*ast*/,
                           const GroupArgs& /*args*/, const Access& /*access*/) {
  fail(kGroupNotPlanned);
}

}  // namespace velmora::group
