#pragma once
// Planning the update of one document: the permission decision on existing
// documents with its probe, the update document narrowed to what the caller
// may set, the timestamp, and the findOneAndUpdate command.

#include <cstdint>
#include <string_view>

#include "access/write.hpp"
#include "permission.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// A relation predicate in the condition of a write of one document: its ids
// would have to be collected first.
inline constexpr std::string_view kUpdateRelationPredicate =
    "update 不支持关系聚合谓词条件：单条更新无法先收集命中 id，请先查询再按 _id 更新（拒绝静默忽略该条件）";

// {"command": findOneAndUpdate} or {"needsProbe": findOne}. The host runs
// the probe and calls again with what it found; the planner keeps nothing
// between the calls.
JsonValue plan_update(const Registry& registry, std::string_view model, JsonValue condition, JsonValue data,
                      const JsonValue& options, int64_t now, const Context* ctx, const Probe& probe);

// Whether the data is an object with a member whose key begins with "$".
bool has_raw_operators(const JsonValue& data);
// The fields a plain update sets: null members dropped, then what the caller
// may not set (its id always, the owner and times for a judged caller).
JsonValue build_set_data(const WriteAccess& update, JsonValue data);
// An update with operators: every operator narrowed the same way (a
// "$rename" also by the field it renames to), "updatedAt" stamped in "$set".
JsonValue build_raw_update(const WriteAccess& update, JsonValue data, int64_t now);
// {"returnDocument": "after"} overlaid with the caller's options object.
JsonValue find_one_and_update_options(const JsonValue& options);
// The null members of an object dropped.
JsonValue remove_undefined(JsonValue value);

}  // namespace velmora
