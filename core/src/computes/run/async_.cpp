#include "computes/run/async_.hpp"

#include <algorithm>

#include "rbac.hpp"
#include "schema/registry.hpp"

namespace velmora {

std::vector<ComputeEntry> select_async_fns(const Registry& registry, const Schema& schema, const Context* ctx) {
  std::vector<ComputeEntry> entries = ensure_cache(schema).async;
  if (entries.empty() || ctx == nullptr) return entries;
  // A column the caller may not read would be pruned from the documents, so
  // the host must not compute it for them either.
  const NameSet readable =
      overlay_readable_fields(registry, schema.name, ctx, get_readable_computes(registry.role_rules(), schema, ctx));
  if (readable) {
    std::erase_if(entries, [&](const ComputeEntry& entry) { return !readable->contains(entry.name); });
  }
  return entries;
}

}  // namespace velmora
