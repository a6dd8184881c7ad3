#pragma once
// What post-processing needs to know about a schema's computed columns and
// defaults, gathered once per call.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

// One computed column run by a function. Views into the schema, which must
// outlive the entry.
struct ComputeEntry {
  std::string_view name;
  std::string_view fn_ref;  // "fnRef", else the column name
  std::span<const std::string> depends;
};

struct Cache {
  std::vector<ComputeEntry> sync;   // "fn" columns, in the schema's compute order
  std::vector<ComputeEntry> async;  // "asyncFn" columns, same order
  // Explicit defaults that are present and not null, by field name.
  std::map<std::string_view, const JsonValue*, std::less<>> field_defaults;
  // The type default of each computed column's declared type (null: none).
  std::map<std::string_view, JsonValue, std::less<>> compute_defaults;
};

// A pure function of the schema; the cache holds views into it.
Cache ensure_cache(const Schema& schema);

}  // namespace velmora
