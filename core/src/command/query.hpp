#pragma once
// Query planning: one GQL query and its parameters become the commands the
// host runs (a find, one aggregate, or a two-phase aggregate that pages the
// root documents before following relations), with what the host needs
// afterwards to post-process and re-order the documents.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "computes/inject.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// Parameters the planner writes itself; queries refer to them with "@".
inline constexpr std::string_view kOwnerParam = "__core_owner__";
inline constexpr std::string_view kOneLimitParam = "__core_one_limit__";

// The argument text that points a query at one of those parameters.
std::string reference_to(std::string_view param);

// What phase 2 of a two-phase plan holds in place of the ids phase 1 returned.
inline constexpr std::string_view kPhase1Ids = "{{phase1.ids}}";

enum class PlanMode { Find, TwoPhase, Aggregate };

struct QueryPlan {
  std::string collection;
  JsonArray commands;
  PlanMode mode = PlanMode::Aggregate;
  std::optional<JsonValue> postprocess;
  std::optional<JsonValue> sort;

  // {"collection", "commands", "mode", "postprocess", "sort"}; the plan is
  // moved out.
  JsonValue to_value() &&;
};

QueryPlan plan_query(std::string_view gql, JsonValue params, const Registry& registry, const Context* ctx);
// As plan_query, limited to one document unless the query gives its own
// limit or a pass-through pipeline.
QueryPlan plan_query_one(std::string_view gql, JsonValue params, const Registry& registry, const Context* ctx);

// Plans a parsed query; the tree and the parameters are working copies that
// planning rewrites.
QueryPlan plan_query_ast_mut(Ast& query, JsonValue& params, const Registry& registry, const Context* ctx);

// What planning does to a parsed query before its commands are built: the
// context rules, the model's read checks, the owner and row conditions merged
// into the query's condition, and, with `inject`, the dependencies of the
// model's asynchronous columns injected into the tree (they are computed for
// the documents of a root query only).
struct PreparedQuery {
  bool pipe = false;  // the query hands its own pipeline through
  Ast post;           // the tree the host's post-processing reads (empty without injection)
  InjectInfo inject;  // what dependency injection added
};
PreparedQuery prepare_query_ast(Ast& query, JsonValue& params, const Registry& registry, const Context* ctx,
                                bool inject = true);

// Builds the commands from a prepared tree: `post` is the tree the host's
// post-processing reads, `inject` what dependency injection added.
// `join_keys` are stored fields fetched whatever the caller may read: keys
// the host joins other results on, which post-processing prunes afterwards.
QueryPlan build_plan(Ast& query, const Ast& post, const InjectInfo& inject, const JsonValue& params,
                     const Registry& registry, const Context* ctx, std::span<const std::string> join_keys = {});

// Whether the query hands its own pipeline through: its "pipeline" argument
// names a parameter holding an array (any other value is no pipeline, as the
// pipeline builder reads it).
bool has_pipeline(const Ast& query, const JsonValue& params);

// With a context: every selected relation, at any depth, must be readable,
// and so must its target model.
void check_readable_relations(const Relations& relations, const Schema& schema, const Registry& registry,
                              const Context* ctx);

// The condition narrowed to what the caller may read: the owner condition,
// then the RBAC row condition for "read". Absent when nothing results.
std::optional<JsonValue> merge_read_access(const Registry& registry, const Schema& schema, const Context* ctx,
                                           std::optional<JsonValue> condition);

}  // namespace velmora
