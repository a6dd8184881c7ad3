/*
 * Checks that each argument name in a parsed query is one the planner reads at its place. The root
 * is checked against its full list, or against the shorter grouped list when its group argument
 * resolves. Each relation, at any depth, is checked against the relation list. An unknown name
 * raises the parse error, which names the argument and the names available at that place.
 */
#include "pipeline/arguments.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "error.hpp"
#include "pipeline/util.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUnknownArgument =
    "ERR_GQL_PARSE:未知参数 \"{}\"（{} \"{}\" 可用的参数：{}）";

constexpr std::array<std::string_view, 7> kRootArgs = {"condition", "sort",  "skip",    "limit",
                                                       "group",     "having", "pipeline"};
// A pass-through pipeline cannot be grouped by the planner.
constexpr std::array<std::string_view, 6> kGroupedArgs = {"condition", "group", "having", "sort", "skip", "limit"};
constexpr std::array<std::string_view, 4> kRelationArgs = {"condition", "sort", "skip", "limit"};

// place: "查询", "分组查询" or "关系" (query, grouped query, relation), followed by its name.
void check_names(const Params& args, std::span<const std::string_view> known, std::string_view place,
                 std::string_view name) {
  for (const auto& [arg, reference] : args) {
    if (std::find(known.begin(), known.end(), arg) != known.end()) continue;
    // The list is built only once a name is unknown, joined with ", " in the array's order, e.g.
    // "condition, sort, skip, limit" for a relation.
    std::string list;
    for (std::string_view each : known) {
      if (!list.empty()) list += ", ";
      list += each;
    }
    fail(kUnknownArgument, {arg, place, name, list});
  }
}

// Recurses once per nesting level; since kRelationArgs lacks them, a relation's own group, having
// or pipeline argument is refused.
void check_relations(const Relations& relations) {
  for (const auto& [name, rel] : relations) {
    check_names(rel.params, kRelationArgs, "关系", name);
    check_relations(rel.relations);
  }
}

}  // namespace

void check_argument_names(const Ast& query, const JsonValue& params) {
  // An absent group argument, or one that resolves to nothing, keeps the root list, which is the
  // only one that accepts "pipeline".
  if (resolve_arg(query.params, "group", params) != nullptr) {
    check_names(query.params, kGroupedArgs, "分组查询", query.model);
  } else {
    check_names(query.params, kRootArgs, "查询", query.model);
  }
  check_relations(query.relations);
}

}  // namespace velmora
