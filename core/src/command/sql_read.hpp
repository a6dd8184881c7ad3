#pragma once
// A query plan read on a SQL backend in one pass through the module: each
// command is translated, the host runs its statements, the rows come back
// as documents, phase 1's ids go into phase 2 and set the order, and the
// documents are post-processed for the caller. Only the statements and the
// final documents cross to the host.

#include <optional>
#include <string>
#include <vector>

#include "command/query.hpp"
#include "computes/registry.hpp"
#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "permission.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// The host's side: runs one statement (its I/O is the host's) and returns
// the documents its rows fold into, none for a statement without a shape.
class StatementRunner {
 public:
  virtual ~StatementRunner() = default;
  virtual JsonArray run(const SqlStmt& stmt) = 0;
};

struct SqlRead {
  JsonArray items;
  // The asynchronous columns the caller may read. When there are any, the
  // items are not stripped yet: the host computes the columns, then strips
  // with `postprocess`.
  std::vector<std::string> fn_refs;
  JsonValue postprocess;
  std::vector<std::string> warnings;  // of every command translated
  // Work a command's statements would leave undone: that command and what
  // follows it did not run, and the items are empty.
  JsonArray unsupported;

  // {"fnRefs", "items", "postprocess", "unsupported", "warnings"}; moved out.
  JsonValue to_value() &&;
};

SqlRead read_plan(Backend backend, QueryPlan&& plan, StatementRunner& host, const Registry& registry, FnRegistry* fns,
                  const Context* ctx);

// Puts `ids` wherever the command holds the text that stands for phase 1's ids.
void put_phase1_ids(JsonValue& command, const JsonArray& ids);

}  // namespace velmora
