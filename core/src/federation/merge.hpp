#pragma once
// The federated merge: joins the rows of every fetch unit of a federation
// plan into the root documents, level by level, with a hash join per edge.
//
// The merge is written once, over a document adapter, so that a host binding
// can read its result objects where they lie and build its own output
// objects, while every rule of the merge stays here.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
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
  // The parent's local value is a list of keys: the rows matching any of
  // them, in row order (a value that is not an array matches none).
  bool local_array = false;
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
                                std::vector<typename A::Value>&& items, std::span<const typename A::Key> keys) {
  { a.key(std::string_view{}) } -> std::same_as<typename A::Key>;  // a member name, prepared once
  { a.results() } -> std::same_as<size_t>;
  { a.result_size(size_t{}) } -> std::same_as<std::optional<size_t>>;  // absent: not an array
  { a.rows(size_t{}) } -> std::same_as<std::span<const typename A::Doc>>;
  // Calls the function with each row's position and its member `key`
  // (none where absent), in row order. It comes before `rows` for a unit,
  // so that an adapter may read the member as it takes the row on.
  a.each_member(size_t{}, key, [](size_t, const typename A::Doc&) {});
  { a.member(doc, key) } -> std::same_as<typename A::Doc>;  // none unless an object with that member
  { a.is_object(doc) } -> std::same_as<bool>;
  { a.length(doc) } -> std::same_as<std::optional<size_t>>;  // absent: not an array
  { a.item(doc, size_t{}) } -> std::same_as<typename A::Doc>;
  { a.text(doc) } -> std::same_as<std::optional<std::string_view>>;  // a string's text
  { a.json(doc) } -> std::same_as<JsonValue>;
  // A row of a result as an output document: `take` hands row `row` of
  // unit `unit`, which is `doc`, itself over (the merge reads it afterwards
  // only to copy it, until it returns), `copy` a copy of any value.
  { a.take(size_t{}, size_t{}, doc) } -> std::same_as<typename A::Value>;
  { a.copy(doc) } -> std::same_as<typename A::Value>;
  { a.null() } -> std::same_as<typename A::Value>;
  { a.array(std::move(items)) } -> std::same_as<typename A::Value>;
  // An array of that many places, each filled once by `place` before the
  // array is read.
  { a.list(size_t{}) } -> std::same_as<typename A::Value>;
  a.place(doc, size_t{}, std::move(value));
  { a.view(held) } -> std::same_as<typename A::Doc>;
  // Inserts or replaces a member of an output object.
  a.set(doc, key, std::move(value));
  // The output document with a place for each member named by `keys` that
  // it lacks, which `set` fills later: a representation keeping its members
  // in an order places them once instead of at each `set`.
  { a.make_room(std::move(value), keys) } -> std::same_as<typename A::Value>;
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

// Join keys are mostly short ids: hashed and compared inline rather than
// through library calls made for long strings.
inline size_t key_hash(std::string_view key) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t hash = key.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t chunk = 0;
    std::memcpy(&chunk, key.data() + i, 8);
    hash = (hash ^ chunk) * kMul;
    hash ^= hash >> 29;
  }
  uint64_t tail = 0;
  for (; i < key.size(); ++i) tail = (tail << 8) | static_cast<unsigned char>(key[i]);
  hash = (hash ^ tail) * 0xFF51AFD7ED558CCDULL;
  hash ^= hash >> 32;
  hash *= kMul;
  return static_cast<size_t>(hash ^ (hash >> 29));
}

inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The rows of one unit by join key, each key's rows in row order: open
// addressing over the distinct keys, short keys held inline in the slot, so
// that indexing a row touches one line of a table the stream of rows keeps
// evicting. Once sealed, the rows of each key lie next to each other: the
// join reads them in sequence instead of following a chain from row to row.
class RowIndex {
 public:
  explicit RowIndex(size_t rows) : slots_(16) { group_of_.reserve(rows); }

  // The key of the next row: rows come in row order, each once, before `seal`.
  void add(std::string_view key) {
    const size_t hash = key_hash(key);
    Slot& slot = slots_[find(key, hash)];
    if (slot.group == kEmpty) {
      slot.group = static_cast<uint32_t>(sizes_.size());
      slot.tag = tag(hash);
      slot.size = static_cast<uint32_t>(key.size());
      if (key.size() <= kInline) {
        std::memcpy(slot.text, key.data(), key.size());
      } else {
        const uint64_t offset = keys_.size();
        std::memcpy(slot.text, &offset, sizeof offset);
        keys_.append(key);
      }
      group_of_.push_back(slot.group);
      sizes_.push_back(1);
      if (sizes_.size() * 2 > slots_.size()) grow();
      return;
    }
    group_of_.push_back(slot.group);
    ++sizes_[slot.group];
  }
  // Lays the rows out key by key: a counting sort, which keeps row order
  // within a key.
  void seal() {
    starts_.resize(sizes_.size() + 1);
    uint32_t at = 0;
    for (size_t g = 0; g < sizes_.size(); ++g) {
      starts_[g] = at;
      at += sizes_[g];
    }
    starts_.back() = at;
    order_.resize(group_of_.size());
    std::vector<uint32_t>& next = sizes_;  // reused as each key's write position
    std::copy(starts_.begin(), starts_.end() - 1, next.begin());
    for (size_t r = 0; r < group_of_.size(); ++r) order_[next[group_of_[r]]++] = static_cast<uint32_t>(r);
    group_of_ = {};
  }
  // Where the rows with the key begin in the index's order, and how many
  // there are, in row order.
  struct Run {
    uint32_t first = 0;
    uint32_t count = 0;
  };
  Run run(std::string_view key) const {
    const Slot& slot = slots_[find(key, key_hash(key))];
    if (slot.group == kEmpty) return {};
    return {starts_[slot.group], starts_[slot.group + 1] - starts_[slot.group]};
  }
  // The row at a place of the index's order.
  uint32_t row(uint32_t at) const { return order_[at]; }
  // The items of the rows in the index's order.
  template <class T>
  std::vector<T> arrange(std::span<const T> items) const {
    std::vector<T> out;
    out.reserve(order_.size());
    for (const uint32_t r : order_) out.push_back(items[r]);
    return out;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr size_t kInline = 20;
  struct alignas(32) Slot {
    uint32_t group = kEmpty;  // the key's number, in order of first row
    uint32_t size = 0;
    uint32_t tag = 0;         // the hash's high half
    char text[kInline] = {};  // the key, or its offset in keys_
  };
  static_assert(sizeof(Slot) == 32);

  static uint32_t tag(size_t hash) { return static_cast<uint32_t>(uint64_t{hash} >> 32); }

  std::string_view key_of(const Slot& slot) const {
    if (slot.size <= kInline) return {slot.text, slot.size};
    uint64_t offset = 0;
    std::memcpy(&offset, slot.text, sizeof offset);
    return std::string_view(keys_).substr(offset, slot.size);
  }

  // The slot holding the key, or the empty slot where it belongs.
  size_t find(std::string_view key, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    const uint32_t want = tag(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.group == kEmpty) return i;
      if (slot.tag == want && same_key(key_of(slot), key)) return i;
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.group == kEmpty) continue;
      size_t i = key_hash(key_of(slot)) & mask;
      while (slots_[i].group != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::string keys_;  // the keys too long to hold inline, back to back
  std::vector<uint32_t> group_of_;  // each row's key number, until sealed
  std::vector<uint32_t> sizes_;     // rows per key
  std::vector<uint32_t> starts_;    // where each key's rows begin in order_, and the end
  std::vector<uint32_t> order_;     // the rows, key by key
};

}  // namespace merge_detail

// The root documents with the rows of every unit joined in. `a` holds the
// results, one per unit of the plan, in the plan's order.
template <MergeAdapter A>
std::vector<typename A::Value> merge_federated(const JsonValue& plan, A& a) {
  using Doc = typename A::Doc;
  using Value = typename A::Value;
  const MergePlan reading(plan);
  reading.check_result_count(a.results());
  for (size_t i = 0; i < reading.units(); ++i) reading.check_rows(i, a.result_size(i));
  const std::vector<MergeEdge> edges = reading.edges();

  // A row is handed over whole the first time it is attached when nothing
  // reads it afterwards: its unit feeds one edge only. Rows read again are
  // copied each time, the root documents too when an edge joins them.
  std::vector<size_t> uses(reading.units(), 0);
  for (const MergeEdge& edge : edges) ++uses[edge.unit];

  std::vector<Value> out;
  const std::span<const Doc> roots = a.rows(0);
  out.reserve(roots.size());
  for (size_t r = 0; r < roots.size(); ++r) out.push_back(uses[0] == 0 ? a.take(0, r, roots[r]) : a.copy(roots[r]));

  std::vector<typename A::Key> root_members;
  for (const MergeEdge& edge : edges) {
    if (edge.path.empty()) root_members.push_back(a.key(edge.rel));
  }
  if (!root_members.empty()) {
    for (Value& doc : out) doc = a.make_room(std::move(doc), std::span<const typename A::Key>(root_members));
  }

  const typename A::Key oid = a.key("$oid");
  std::string scratch;
  std::vector<Doc> views;
  std::vector<Doc> parents;
  for (const MergeEdge& edge : edges) {
    const typename A::Key foreign = a.key(edge.foreign);
    merge_detail::RowIndex index(a.result_size(edge.unit).value_or(0));
    a.each_member(edge.unit, foreign,
                  [&](size_t, const Doc& value) { index.add(merge_detail::join_key(a, value, oid, scratch)); });
    index.seal();
    const std::span<const Doc> rows = a.rows(edge.unit);
    // The rows in the index's order, gathered in one pass where their loads
    // overlap, rather than one by one between the work of attaching them.
    const std::vector<Doc> arranged = index.arrange(rows);
    std::vector<bool> taken(rows.size(), edge.unit == 0 || uses[edge.unit] > 1);
    const auto attach = [&](uint32_t r, const Doc& doc) {
      if (taken[r]) return a.copy(doc);
      taken[r] = true;
      return a.take(edge.unit, r, doc);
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
    std::vector<uint32_t> matches;
    for (const Doc& parent : parents) {
      if (!a.is_object(parent)) continue;
      const Doc value = a.member(parent, local);
      if (!edge.local_array) {
        // The rows of one key are chained in row order: they go straight
        // into an array of the right size.
        const merge_detail::RowIndex::Run run = index.run(merge_detail::join_key(a, value, oid, scratch));
        if (edge.one) {
          a.set(parent, rel, run.count == 0 ? a.null() : attach(index.row(run.first), arranged[run.first]));
          continue;
        }
        Value list = a.list(run.count);
        const Doc held = a.view(list);
        for (uint32_t i = 0; i < run.count; ++i) {
          a.place(held, i, attach(index.row(run.first + i), arranged[run.first + i]));
        }
        a.set(parent, rel, std::move(list));
        continue;
      }
      matches.clear();
      if (const std::optional<size_t> size = a.length(value)) {
        for (size_t i = 0; i < *size; ++i) {
          const merge_detail::RowIndex::Run run = index.run(merge_detail::join_key(a, a.item(value, i), oid, scratch));
          for (uint32_t k = 0; k < run.count; ++k) matches.push_back(index.row(run.first + k));
        }
        std::sort(matches.begin(), matches.end());
        matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
      }
      if (edge.one) {
        a.set(parent, rel, matches.empty() ? a.null() : attach(matches.front(), rows[matches.front()]));
        continue;
      }
      Value list = a.list(matches.size());
      const Doc held = a.view(list);
      for (size_t i = 0; i < matches.size(); ++i) a.place(held, i, attach(matches[i], rows[matches[i]]));
      a.set(parent, rel, std::move(list));
    }
  }
  return out;
}

}  // namespace velmora
