#pragma once
// Pipeline assembly: a query tree and its parameters become the aggregation
// pipeline that reads the root model. Three exclusive paths: a pass-through
// pipeline given by the host, a grouped query, or the regular match, relation
// lookups, order, paging and relation-aggregate columns.

#include <string_view>

#include "pipeline/ast.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;
class Registry;

// Rewrites the tree: object fields selected with a sub-selection become
// dotted field paths (callers build the projection from the rewritten tree).
JsonArray build_pipeline(Ast& ast, const JsonValue& params, const Access& access);

// Appends the lookup of every selected root relation, each to-one lookup
// followed by its $unwind.
void root_lookup_stages(const Relations& relations, const Schema& schema, const JsonValue& params,
                        JsonArray& pipeline, const Access& access);

// For diagnosis: {"ast": the tree as parsed, "pipeline", "projection" (null
// when every field is returned), "tokens"}. It takes no read decision, but
// a caller may name only fields it may read.
JsonValue pipeline_diagnosis(std::string_view gql, const JsonValue& params, const Registry& registry,
                             const Context* ctx);

}  // namespace velmora
