#pragma once
// Checks on the conditions, sorts and pipelines a host hands in, made before
// any of them reaches a command: server-side execution operators, empty
// logical groups, write stages, and the filtering and sorting shapes on object
// and array fields (stricter in the text2query profile). Each check throws
// the first violation it meets, in the value's iteration order.
//
// The walks keep their own stack on the heap, so a value of any nesting
// depth is walked without exhausting the call stack.

#include <optional>
#include <string_view>

#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

// Deny list, empty logical groups and overlong regex patterns, at any depth.
void validate_condition(const JsonValue& condition);

// text2query: regex patterns that repeat a group holding a quantifier or an
// alternation, at any depth (validate_condition_shape calls it).
void refuse_nested_quantifiers(const JsonValue& condition);

// Object and array field shapes of an object condition, through its logical
// groups; in text2query also refuse_nested_quantifiers.
void validate_condition_shape(const Schema& schema, const JsonValue& condition, bool text2query);

// The sort's own form (see sort_keys), then dotted sort paths inside object
// fields (refused in text2query only).
void validate_sort_shape(const Schema& schema, const JsonValue& sort, bool text2query);

// Write stages, and the condition checks on every stage argument.
void validate_pipeline_stages(const JsonArray& stages);

// The first stage, at any depth (a $facet branch, a lookup's own pipeline),
// that reads another collection: $lookup, $graphLookup or $unionWith.
const std::string* foreign_read_stage(const JsonArray& stages);

// Whether a condition names a relation of the schema at the top level or
// inside its logical groups and "$not".
bool has_relation_predicate(const Schema& schema, const JsonValue& condition);
// The first key found by the walk of has_relation_predicate, if any.
const std::string* relation_predicate_key(const Schema& schema, const JsonValue& condition);

// The declared type of the field before the key's first dot.
std::optional<std::string_view> root_field_type(const Schema& schema, std::string_view key);

}  // namespace velmora
