#include "computes/inject.hpp"

#include <algorithm>

#include "computes/cache.hpp"
#include "pipeline/parse.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kAllInjected = "__all__";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// `above` is `path` itself or a dotted path above it ("a" above "a.b").
bool covers(std::string_view above, std::string_view path) {
  return path.starts_with(above) && (path.size() == above.size() || path[above.size()] == '.');
}

// Appends a dependency to a field list whose first `selected` entries are the
// caller's own selection. Nothing is appended when the list already brings
// the dependency, or when the dependency lies above a path the caller
// selected: stripping it afterwards would take that path away. An appended
// entry that the new one covers gives way to it.
void append_dep(std::vector<std::string>& fields, size_t selected, std::string_view dep) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (covers(fields[i], dep) || (i < selected && covers(dep, fields[i]))) return;
  }
  fields.erase(std::remove_if(fields.begin() + static_cast<std::ptrdiff_t>(selected), fields.end(),
                              [&](const std::string& field) { return covers(dep, field); }),
               fields.end());
  fields.emplace_back(dep);
}

// The dependency texts of the asynchronous columns, trimmed, in cache order;
// empty ones and "_id" are left out.
template <class Visit>
void for_each_async_dep(const Schema& schema, Visit visit) {
  const Cache cache = ensure_cache(schema);
  for (const ComputeEntry& entry : cache.async) {
    for (const std::string& raw : entry.depends) {
      const std::string_view dep = trim_white_space(raw);
      if (dep.empty() || dep == "_id") continue;
      visit(dep);
    }
  }
}

// Removes `path` from `object`: the member of that exact key, and the member
// the dotted path leads to through nested objects. An object left empty by
// the removal goes too: it was there only for what was removed. Returns
// whether anything was removed.
bool remove_path(JsonObject& object, std::string_view path) {
  bool removed = object.erase(path) > 0;
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return removed;
  auto it = object.find(path.substr(0, dot));
  if (it == object.end() || !it->second.is_object()) return removed;
  JsonObject& inner = it->second.get_ref<JsonObject&>();
  if (!remove_path(inner, path.substr(dot + 1))) return removed;
  if (inner.empty()) object.erase(it);
  return true;
}

void remove_paths(JsonValue& value, const std::vector<std::string>& paths) {
  if (!value.is_object()) return;
  JsonObject& object = value.get_ref<JsonObject&>();
  for (const std::string& path : paths) remove_path(object, path);
}

}  // namespace

JsonValue RelDep::to_value() const {
  JsonValue out = JsonValue::object();
  out["fields"] = fields;
  out["name"] = name;
  return out;
}

JsonValue InjectInfo::to_value() const {
  JsonValue inner = JsonValue::object();
  if (!relations.empty()) {
    JsonValue rels = JsonValue::object();
    for (const auto& [name, injected] : relations) {
      rels[name] = injected.all ? JsonValue(kAllInjected) : JsonValue(injected.fields);
    }
    inner["relations"] = std::move(rels);
  }
  if (!fields.empty()) inner["fields"] = fields;
  JsonValue out = JsonValue::object();
  out["inject"] = std::move(inner);
  return out;
}

InjectInfo InjectInfo::from_value(const JsonValue& value) {
  const JsonValue* wrapped = member(value, "inject");
  const JsonValue& body = wrapped != nullptr ? *wrapped : value;
  InjectInfo info;
  if (!body.is_object()) return info;
  if (const JsonValue* rels = member(body, "relations"); rels != nullptr && rels->is_object()) {
    for (const auto& [name, item] : rels->get_ref<const JsonObject&>()) {
      if (item.is_array()) {
        Injected injected;
        injected.fields.reserve(item.size());
        for (const JsonValue& field : item) {
          injected.fields.push_back(field.is_string() ? field.get_ref<const std::string&>() : std::string());
        }
        info.relations.emplace_back(name, std::move(injected));
      } else if (item.is_string() && item.get_ref<const std::string&>() == kAllInjected) {
        info.relations.emplace_back(name, Injected{true, {}});
      }
    }
  }
  if (const JsonValue* fields = member(body, "fields"); fields != nullptr && fields->is_array()) {
    for (const JsonValue& field : *fields) {
      if (field.is_string()) info.fields.push_back(field.get_ref<const std::string&>());
    }
  }
  return info;
}

RelDep& dep_slot(std::vector<RelDep>& deps, std::string_view name) {
  auto it = std::find_if(deps.begin(), deps.end(), [&](const RelDep& dep) { return dep.name == name; });
  if (it != deps.end()) return *it;
  return deps.emplace_back(RelDep{std::string(name), {}});
}

std::vector<RelDep> collect_rel_deps(const Schema& schema) {
  std::vector<RelDep> deps;
  for_each_async_dep(schema, [&](std::string_view dep) {
    if (dep.find('{') != std::string_view::npos) {
      const Ast fragment = parse_gql(dep);
      if (schema.relation(fragment.model) == nullptr) return;
      RelDep& slot = dep_slot(deps, fragment.model);
      for (const std::string& field : fragment.fields) {
        if (field != "_id" && !contains(slot.fields, field)) slot.fields.push_back(field);
      }
    } else if (schema.relation(dep) != nullptr) {
      dep_slot(deps, dep);
    }
  });
  return deps;
}

std::vector<std::string> collect_field_deps(std::vector<std::string>& fields, const Schema& schema) {
  const size_t selected = fields.size();
  for_each_async_dep(schema, [&](std::string_view dep) {
    if (dep.find('{') != std::string_view::npos || schema.relation(dep) != nullptr) return;
    append_dep(fields, selected, dep);
  });
  return {fields.begin() + static_cast<std::ptrdiff_t>(selected), fields.end()};
}

InjectInfo inject_into_ast(Relations& relations, const std::vector<RelDep>& deps) {
  InjectInfo info;
  for (const RelDep& dep : deps) {
    auto child = std::find_if(relations.begin(), relations.end(), [&](const Relation& r) { return r.name == dep.name; });
    if (child == relations.end()) {
      // A child without fields fetches the related documents whole.
      RelAst rel;
      for (const std::string& field : dep.fields) append_dep(rel.fields, 0, field);
      relations.push_back({dep.name, std::move(rel)});
      info.relations.emplace_back(dep.name, Injected{true, {}});
      continue;
    }
    std::vector<std::string>& fields = child->rel.fields;
    // A child selected with neither fields nor relations is fetched whole.
    if (fields.empty() && child->rel.relations.empty()) continue;
    const size_t selected = fields.size();
    for (const std::string& field : dep.fields) append_dep(fields, selected, field);
    if (fields.size() == selected) continue;
    info.relations.emplace_back(
        dep.name, Injected{false, {fields.begin() + static_cast<std::ptrdiff_t>(selected), fields.end()}});
  }
  return info;
}

InjectInfo merge_depends_into_ast(Relations& relations, const Schema& schema) {
  const bool has_async = std::any_of(schema.computes.begin(), schema.computes.end(),
                                     [](const auto& column) { return column.second.is_async; });
  if (!has_async) return {};
  const std::vector<RelDep> deps = collect_rel_deps(schema);
  if (deps.empty()) return {};
  return inject_into_ast(relations, deps);
}

void strip_dep_injected(JsonArray& documents, const InjectInfo& info) {
  if (info.empty()) return;
  for (JsonValue& document : documents) {
    if (!document.is_object()) continue;
    remove_paths(document, info.fields);
    for (const auto& [name, injected] : info.relations) {
      JsonObject& object = document.get_ref<JsonObject&>();
      if (injected.all) {
        object.erase(std::string_view(name));
        continue;
      }
      auto it = object.find(name);
      if (it == object.end()) continue;
      if (it->second.is_array()) {
        for (JsonValue& item : it->second) remove_paths(item, injected.fields);
      } else {
        remove_paths(it->second, injected.fields);
      }
    }
  }
}

}  // namespace velmora
