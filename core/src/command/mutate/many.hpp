#pragma once
// Batch writes: a list of documents inserted with the host's ids, and one
// update of every document a condition matches.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "computes/registry.hpp"
#include "permission.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// {"command": insertMany, "returns": [each built document after defaults
// and computed columns, cut to what the caller may read]}; an empty list
// gives {"command": null, "returns": []}. Documents without an id take the
// host's ids in order.
JsonValue plan_insert_many(const Registry& registry, std::string_view model, JsonArray docs, int64_t now,
                           const std::vector<std::string>& new_ids, const Context* ctx, FnRegistry* fns);

// {"command": updateMany}, plus "preCommand" when the condition holds
// relation predicates. The filter keeps the caller within the rows it may
// change.
JsonValue plan_update_many(const Registry& registry, std::string_view model, JsonValue condition, JsonValue data,
                           int64_t now, const Context* ctx);

}  // namespace velmora
