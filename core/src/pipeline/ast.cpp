/*
 * Converts query trees to and from their JSON value form. Reading tolerates loose shapes below an
 * object node: a missing or mistyped "params", "relations" or "fields" member reads as empty. Only
 * a node that is not an object, or relation nesting beyond kMaxAstDepth, is refused. Writing
 * always emits fields, relations and params for each node, with relations as an object keyed by
 * name.
 */
#include "pipeline/ast.hpp"

#include <string_view>

#include "error.hpp"

namespace velmora {
namespace {

constexpr std::string_view kAstNotObject = "Ast 必须是对象";
constexpr std::string_view kRelAstNotObject = "RelAst 必须是对象";
constexpr std::string_view kRelAstTooDeep = "RelAst 嵌套层级超过 {} 层";

JsonValue fields_to_value(const std::vector<std::string>& fields) {
  JsonValue out = JsonValue::array();
  for (const auto& field : fields) out.push_back(field);
  return out;
}

JsonValue params_to_value(const Params& params) {
  JsonValue out = JsonValue::object();
  for (const auto& [key, ref] : params) out[key] = ref;
  return out;
}

Params params_from_value(const JsonValue& node) {
  Params params;
  const JsonValue* value = member(node, "params");
  if (value == nullptr || !value->is_object()) return params;
  for (const auto& [key, item] : value->items()) {
    // Non-string values are skipped, so {"limit": 5} yields no limit argument at all.
    if (item.is_string()) params.emplace(key, item.get_ref<const std::string&>());
  }
  return params;
}

std::vector<std::string> fields_from_value(const JsonValue& node) {
  std::vector<std::string> fields;
  const JsonValue* value = member(node, "fields");
  if (value == nullptr || !value->is_array()) return fields;
  fields.reserve(value->size());
  // Non-string entries keep their slot as empty strings, so the field count equals the array's
  // size.
  for (const auto& item : *value) fields.push_back(item.is_string() ? item.get_ref<const std::string&>() : "");
  return fields;
}

// Declared ahead because reading a relation and reading its child relations call each other.
RelAst rel_from_value(const JsonValue& value, int depth);

// `depth` is the nesting level of the relations read here (1 below the root).
Relations relations_from_value(const JsonValue& node, int depth) {
  Relations relations;
  const JsonValue* value = member(node, "relations");
  if (value == nullptr || !value->is_object()) return relations;
  relations.reserve(value->size());
  // Each member is read at the same depth as this call, and its own children are read one level
  // deeper.
  for (const auto& [name, item] : value->items()) relations.push_back({name, rel_from_value(item, depth)});
  return relations;
}

// Root relations are read at depth 1, so 256 levels of nesting are accepted and a 257th level
// fails before its node's shape is checked.
RelAst rel_from_value(const JsonValue& value, int depth) {
  // Bounds the recursion for trees built in C++, which no binding limit covers.
  if (depth > kMaxAstDepth) fail(kRelAstTooDeep, {std::to_string(kMaxAstDepth)});
  if (!value.is_object()) fail(kRelAstNotObject);
  RelAst rel;
  rel.fields = fields_from_value(value);
  rel.relations = relations_from_value(value, depth + 1);
  rel.params = params_from_value(value);
  return rel;
}

}  // namespace

JsonValue relations_to_value(const Relations& relations) {
  JsonValue out = JsonValue::object();
  JsonObject& members = out.get_ref<JsonObject&>();
  members.reserve(relations.size());
  // Sorted once rather than inserted in source order; a later duplicate
  // replaces the earlier one. Every node is converted once, so the walk
  // stays linear in the size of the tree.
  for (const auto& [name, rel] : relations) members.append_unordered(name, rel.to_value());
  members.restore_order(JsonObject::Keep::Last);
  return out;
}

JsonValue RelAst::to_value() const {
  JsonValue out = JsonValue::object();
  // Empty members are still written, so every node's value has all three keys.
  out["fields"] = fields_to_value(fields);
  out["relations"] = relations_to_value(relations);
  out["params"] = params_to_value(params);
  return out;
}

JsonValue Ast::to_value() const {
  JsonValue out = JsonValue::object();
  out["model"] = model;
  out["fields"] = fields_to_value(fields);
  out["relations"] = relations_to_value(relations);
  out["params"] = params_to_value(params);
  return out;
}

// Relations compare as vectors, so order and duplicates count here, although to_value merges
// duplicates.
bool operator==(const RelAst& a, const RelAst& b) {
  return a.fields == b.fields && a.relations == b.relations && a.params == b.params;
}

bool operator==(const Ast& a, const Ast& b) {
  return a.model == b.model && a.fields == b.fields && a.relations == b.relations && a.params == b.params;
}

// A relation read on its own counts as depth 1, like one directly below a root.
RelAst RelAst::from_value(const JsonValue& value) { return rel_from_value(value, 1); }

Ast Ast::from_value(const JsonValue& value) {
  if (!value.is_object()) fail(kAstNotObject);
  Ast ast;
  // When text_member yields no string, the model stays empty; no error is raised here.
  if (const std::string* model = text_member(value, "model")) ast.model = *model;
  ast.fields = fields_from_value(value);
  ast.relations = relations_from_value(value, 1);
  ast.params = params_from_value(value);
  return ast;
}

}  // namespace velmora
