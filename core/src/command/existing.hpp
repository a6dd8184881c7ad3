#pragma once
// What updates and removals of existing documents share: the checks on the
// condition a caller gives, and the filter a decided write runs with.

#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;

// The deny list and empty groups, the field shapes (stricter in text2query),
// and the fields it names, which must be readable: which rows a write
// touched tells as much as the rows a read returns.
void check_write_condition(const Access& access, const Schema& schema, const JsonValue& condition);

// The caller's condition with the pins of a probed decision: {"$and":
// [condition, pins...]}, or the condition alone when there are none.
JsonValue pinned_filter(JsonValue condition, JsonArray pins);

}  // namespace velmora
