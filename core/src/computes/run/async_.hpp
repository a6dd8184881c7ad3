#pragma once
// The asynchronous computed columns a caller may read: the host evaluates
// exactly these after a query.

#include <vector>

#include "computes/cache.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"

namespace velmora {

class Registry;

// Every asynchronous column without a context; with one, those whose read
// list admits the caller and that the RBAC field overlay leaves readable, as
// post-processing prunes them. Entries view the schema.
std::vector<ComputeEntry> select_async_fns(const Registry& registry, const Schema& schema, const Context* ctx);

}  // namespace velmora
