#pragma once
// Upserts: change the document a condition names, or create it. plan_upsert
// and the upsert steps of a nested mutation build their update documents
// and take their decisions here.

#include <cstdint>
#include <optional>
#include <string_view>

#include "access/write.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;
class Registry;

// An upsert changes what it finds and creates what it does not: the caller
// needs both rights. A caller that may change only some rows (its own, a
// grant's) is refused: a clash on a unique key overwrites whichever row
// holds the key, whoever owns it. Gives the update record.
const WriteAccess& upsert_access(const Access& access, const Schema& schema);

// Truthiness where a string counts only when it is not blank.
bool has_trim_str(const JsonValue& value);

// {"$set": ..., "$setOnInsert": ...} ("$setOnInsert" only when not empty).
// The data is narrowed as an update's; its id and "createdAt" are only for
// the insert. `new_id`: the id a created document gets when the data names
// none (absent: none to give). `owner_fallback`: for a caller without a
// user id that the rules do not judge, the owner of a created document when
// its own id is none.
JsonValue build_upsert_update(const WriteAccess& update, JsonValue data, std::optional<std::string_view> new_id,
                              int64_t now, const JsonValue* owner_fallback);

// {"returnDocument": "after" or "before", "upsert": true}.
JsonValue upsert_options(bool return_new);

// {"command": findOneAndUpdate with upsert}.
JsonValue plan_upsert(const Registry& registry, std::string_view model, JsonValue condition, JsonValue data,
                      const JsonValue& options, int64_t now, std::string_view new_id, const Context* ctx);

}  // namespace velmora
