#pragma once
// Insert planning: one write request becomes the insert command the host
// runs and the document as the caller sees it afterwards. The host supplies
// the time and the new id; the planner has neither a clock nor an id source.

#include <cstdint>
#include <string_view>

#include "computes/registry.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Registry;
class WriteAccess;

// An empty id would be stored as the key of one document only: the next
// write would clash with it, or a backend would read it as none.
inline constexpr std::string_view kEmptyNewId =
    "schema \"{}\" 收到空的新 id，且数据中没有可用的 _id：请传入非空的 new_id";

// The document to insert: the caller's data narrowed to what the caller may
// set (with a context), its id, the owner stamp and the timestamps. Batch
// and nested inserts build each of their documents here, with the caller's
// insert record.
JsonValue build_insert_doc(const WriteAccess& insert, JsonValue data, int64_t now, std::string_view new_id);

// {"command": the insertOne command carrying the built document,
//  "returns": that document after defaults and synchronous computed columns,
//  cut to what the caller may read}.
// Route overrides are the host-facing method's business.
JsonValue plan_insert(const Registry& registry, std::string_view model, JsonValue data, int64_t now,
                      std::string_view new_id, const Context* ctx, FnRegistry* fns);

}  // namespace velmora
