/*
 * Turns the host's source declarations into an ordered list of names and kinds, resolves a
 * schema's declared source name through that list to MongoDB or a SQL backend, and derives the
 * text key that ids are matched by. resolve_datasource parses the configuration anew on every call
 * and then resolves the schema's name against it.
 */
#include "datasource.hpp"

#include "error.hpp"
#include "schema/registry.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kKindNotText = "数据源 {} 的 kind 必须是字符串";
constexpr std::string_view kSourceNotDeclared = "schema 绑定的数据源未在配置中声明: {}";
constexpr std::string_view kDefaultSource = "default";

bool is_mongo_kind(std::string_view kind) {
  // Lower-cased first, so "MongoDB" and "MONGO" both match.
  const std::string lower = ascii_lower(kind);
  return lower == "mongo" || lower == "mongodb";
}

}  // namespace

DataSource DataSource::from_kind(std::string_view kind) {
  if (is_mongo_kind(kind)) return mongo();
  // Every other name is a backend name or refused with the backend's message.
  return sql(parse_backend(kind));
}

DataSourceConfig DataSourceConfig::from_json(const JsonValue* value) {
  DataSourceConfig config;
  const JsonValue* sources = value ? member(*value, "sources") : nullptr;
  // A null pointer, no "sources" member or a non-object one leaves the list empty; resolve then
  // gives MongoDB for an unnamed source and refuses every named one.
  if (sources == nullptr || !sources->is_object()) return config;
  for (const auto& [name, kind] : sources->get_ref<const JsonObject&>()) {
    if (!kind.is_string()) fail(kKindNotText, {name});
    config.register_source(name, DataSource::from_kind(kind.get_ref<const std::string&>()));
  }
  return config;
}

void DataSourceConfig::register_source(std::string name, DataSource kind) {
  for (auto& [known, known_kind] : sources_) {
    // A repeated name keeps its first position but takes the newer kind.
    if (known == name) {
      known_kind = kind;
      return;
    }
  }
  sources_.emplace_back(std::move(name), kind);
}

DataSource DataSourceConfig::resolve(std::optional<std::string_view> name) const {
  // E.g. with {"default": "pg"} declared, an unnamed source resolves to PostgreSQL; with nothing
  // declared it falls through to MongoDB.
  const std::string_view wanted = name.value_or(kDefaultSource);
  for (const auto& [known, kind] : sources_) {
    if (known == wanted) return kind;
  }
  if (name) fail(kSourceNotDeclared, {*name});
  return DataSource::mongo();
}

const std::optional<std::string>& schema_datasource(const Registry& registry, std::string_view schema) {
  return registry.get(schema).datasource;
}

DataSource resolve_datasource(const Registry& registry, std::string_view schema, const JsonValue* config) {
  const Schema& target = registry.get(schema);
  return DataSourceConfig::from_json(config).resolve(target.datasource);
}

std::string id_key(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::string:
      return value.get<std::string>();
    case JsonValue::value_t::object:
      if (const std::string* oid = text_member(value, "$oid")) return *oid;
      return json_text(value);
    default:
      // null, booleans, numbers and arrays read as their compact JSON text.
      return json_text(value);
  }
}

}  // namespace velmora
