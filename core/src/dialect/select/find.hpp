#pragma once
// "find" and "findOne": one SELECT of the projected columns and the
// "__present" list, with the row shape that rebuilds the documents.

#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/fragment.hpp"
#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

struct CommandTarget;
struct Schema;

// The path split at every dot.
std::vector<std::string> split_path(std::string_view path);

// The select item and row column of one field of the root table "t": a JSON
// column or a path inside one comes back as JSON text, a boolean column
// with the flag that turns 0/1 back into false/true.
void select_field(Backend backend, const Schema& schema, const std::string& f, std::vector<Fragment>& items,
                  std::vector<RowCol>& columns);

SqlStmt translate_find(Backend backend, const CommandTarget& target, const JsonValue& filter,
                       const JsonValue* projection, std::vector<std::string>& warnings);

}  // namespace velmora
