#pragma once
// Data-source kinds, the host's data-source configuration, how a schema's
// kind is resolved from both, and the text key under which document ids are
// matched across commands.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/backend.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// MongoDB or one of the SQL backends.
class DataSource {
 public:
  static DataSource mongo() { return DataSource(std::nullopt); }
  static DataSource sql(Backend backend) { return DataSource(backend); }
  // "mongo", "mongodb" or a backend name, in any ASCII letter case.
  static DataSource from_kind(std::string_view kind);

  bool is_mongo() const { return !backend_; }
  // Absent for MongoDB.
  std::optional<Backend> backend() const { return backend_; }
  // "mongo", "mysql", "postgres" or "sqlite".
  std::string_view name() const { return backend_ ? backend_name(*backend_) : "mongo"; }

  bool operator==(const DataSource&) const = default;

 private:
  explicit DataSource(std::optional<Backend> backend) : backend_(backend) {}
  std::optional<Backend> backend_;
};

// The host's declared sources, in registration order, names unique.
class DataSourceConfig {
 public:
  using Entry = std::pair<std::string, DataSource>;

  // {"sources": {name: kind text}}; any other shape is an empty configuration.
  static DataSourceConfig from_json(const JsonValue* value);

  // Replaces the kind of a known name, else appends.
  void register_source(std::string name, DataSource kind);
  // A named source must be declared; an unnamed one is "default" when
  // declared, else MongoDB.
  DataSource resolve(std::optional<std::string_view> name) const;

  const std::vector<Entry>& sources() const { return sources_; }

 private:
  std::vector<Entry> sources_;
};

// The data-source name the schema declares; absent means "default".
const std::optional<std::string>& schema_datasource(const Registry& registry, std::string_view schema);

// The kind of the schema's source under `config` (absent: no declared sources).
DataSource resolve_datasource(const Registry& registry, std::string_view schema, const JsonValue* config);

// The text under which a document id is compared: {"$oid": "x"} and "x"
// share a key, so do 1 and "1"; null is "null".
std::string id_key(const JsonValue& value);

}  // namespace velmora
