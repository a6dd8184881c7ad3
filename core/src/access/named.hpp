#pragma once
// The walks behind ReadAccess::require_readable: where a caller-given value
// names fields, by the kind of value it is.

#include <cstdint>

#include "types.hpp"

namespace velmora {

class ReadAccess;

enum class Named : uint8_t {
  // A condition: keys are field paths, walked through "$and", "$or", "$nor"
  // and "$not"; a key naming a relation holds a relation predicate (plain,
  // shorthand or main form) judged on the related model; "$expr" is read as
  // an expression; any other operator that could reach every field ($text,
  // $jsonSchema) needs the whole document readable.
  Condition,
  // A sort: its keys are field paths.
  Sort,
  // One field path, as text (a group key, an aggregate's field).
  Path,
  // A group argument {"by": [paths], "agg": {alias: {operator: field}}}
  // ("*" names no field).
  Group,
  // A pass-through pipeline: its "$match" (a condition), "$sort" and
  // "$group" (an expression) stages, in "$facet" branches too. Names the
  // schema does not declare are the pipeline's own: the caller's hidden
  // fields are cut before its stages.
  Stages,
};

// Throws "ERR_PERMISSION:无访问权限" at the first name the view refuses.
void check_named(const ReadAccess& view, Named what, const JsonValue& value);

}  // namespace velmora
