#pragma once
// Federation planning: one query whose relations reach models in other data
// sources becomes one ordinary query plan per source (the root's, then one
// per relation that crosses a boundary) and the in-memory joins that put
// their rows back together (federation/merge).

#include <cstdint>
#include <string_view>

#include "permission.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// The most rows the merge joins from one unit.
inline constexpr uint64_t kMaxRowsPerSource = 100000;
inline constexpr uint64_t kMaxT2qRowsPerSource = 10000;

// {"v": 2, "kind": "federated", "root", "sources", "join", "postprocess",
// "degraded", "maxRowsPerSource"}. `ds_config` is the host's data-source
// configuration (absent: none declared).
JsonValue plan_federated(std::string_view gql, JsonValue params, const Context* ctx, const JsonValue* ds_config,
                         const Registry& registry);

}  // namespace velmora
