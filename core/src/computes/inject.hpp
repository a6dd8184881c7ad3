#pragma once
// Dependencies of asynchronous computed columns: what a query must fetch so
// that the host's functions find their inputs, the record of what was added
// to the query tree, and the removal of exactly that from the results.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

// The fields of one relation that asynchronous columns need; empty when only
// the bare relation was named.
struct RelDep {
  std::string name;
  std::vector<std::string> fields;  // first-seen order, no duplicates, never "_id"

  JsonValue to_value() const;
};

// What was done to one relation child: added whole (`all`), or `fields`
// appended to a child the query already selected.
struct Injected {
  bool all = false;
  std::vector<std::string> fields;
};

struct InjectInfo {
  std::vector<std::pair<std::string, Injected>> relations;
  std::vector<std::string> fields;  // appended to the root's field list

  bool empty() const { return relations.empty() && fields.empty(); }
  // {"inject": {"fields": [...], "relations": {name: "__all__" | [...]}}},
  // each inner member only when not empty.
  JsonValue to_value() const;
  // Accepts the wrapped and the bare form; never fails.
  static InjectInfo from_value(const JsonValue& value);
};

// The relation dependencies of the schema's asynchronous columns, in order of
// first appearance. A fragment that does not parse fails with the parser's
// error.
std::vector<RelDep> collect_rel_deps(const Schema& schema);

// The entry named `name`, appended with no fields when missing. The
// reference is valid until the list grows.
RelDep& dep_slot(std::vector<RelDep>& deps, std::string_view name);

// Appends the plain field dependencies of the asynchronous columns to the
// root's field list; returns the names appended.
std::vector<std::string> collect_field_deps(std::vector<std::string>& fields, const Schema& schema);

// Adds the relation dependencies to the root's relation children.
InjectInfo inject_into_ast(Relations& relations, const std::vector<RelDep>& deps);

// collect_rel_deps then inject_into_ast; the tree is untouched when the
// schema has no asynchronous column.
InjectInfo merge_depends_into_ast(Relations& relations, const Schema& schema);

// Removes from each object document what `info` records as injected.
void strip_dep_injected(JsonArray& documents, const InjectInfo& info);

}  // namespace velmora
