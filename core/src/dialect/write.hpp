#pragma once
// What the write statements share: the values they bind, the checks on the
// keys they write, the columns they hand back, and the "__present" key list
// they keep in step with the keys each write sets or removes. A write that a
// backend cannot perform exactly is refused whole; nothing is ever
// half-translated.

#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/fragment.hpp"
#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

struct Schema;

// JSON text for a declared array/object field; the value itself for a
// scalar column, which cannot hold an array or an object.
JsonValue bind_value(const Schema& schema, std::string_view field, const JsonValue& value);
// A scalar of the column's declared kind, and no fraction for an integer column.
void check_column_value(const Schema& schema, std::string_view field, const JsonValue& value);

// A field the statement writes: one of the table's columns ("_id" or a
// declared field), a top-level name that "__present" can frame exactly.
void check_written_field(const Schema& schema, std::string_view field);

// "_id", the other declared fields in byte order, then "__present".
std::vector<std::string> returning_cols(const Schema& schema);
RowShape returning_shape(const Schema& schema, const std::vector<std::string>& columns);

// " WHERE {}" over alias t, or empty. Caveats are errors, since a write
// has no warnings list.
Fragment where_of(Backend backend, const Schema& schema, const JsonValue& filter);

// The names quoted and joined with ", ", each behind `prefix` (e.g. "t.").
std::string quote_join(Backend backend, const std::vector<std::string>& names, std::string_view prefix = "");

// The clause of an INSERT whose conflict on the {columns} turns into the
// {assignments}, for the backends whose conflict clause names its key.
inline constexpr std::string_view kOnConflictUpdate = " ON CONFLICT ({}) DO UPDATE SET {}";

// The framed key (,k,) that the "__present" list holds for k.
std::string framed_key(std::string_view key);
// The "__present" text of keys given in byte order: ",a,b," or ",," for none.
std::string present_list(const std::vector<std::string_view>& keys);

}  // namespace velmora
