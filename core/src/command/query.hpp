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

class Access;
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

// Plans a parsed query for the caller the access view speaks for; the tree
// and the parameters are working copies that planning rewrites.
QueryPlan plan_query_ast_mut(Ast& query, JsonValue& params, const Access& access);

// The caller may read the model, and every field the query's own arguments
// name (see access/read.hpp). Planners run it before they merge any
// condition of their own.
void admit_query(const Access& access, const Schema& schema, const Ast& query, const JsonValue& params);
// plan_query_ast_mut for a query already admitted.
QueryPlan plan_admitted_query(Ast& query, JsonValue& params, const Access& access);

// What planning does to a parsed query before its commands are built: the
// context rules, the admission above, the owner and row conditions merged
// into the query's condition, and, with `inject`, the dependencies of the
// model's asynchronous columns injected into the tree (they are computed for
// the documents of a root query only).
struct PreparedQuery {
  bool pipe = false;  // the query hands its own pipeline through
  Ast post;           // the tree the host's post-processing reads (empty without injection)
  InjectInfo inject;  // what dependency injection added
};
PreparedQuery prepare_query_ast(Ast& query, JsonValue& params, const Access& access, bool inject = true);
// prepare_query_ast for a query already admitted.
PreparedQuery prepare_admitted_query(Ast& query, JsonValue& params, const Access& access, bool inject);

// Builds the commands from a prepared tree: `post` is the tree the host's
// post-processing reads, `inject` what dependency injection added.
// `join_keys` are stored fields fetched whatever the caller may read: keys
// the host joins other results on, which post-processing prunes afterwards.
QueryPlan build_plan(Ast& query, const Ast& post, const InjectInfo& inject, const JsonValue& params,
                     const Access& access, std::span<const std::string> join_keys = {});

// Whether the query hands its own pipeline through: its "pipeline" argument
// names a parameter holding an array (any other value is no pipeline, as the
// pipeline builder reads it).
bool has_pipeline(const Ast& query, const JsonValue& params);

// With a context: every selected relation, at any depth, must be readable,
// and so must its target model.
void check_readable_relations(const Relations& relations, const Schema& schema, const Access& access);

}  // namespace velmora
