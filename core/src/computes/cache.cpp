/*
 * Sorts a schema's computed columns into sync and async lists, each entry with its reference and
 * dependencies, records every computed column's type default, and keeps pointers to the explicit
 * field defaults that are not null.
 */
#include "computes/cache.hpp"

namespace velmora {

Cache ensure_cache(const Schema& schema) {
  Cache cache;
  for (const auto& [name, compute] : schema.computes) {
    const ComputeEntry entry{name, compute.reference(name), compute.depends};
    if (compute.is_fn) cache.sync.push_back(entry);
    if (compute.is_async) cache.async.push_back(entry);
    cache.compute_defaults.emplace(name, get_default(compute.type));
  }
  for (const auto& [name, field] : schema.fields) {
    if (field.default_value && !field.default_value->is_null()) cache.field_defaults.emplace(name, &*field.default_value);
  }
  return cache;
}

}  // namespace velmora
