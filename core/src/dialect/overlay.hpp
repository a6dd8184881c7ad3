#pragma once
// Hand-written definitions laid over derived ones, model by model: what a
// catalogue cannot say (access rules, computed columns, id prefixes, field
// types it reads too coarsely).

#include "types.hpp"

namespace velmora {

// One element per base definition, in order; a base definition whose name
// an overlay element has is merged with the first such element. Overlay
// elements without a base definition are not added.
JsonValue merge_schema(const JsonValue& base, const JsonValue& overlay);

// The base definition with the overlay's field and relation entries put in
// by name, and its "read", "write", "idPrefix", "collection", "computes"
// and "indexes" taking the base's place. Every other overlay key is ignored:
// the location, the timestamps and the table's key stay the catalogue's.
JsonValue merge_one(const JsonValue& base, const JsonValue& overlay);

}  // namespace velmora
