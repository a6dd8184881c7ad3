/*
 * Builds the "$project" document for a root model query from the parsed selection.
 * build_projection first collects the selected stored fields and the sub-paths of object fields.
 * It then lets a whole field displace its own sub-paths and adds the dependencies of function
 * columns, the relation-aggregate columns and the relation arrays. After that it removes what the
 * caller's read view hides and adds "createdBy" when ownership decides visibility. Members are
 * appended unordered and then restored to the host's order. build_pipeline_projection is a simpler
 * variant that only takes stored fields named exactly.
 */
#include "pipeline/projection.hpp"

#include "access/access.hpp"
#include "access/read.hpp"
#include "pipeline/lookup.hpp"
#include "text.hpp"

namespace velmora {
namespace {

// Removes the stored fields the caller may not read. A dotted path is judged
// by its root field, so a sub-path cannot reveal part of a hidden field.
void prune_unreadable(JsonObject& projection, const Schema& schema, const ReadAccess& view) {
  std::erase_if(projection, [&](const auto& item) {
    // "_id" is always kept. Members whose root is not a stored field, such as relation arrays and
    // aggregate columns, are not judged here.
    if (item.first == "_id") return false;
    const std::string_view root = root_of(item.first);
    return schema.field(root) != nullptr && !view.field_readable(root);
  });
}

}  // namespace

// For example, with dotted_roots {"addr"} and a projection holding "addr" and "addr.city",
// "addr.city" is removed and "addr" stays. Only the text before the first dot is compared, so
// "addr.city.zip" goes too.
void drop_covered_paths(JsonObject& projection, const NameSetOf& dotted_roots) {
  std::set<std::string_view, std::less<>> whole;
  for (const auto& root : dotted_roots) {
    if (projection.contains(root)) whole.insert(root);
  }
  if (whole.empty()) return;
  // One pass for all roots: a selection may name thousands of them.
  std::erase_if(projection, [&](const auto& item) {
    const size_t dot = item.first.find('.');
    return dot != std::string::npos && whole.contains(std::string_view(item.first).substr(0, dot));
  });
}

std::optional<std::string_view> dependency_projection_name(std::string_view dep) {
  // Only text before a brace is trimmed. A dependency without a brace is returned exactly as
  // written.
  if (const size_t brace = dep.find('{'); brace != std::string_view::npos) dep = trim_white_space(dep.substr(0, brace));
  if (dep.empty()) return std::nullopt;
  return dep;
}

void append_compute_deps(JsonObject& projection, const Schema& schema, const NameSetOf& dotted_roots) {
  for (const auto& [name, compute] : schema.computes) {
    // Only function and async columns have their inputs projected. Relation-aggregate columns are
    // added separately by build_projection.
    if (!compute.is_fn && !compute.is_async) continue;
    for (const auto& dep : compute.depends) {
      const std::optional<std::string_view> projected = dependency_projection_name(dep);
      // A field whose sub-paths are selected is not added whole. Doing so would put a field and
      // its own sub-paths into one projection after drop_covered_paths has run.
      if (!projected || dotted_roots.contains(*projected)) continue;
      // try_emplace leaves a member that is already projected untouched.
      projection.try_emplace(std::string(*projected), kProjected);
    }
  }
}

void project_owner(JsonObject& projection, const ReadAccess& view) {
  // Nothing is added when no field depends on ownership or "createdBy" is already present.
  // Otherwise the first projected root shown only by owner is enough.
  if (!view.any_shown_by_owner() || projection.contains("createdBy")) return;
  for (const auto& [name, value] : projection) {
    if (view.shown_by_owner(root_of(name))) {
      projection.try_emplace("createdBy", kProjected);
      return;
    }
  }
}

std::optional<JsonValue> build_projection(const Ast& ast, const Schema& schema, const Access& access) {
  // An empty selection returns no projection, so the whole document is returned.
  if (ast.fields.empty()) return std::nullopt;

  JsonValue out = JsonValue::object();
  JsonObject& projection = out.get_ref<JsonObject&>();
  // Fields come in the host's order: appended, then sorted once, since an
  // insertion each would cost quadratic time on a large selection.
  projection.append_unordered("_id", kProjected);
  NameSetOf whole;
  NameSetOf dotted_roots;
  bool stored = false;
  for (const auto& field : ast.fields) {
    // Computed columns are skipped here. Only the relation-aggregate ones are added, after the
    // stored fields.
    if (schema.compute(field) != nullptr) continue;
    const size_t dot = field.find('.');
    if (dot == std::string::npos) {
      // Names that are neither stored fields nor computed columns, such as relation names, are
      // skipped without error.
      if (schema.field(field) == nullptr) continue;
      projection.append_unordered(field, kProjected);
      whole.insert(field);
      stored = true;
    } else {
      const std::string_view root = std::string_view(field).substr(0, dot);
      if (schema.field(root) == nullptr) continue;
      dotted_roots.emplace(root);
      stored = true;
      // A sub-path that follows its whole root is never appended. One that precedes it is removed
      // by drop_covered_paths below.
      if (!whole.contains(root)) projection.append_unordered(field, kProjected);
    }
  }
  // When no stored field is selected, the result is no projection at all, even if relations or
  // computed columns were selected.
  if (!stored) return std::nullopt;
  projection.restore_order(JsonObject::Keep::First);
  drop_covered_paths(projection, dotted_roots);

  append_compute_deps(projection, schema, dotted_roots);
  for (const auto& field : ast.fields) {
    const ComputeDef* compute = schema.compute(field);
    if (compute != nullptr && is_relation_agg(*compute)) projection.insert_or_assign(field, kProjected);
  }
  for (const auto& relation : ast.relations) projection.append_unordered(relation.name, kProjected);
  projection.restore_order(JsonObject::Keep::First);

  // Without a caller context no read rules apply. Pruning runs only when some field is unreadable.
  if (access.context() != nullptr) {
    const ReadAccess& view = access.read(schema);
    if (!view.reads_every_field()) prune_unreadable(projection, schema, view);
    project_owner(projection, view);
  }
  return out;
}

std::optional<JsonValue> build_pipeline_projection(const Ast& ast, const Schema& schema) {
  // The "_id"-only projection is never returned. The result is none when the schema has no fields
  // or no selected name is a stored field.
  if (schema.fields.empty()) return std::nullopt;
  JsonValue out = JsonValue::object();
  JsonObject& projection = out.get_ref<JsonObject&>();
  projection.append_unordered("_id", kProjected);
  bool added = false;
  for (const auto& field : ast.fields) {
    // Names are matched whole against the schema's fields, so dotted paths are dropped.
    if (field == "_id" || schema.field(field) == nullptr) continue;
    projection.append_unordered(field, kProjected);
    added = true;
  }
  if (!added) return std::nullopt;
  projection.restore_order(JsonObject::Keep::First);
  return out;
}

}  // namespace velmora
