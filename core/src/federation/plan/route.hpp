#pragma once
// The routing walk of federation planning: finds every selected relation
// that leaves its parent's data source, moves it out of the query tree into
// a fetch unit of its own and records the in-memory join that puts its rows
// back, with the caveats of doing so.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasource.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// Where a schema lives: its data-source name ("default" when it names none)
// and its namespace.
struct Loc {
  std::string source;
  std::optional<std::string> ns;

  bool operator==(const Loc&) const = default;
};
Loc loc_of(const Schema& schema);

// One fetch unit besides the root: the query of a relation's target.
struct UnitSpec {
  std::string key;  // "1", "2", ... in creation order; the root is "0"
  std::string source;
  std::string model;
  Ast ast;
  std::optional<std::string> ns;
  size_t depth = 0;  // relation names from the root to the unit's parent
};

// One in-memory join: the rows of unit `key` go under `rel` of the parent
// documents found by following `path` from the root documents.
struct EdgeSpec {
  std::string parent;
  std::string rel;
  std::string local;
  std::string foreign;
  std::string cardinality;
  std::vector<std::string> path;
  std::string key;
  // The local field is declared an array: a parent joins the rows whose
  // foreign value is one of its elements, as the relation's lookup does.
  bool local_array = false;
};

// What the walk collects.
struct Routing {
  std::vector<UnitSpec> units;
  std::vector<EdgeSpec> edges;
  JsonArray degraded;
};

namespace route {

// Routes one level of the tree in place: every relation of `model` that
// crosses a source boundary (deepest first) leaves `relations` for a unit of
// its own, and its local field joins `fields`. `path` names the relations
// above, `paged_depth` how many of them page their documents; the nesting
// limits of one query hold across units.
void walk(std::string_view model, const DataSourceConfig& config, std::vector<std::string>& fields,
          Relations& relations, const std::vector<std::string>& path, int paged_depth, const JsonValue& params,
          const Registry& registry, Routing& routing);

// Appends `name` unless it is empty, "_id" or already listed. An empty list
// (every field) thereby becomes a one-field list.
void ensure_field(std::vector<std::string>& fields, std::string_view name);

// A group key through a relation whose model lives in another source: the
// grouped pipeline's lookup cannot reach it, so the query is refused.
void refuse_cross_source_group_keys(const Ast& tree, const JsonValue& params, const DataSourceConfig& config,
                                    const Registry& registry);

// A root sort on a relation that crossed sources cannot be pushed down: one
// "crossSourceSort" entry per such sort key.
void detect_cross_source_sort(const Ast& tree, const JsonValue& params, Routing& routing);

}  // namespace route
}  // namespace velmora
