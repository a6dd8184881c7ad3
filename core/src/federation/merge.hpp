#pragma once
// The federated merge: joins the rows of every fetch unit of a federation
// plan into the root documents, level by level, with a hash join per edge.
//
// The merge is written once, over a document adapter, so that a host binding
// can read its result objects where they lie and build its own output
// objects, while every rule of the merge stays here.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datasource.hpp"
#include "types.hpp"

namespace velmora {

// One join as the merge applies it.
struct MergeEdge {
  std::string rel;
  std::string local;
  std::string foreign;
  bool one = false;  // cardinality "one": the first match, or null
  std::vector<std::string> path;
  size_t unit = 0;  // position of the unit in the plan's "sources"
};

// What the merge reads of a plan: the units, the row caps and the edges.
class MergePlan {
 public:
  // Fails when "sources" is missing or not an array.
  explicit MergePlan(const JsonValue& plan);

  size_t units() const { return row_limits_.size(); }
  // Fails unless there is one result per unit.
  void check_result_count(size_t results) const;
  // Fails for a result that is not an array (`rows` absent) or holds as many
  // rows as may have been cut short, or more.
  void check_rows(size_t unit, std::optional<size_t> rows) const;
  // The edges in join order; fails for an edge without rel or cardinality
  // and for one naming no unit.
  std::vector<MergeEdge> edges() const;

 private:
  const JsonValue& plan_;
  uint64_t cap_ = 0;
  std::vector<std::optional<uint64_t>> row_limits_;  // per unit, as the plan gives them
  std::unordered_map<std::string, size_t> unit_of_key_;
};

// What the merge needs from one representation of documents. A Doc views a
// value (`Doc{}`: none); a Value is a document of the output, owned.
template <class A>
concept MergeAdapter = requires(A& a, const typename A::Doc& doc, typename A::Value&& value,
                                const typename A::Value& held, const typename A::Key& key,
                                std::vector<typename A::Value>&& items) {
  { a.key(std::string_view{}) } -> std::same_as<typename A::Key>;  // a member name, prepared once
  { a.results() } -> std::same_as<size_t>;
  { a.result_size(size_t{}) } -> std::same_as<std::optional<size_t>>;  // absent: not an array
  { a.rows(size_t{}) } -> std::same_as<std::span<const typename A::Doc>>;
  { a.member(doc, key) } -> std::same_as<typename A::Doc>;  // none unless an object with that member
  { a.is_object(doc) } -> std::same_as<bool>;
  { a.length(doc) } -> std::same_as<std::optional<size_t>>;  // absent: not an array
  { a.item(doc, size_t{}) } -> std::same_as<typename A::Doc>;
  { a.text(doc) } -> std::same_as<std::optional<std::string_view>>;  // a string's text
  { a.json(doc) } -> std::same_as<JsonValue>;
  // A row of a result as an output document: `take` hands the row itself
  // over (the merge never reads it again but to copy it), `copy` a copy.
  { a.take(doc) } -> std::same_as<typename A::Value>;
  { a.copy(doc) } -> std::same_as<typename A::Value>;
  { a.null() } -> std::same_as<typename A::Value>;
  { a.array(std::move(items)) } -> std::same_as<typename A::Value>;
  { a.view(held) } -> std::same_as<typename A::Doc>;
  // Inserts or replaces a member of an output object.
  a.set(doc, key, std::move(value));
};

// Gathers the documents reached by following `path` from each document:
// through an array, each of its elements.
template <class A>
void collect_at_path(A& a, std::span<const typename A::Doc> documents, std::span<const typename A::Key> path,
                     std::vector<typename A::Doc>& out) {
  if (path.empty()) {
    out.insert(out.end(), documents.begin(), documents.end());
    return;
  }
  for (const typename A::Doc& doc : documents) {
    const typename A::Doc next = a.member(doc, path.front());
    if (!next) continue;
    if (const std::optional<size_t> size = a.length(next)) {
      std::vector<typename A::Doc> items;
      items.reserve(*size);
      for (size_t i = 0; i < *size; ++i) items.push_back(a.item(next, i));
      collect_at_path(a, std::span<const typename A::Doc>(items), path.subspan(1), out);
    } else {
      collect_at_path(a, std::span<const typename A::Doc>(&next, 1), path.subspan(1), out);
    }
  }
}

namespace merge_detail {

// The text a join value is matched by (`id_key`): a missing value is null.
template <class A>
std::string_view join_key(A& a, const typename A::Doc& value, const typename A::Key& oid, std::string& scratch) {
  if (!value) return "null";
  if (std::optional<std::string_view> text = a.text(value)) return *text;
  if (a.is_object(value)) {
    if (const typename A::Doc inner = a.member(value, oid)) {
      if (std::optional<std::string_view> text = a.text(inner)) return *text;
    }
  }
  scratch = id_key(a.json(value));
  return scratch;
}

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The rows of one unit by join key, each key's rows in row order.
class RowIndex {
 public:
  static constexpr uint32_t kEnd = UINT32_MAX;

  void add(std::string_view key, uint32_t row) {
    next_.push_back(kEnd);
    auto it = chains_.find(key);
    if (it == chains_.end()) {
      chains_.emplace(std::string(key), Chain{row, row});
      return;
    }
    next_[it->second.last] = row;
    it->second.last = row;
  }
  uint32_t first(std::string_view key) const {
    auto it = chains_.find(key);
    return it == chains_.end() ? kEnd : it->second.first;
  }
  uint32_t next(uint32_t row) const { return next_[row]; }

 private:
  struct Chain {
    uint32_t first;
    uint32_t last;
  };
  std::unordered_map<std::string, Chain, KeyHash, std::equal_to<>> chains_;
  std::vector<uint32_t> next_;
};

}  // namespace merge_detail

// The root documents with the rows of every unit joined in. `a` holds the
// results, one per unit of the plan, in the plan's order.
template <MergeAdapter A>
std::vector<typename A::Value> merge_federated(const JsonValue& plan, A& a) {
  using Doc = typename A::Doc;
  using Value = typename A::Value;
  const MergePlan spec(plan);
  spec.check_result_count(a.results());
  for (size_t i = 0; i < spec.units(); ++i) spec.check_rows(i, a.result_size(i));
  const std::vector<MergeEdge> edges = spec.edges();

  // A row is handed over whole the first time it is attached when nothing
  // reads it afterwards: its unit feeds one edge only. Rows read again are
  // copied each time, the root documents too when an edge joins them.
  std::vector<size_t> uses(spec.units(), 0);
  for (const MergeEdge& edge : edges) ++uses[edge.unit];

  std::vector<Value> out;
  const std::span<const Doc> roots = a.rows(0);
  out.reserve(roots.size());
  for (const Doc& row : roots) out.push_back(uses[0] == 0 ? a.take(row) : a.copy(row));

  const typename A::Key oid = a.key("$oid");
  std::string scratch;
  std::vector<Doc> views;
  std::vector<Doc> parents;
  for (const MergeEdge& edge : edges) {
    const std::span<const Doc> rows = a.rows(edge.unit);
    const typename A::Key foreign = a.key(edge.foreign);
    merge_detail::RowIndex index;
    for (size_t r = 0; r < rows.size(); ++r) {
      index.add(merge_detail::join_key(a, a.member(rows[r], foreign), oid, scratch), static_cast<uint32_t>(r));
    }
    std::vector<bool> taken(rows.size(), edge.unit == 0 || uses[edge.unit] > 1);
    const auto attach = [&](uint32_t r) {
      if (taken[r]) return a.copy(rows[r]);
      taken[r] = true;
      return a.take(rows[r]);
    };

    std::vector<typename A::Key> path;
    path.reserve(edge.path.size());
    for (const std::string& name : edge.path) path.push_back(a.key(name));
    views.clear();
    for (const Value& doc : out) views.push_back(a.view(doc));
    parents.clear();
    collect_at_path(a, std::span<const Doc>(views), std::span<const typename A::Key>(path), parents);

    const typename A::Key local = a.key(edge.local);
    const typename A::Key rel = a.key(edge.rel);
    for (const Doc& parent : parents) {
      if (!a.is_object(parent)) continue;
      uint32_t r = index.first(merge_detail::join_key(a, a.member(parent, local), oid, scratch));
      if (edge.one) {
        a.set(parent, rel, r == merge_detail::RowIndex::kEnd ? a.null() : attach(r));
        continue;
      }
      std::vector<Value> matches;
      for (; r != merge_detail::RowIndex::kEnd; r = index.next(r)) matches.push_back(attach(r));
      a.set(parent, rel, a.array(std::move(matches)));
    }
  }
  return out;
}

}  // namespace velmora
