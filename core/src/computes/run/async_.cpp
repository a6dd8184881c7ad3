#include "computes/run/async_.hpp"

#include <algorithm>

#include "access/read.hpp"

namespace velmora {

std::vector<ComputeEntry> select_async_fns(const ReadAccess& view) {
  std::vector<ComputeEntry> entries = ensure_cache(view.schema()).async;
  // A column the caller may not read would be pruned from the documents, so
  // the host must not compute it for them either.
  std::erase_if(entries, [&](const ComputeEntry& entry) { return !view.compute_readable(entry.name); });
  return entries;
}

}  // namespace velmora
