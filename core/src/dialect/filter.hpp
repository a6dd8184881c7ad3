#pragma once
// A filter document in the document query language becomes the text of a
// WHERE condition and its bound parameters. Whatever cannot be rendered
// faithfully is refused: a dropped condition would widen a read, an update
// or a delete to the whole table.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/column.hpp"
#include "dialect/fragment.hpp"
#include "types.hpp"

namespace velmora {

using ColumnMapping = std::function<std::optional<ColumnRef>(std::string_view)>;
// Consulted first for every field key; nullopt means "not mine". Errors are
// thrown. The clause it gives may bind values: they are numbered where the
// clause lands in the statement.
using RelPredResolver = std::function<std::optional<Fragment>(std::string_view key, const JsonValue& condition,
                                                              std::vector<std::string>* warnings)>;

// The translation context of one condition: the table alias, how field keys
// map to columns, and where caveats go. The clause it gives is an ordinary
// fragment, placed wherever the statement needs it.
class Ctx {
 public:
  Ctx(Backend backend, std::string alias, ColumnMapping column_of, std::vector<std::string>* warnings,
      RelPredResolver resolver = {})
      : backend_(backend),
        alias_(std::move(alias)),
        column_of_(std::move(column_of)),
        warnings_(warnings),
        resolver_(std::move(resolver)) {}

  // The only entry point: empty for no condition.
  static Fragment root(Ctx& ctx, const JsonValue& filter);

  std::string ident_of(std::string_view column) const;
  // A caveat is collected when there is a warnings list, else it is the error.
  void caveat(std::string message) const;

  Backend backend() const { return backend_; }
  const std::string& alias() const { return alias_; }
  // Under an odd number of $nor groups.
  bool negated() const { return negations_ % 2 == 1; }

 private:
  Fragment logical(const JsonValue& elements, std::string_view key);
  Fragment field(std::string_view key, const JsonValue& condition);

  Backend backend_;
  std::string alias_;
  ColumnMapping column_of_;
  std::vector<std::string>* warnings_;
  RelPredResolver resolver_;
  int negations_ = 0;  // $nor groups around the field being translated
};

// A negation ($ne, $nin, $not, $nor) over a path inside a JSON column: the
// elements of an array on the path are not compared, so it may match rows
// the document database would not. A caveat: an error for a write.
inline constexpr std::string_view kNegatedJsonPathCaveat =
    "JSON 路径 \"{}\" 上的否定条件（$ne/$nin/$not/$nor）：路径经过或指向数组时不逐个比较数组元素，"
    "可能命中文档数据库不会命中的行";

// Joins the non-empty clauses with AND or OR, folding from the left.
Fragment and_group(std::vector<Fragment> clauses, std::string_view op);

// The two-valued complement of a condition: true wherever the condition is
// false or unknown, as the document database's $not and $nor are.
Fragment complement(Fragment clause);

}  // namespace velmora
