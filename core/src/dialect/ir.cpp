#include "dialect/ir.hpp"

#include "error.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUnsupportedBackend = "不支持的后端: {}";

}  // namespace

Backend parse_backend(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "mysql") return Backend::MySql;
  if (lower == "postgres" || lower == "postgresql" || lower == "pg") return Backend::Postgres;
  if (lower == "sqlite") return Backend::Sqlite;
  fail(kUnsupportedBackend, {name});
}

}  // namespace velmora
