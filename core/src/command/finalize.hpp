#pragma once
// The finalize steps the host runs on the documents of a query plan: complete
// and prune them, learn which asynchronous columns to compute, then strip
// what was fetched only for those columns.

#include <string>
#include <string_view>
#include <vector>

#include "computes/registry.hpp"
#include "permission.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

inline constexpr std::string_view kPostprocessWithoutAst = "postprocess 缺少 ast";

// Post-processes every document with the plan's query tree and returns the
// function references of the asynchronous columns the caller may read. A
// null postprocess leaves the documents alone and returns none.
std::vector<std::string> prepare_query(const JsonValue& postprocess, JsonArray& documents, const Registry& registry,
                                       FnRegistry* fns, const Context* ctx);

// Removes what the plan injected for asynchronous columns; never fails.
void strip_query(const JsonValue& postprocess, JsonArray& documents);

}  // namespace velmora
