#pragma once
// Sibling to-many relations joined side by side repeat each other's rows: a
// document with 100 rows in each of three relations would come back in a
// million rows. When the to-many relations of a statement do not lie on one
// chain, each chain that ends in a to-many leaf gets a branch of its own:
// the document's rows are taken once per branch (a cross join with the
// branch numbers), and a to-many join matches only on the branches of the
// chains it belongs to. A document then comes back in about as many rows as
// it has related rows, summed over the branches, and each branch's rows keep
// the relations' own order for the fold.

#include <cstddef>
#include <string>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/select/lookup_join.hpp"

namespace velmora {

class Branches {
 public:
  // `kept`: the joins the statement renders, by index.
  Branches(Backend backend, const std::vector<Join>& joins, const std::vector<bool>& kept);

  // False when at most one chain of to-many relations is joined: the joins
  // then multiply nothing and are rendered as they are.
  bool split() const { return count_ > 1; }
  // " CROSS JOIN (SELECT 0 AS n UNION ALL ...) br", ahead of the joins.
  std::string source() const;
  // The condition on the parent row that keeps join i to its branches;
  // empty for a join on every branch (a to-one relation multiplies no row)
  // and for one on its parent's branches (its parent is null elsewhere).
  std::string condition(size_t i) const;
  // The ORDER BY item that gives each document's rows branch by branch.
  std::string order() const;

 private:
  Backend backend_;
  size_t count_ = 0;
  std::vector<std::vector<size_t>> of_;  // per join: its branches, ascending
  std::vector<bool> gated_;
};

}  // namespace velmora
