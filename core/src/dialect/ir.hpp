#pragma once
// The relational backends the SQL translation targets.

#include <cstdint>
#include <string_view>

namespace velmora {

enum class Backend : uint8_t { MySql, Postgres, Sqlite };

// The output name used in translation results and messages.
constexpr std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::MySql:
      return "mysql";
    case Backend::Postgres:
      return "postgres";
    case Backend::Sqlite:
      return "sqlite";
  }
  return "";
}

// Reads a backend name in any ASCII letter case ("pg" and "postgresql" name
// PostgreSQL). Anything else fails with the unsupported-backend message,
// which repeats the name as given.
Backend parse_backend(std::string_view name);

}  // namespace velmora
