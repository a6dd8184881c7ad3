#pragma once
// The field projection of the root model: the selected stored fields plus
// what the system needs afterwards (the id, the inputs of computed columns,
// the relation arrays, the relation-aggregate columns), pruned to what the
// caller may read. Built from the tree after build_pipeline has flattened
// object selections into dotted paths.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pipeline/ast.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;
class ReadAccess;

using NameSetOf = std::set<std::string, std::less<>>;

// The value of every projection member (a non-negative integer is unsigned
// in planner values).
inline constexpr uint64_t kProjected = 1;

// Adds "createdBy" when a projected member is shown only on the caller's
// own documents: post-processing judges each document by its owner.
void project_owner(JsonObject& projection, const ReadAccess& view);

// None means every field is returned.
std::optional<JsonValue> build_projection(const Ast& ast, const Schema& schema, const Access& access);

// The stored fields selected by name, for pass-through and grouped queries.
std::optional<JsonValue> build_pipeline_projection(const Ast& ast, const Schema& schema);

// Adds the dependencies of every function column to the projection, except
// a whole field whose sub-paths are selected (`dotted_roots`).
void append_compute_deps(JsonObject& projection, const Schema& schema, const NameSetOf& dotted_roots);

// A whole field wins over its own sub-paths, whichever was selected first:
// removes "<root>.<...>" for every root of `dotted_roots` that is projected
// whole.
void drop_covered_paths(JsonObject& projection, const NameSetOf& dotted_roots);

// The name a dependency text projects: a relation dependency such as
// "items { price }" projects "items"; other texts project themselves.
// None for a text that names nothing.
std::optional<std::string_view> dependency_projection_name(std::string_view dep);

}  // namespace velmora
