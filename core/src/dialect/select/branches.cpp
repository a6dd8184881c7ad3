#include "dialect/select/branches.hpp"

#include <optional>

#include "dialect/backend.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kAlias = "br";
constexpr std::string_view kColumn = "n";

}  // namespace

Branches::Branches(Backend backend, const std::vector<Join>& joins, const std::vector<bool>& kept)
    : backend_(backend), of_(joins.size()), gated_(joins.size(), false) {
  // A to-many leaf is a to-many join with no to-many join below it; a
  // nested join always comes after its parent, so one pass from the end
  // sees every descendant first.
  std::vector<bool> many_below(joins.size(), false);
  std::vector<size_t> leaves;
  for (size_t i = joins.size(); i-- > 0;) {
    if (!kept[i]) continue;
    const bool many = !joins[i].one;
    if (many && !many_below[i]) leaves.push_back(i);
    if (joins[i].parent && (many || many_below[i])) many_below[*joins[i].parent] = true;
  }
  count_ = leaves.size();
  if (count_ < 2) return;
  // Branches are numbered in join order, so a relation's rows come before
  // those of a sibling that follows it.
  for (size_t b = 0; b < count_; ++b) {
    const size_t leaf = leaves[count_ - 1 - b];
    for (std::optional<size_t> j = leaf; j; j = joins[*j].parent) {
      if (!joins[*j].one) of_[*j].push_back(b);
    }
  }
  for (size_t i = 0; i < joins.size(); ++i) {
    const std::optional<size_t> parent = joins[i].parent;
    gated_[i] = !of_[i].empty() && (!parent || of_[*parent] != of_[i]);
  }
}

std::string Branches::source() const {
  std::string numbers = concat({"SELECT 0 AS ", quote_ident(backend_, kColumn)});
  for (size_t b = 1; b < count_; ++b) numbers += concat({" UNION ALL SELECT ", std::to_string(b)});
  return concat({" CROSS JOIN (", numbers, ") ", kAlias});
}

std::string Branches::condition(size_t i) const {
  const std::vector<size_t>& mine = of_[i];
  if (!split() || !gated_[i]) return {};
  const std::string column = concat({kAlias, ".", quote_ident(backend_, kColumn)});
  if (mine.size() == 1) return concat({column, " = ", std::to_string(mine.front())});
  std::vector<std::string> numbers;
  for (size_t b : mine) numbers.push_back(std::to_string(b));
  return concat({column, " IN (", join_texts(numbers, ", "), ")"});
}

std::string Branches::order() const {
  return concat({kAlias, ".", quote_ident(backend_, kColumn), " ASC"});
}

}  // namespace velmora
