#pragma once
// The host-facing helpers around query plans: page resolution, the plan with
// a count command for list screens, plain count and existence commands, and
// putting two-phase results back into the order phase 1 decided.

#include <string_view>

#include "command/query.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// Parameters written for explicit paging; the query refers to them with "@".
inline constexpr std::string_view kPageSkipParam = "__core_page_skip__";
inline constexpr std::string_view kPageLimitParam = "__core_page_limit__";

struct Page {
  double page = 0;       // 0-based
  double page_size = 0;

  // {"page", "pageSize"}: whole numbers within 2^53 as integers, other finite
  // numbers as doubles, non-finite numbers as 0.
  JsonValue to_value() const;
};

Page resolve_page(const Ast& query, const JsonValue& params);

struct CountQueryPlan {
  QueryPlan plan;
  JsonValue count_command;
  Page page;

  // The query plan's keys plus "countCommand", "page" and "pageSize"; the
  // plan is moved out.
  JsonValue to_value() &&;
};

CountQueryPlan plan_query_with_count(std::string_view gql, JsonValue params, const Registry& registry,
                                     const Context* ctx);

// `filter` absent or null: count everything the caller may read.
JsonValue plan_count(std::string_view model, const JsonValue* filter, const Registry& registry, const Context* ctx);

// With a context, what plan_count applies for that caller; without one, the
// condition as given.
JsonValue plan_exists(std::string_view model, JsonValue condition, const Registry& registry, const Context* ctx);

// Whether a sort stage orders by a dotted path (a related document's field).
bool sorts_by_relation(const JsonValue* sort);

// Stable-sorts the documents into the order of `ids`; documents whose id is
// not listed go last. Nothing moves without a sort or with fewer than two ids.
void restore_sort_order(JsonArray& items, const JsonArray& ids, const JsonValue* sort);

}  // namespace velmora
