#pragma once
// The asynchronous computed columns a caller may read: the host evaluates
// exactly these after a query.

#include <vector>

#include "computes/cache.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"

namespace velmora {

class ReadAccess;

// Every asynchronous column without a context; with one, those the caller
// may read, as post-processing prunes them. Entries view the schema.
std::vector<ComputeEntry> select_async_fns(const ReadAccess& view);

}  // namespace velmora
