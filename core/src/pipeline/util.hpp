#pragma once
// Small helpers shared by the pipeline builders and the planners: argument
// resolution, stage placement, paging order, text2query limits and the
// flattening of object fields selected with a sub-selection.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// The parameter an argument refers to: the argument text without its first
// character names a member of `params`. Absent (nullptr) when the node has no
// such argument, the text is empty, the parameter is missing or it is null.
const JsonValue* resolve_arg(const Params& args, std::string_view name, const JsonValue& params);

// The parameter name an argument refers to, or nullptr when the node has no
// such argument or its text is empty.
std::optional<std::string> arg_param_name(const Params& args, std::string_view name);

// A stage {key: value}.
JsonValue stage(std::string_view key, JsonValue value);

// The value of the stage's only member when the stage is an object holding
// `key`, else nullptr.
const JsonValue* stage_value(const JsonValue& stage, std::string_view key);

// Replaces the first stage holding `key` by {key: value}, or appends it.
void override_or_append(JsonArray& pipeline, std::string_view key, JsonValue value);

// Appends $sort, $skip and $limit, each only when present.
void append_order(JsonArray& pipeline, const JsonValue* sort, const JsonValue* skip, const JsonValue* limit);

// text2query: always a number, capped at 1000 (1000 when absent or not a
// number). Standard: the limit unchanged.
std::optional<JsonValue> force_t2q_limit(const Registry& registry, const JsonValue* limit);
// text2query: a number is capped at 1000, anything else is kept. Standard:
// unchanged.
std::optional<JsonValue> clamp_t2q_limit(const Registry& registry, const JsonValue* limit);

// Whether a relation selection of that name is an object field of the
// schema that declares sub-fields (and is flattened into dotted paths).
bool is_object_selection(const Schema& schema, std::string_view name);
// Whether any of the selections is such an object field.
bool selects_object_field(const Relations& relations, const Schema& schema);

// A relation selection naming an object field that declares sub-fields
// becomes the dotted paths "<field>.<sub>" of its selected fields; the
// selection's own arguments and nested selections are dropped.
void flatten_object_fields_impl(std::vector<std::string>& fields, Relations& relations, const Schema& schema);

// Walks a having condition ($and/$or/$nor recursively, other "$" keys
// skipped) and collects the member names the predicate accepts.
void collect_having_agg_refs(const JsonValue& having, const std::function<bool(std::string_view)>& accepts,
                             std::set<std::string, std::less<>>& out);

}  // namespace velmora
