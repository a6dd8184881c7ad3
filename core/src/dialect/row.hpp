#pragma once
// Folds the flat rows of a SELECT back into the nested documents the
// document database would have returned, guided by the statement's shape.
//
// The fold is written once, over a row adapter, so that a host binding can
// read its own row objects where they lie and build its own result objects,
// while every rule of the fold stays here. `JsonValue` rows are one such
// representation (`restore_rows`).

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

// Reads the shape (its errors are returned); rows that are not an array
// count as none.
JsonValue restore_rows_json(const JsonValue& shape, const JsonValue& rows);
JsonValue restore_rows(const RowShape& shape, const JsonArray& rows);

// One document from the rows that belong to it; `present` is the stored
// document's key list, given only at the top level.
JsonValue build_object(const std::vector<const RowCol*>& columns, const std::vector<const JsonValue*>& rows,
                       size_t depth, const std::string* present);

// ---- The fold over a row adapter ------------------------------------------------

// A cell as the fold inspects it. Numbers and texts are given in their
// planner form: a representation that has no such value (a non-finite
// float) reports what it converts to.
struct CellView {
  enum class Kind : uint8_t { Missing, Null, Bool, Unsigned, Signed, Double, String, Other };
  Kind kind = Kind::Missing;
  bool flag = false;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string_view text;  // valid while the cell is held

  bool is_null() const { return kind == Kind::Missing || kind == Kind::Null; }
  static CellView of(const JsonValue* value);
};

// What the fold needs from one representation of rows and documents.
// Cells are addressed by slot: slot i is the alias of column i of the column
// list the adapter was made for, the slot after the last column the present
// alias. A row that is not an object (and `Row{}`) has no cells.
template <class A>
concept RowAdapter = requires(A& a, const typename A::Row& row, const typename A::Cell& cell,
                              typename A::Value&& value, typename A::Object& object, JsonValue&& json,
                              const std::string& key, std::span<typename A::Value> items) {
  { a.cell(row, size_t{}) } -> std::same_as<typename A::Cell>;
  { a.is_null(cell) } -> std::same_as<bool>;  // missing, or null once converted
  { a.view(cell) } -> std::same_as<CellView>;
  { a.json(cell) } -> std::same_as<JsonValue>;            // the whole cell as a planner value
  { a.value(cell) } -> std::same_as<typename A::Value>;   // the cell unchanged (missing: null)
  { a.null() } -> std::same_as<typename A::Value>;
  { a.boolean(true) } -> std::same_as<typename A::Value>;
  { a.from_json(std::move(json)) } -> std::same_as<typename A::Value>;
  // Room for that many members. `in_order`: every set and child on this
  // object, and on the objects child gives below it, comes in ascending key
  // order, each key once; child may be asked again only for the key it was
  // last asked for.
  { a.object(size_t{}, bool{}) } -> std::same_as<typename A::Object>;
  // Inserts or replaces a member; keys iterate in ascending byte order. Keys
  // are path segments of the columns, which outlive the fold.
  a.set(object, key, std::move(value));
  // The member as an object to add to: an absent key gets an empty object;
  // nullptr when the member holds anything else.
  { a.child(object, key) } -> std::same_as<typename A::Object*>;
  { a.finish(std::move(object)) } -> std::same_as<typename A::Value>;
  { a.array(items) } -> std::same_as<typename A::Value>;  // takes the items
};

// The half of a row adapter that builds the documents as planner values,
// whatever the cells are.
struct JsonDocs {
  using Value = JsonValue;
  using Object = JsonValue;

  JsonValue null() const { return JsonValue(); }
  JsonValue boolean(bool b) const { return JsonValue(b); }
  JsonValue from_json(JsonValue&& value) const { return std::move(value); }
  JsonValue object(size_t members, bool in_order) const;
  void set(JsonValue& doc, const std::string& key, JsonValue&& value) const;
  JsonValue* child(JsonValue& doc, const std::string& key) const;
  JsonValue finish(JsonValue&& doc) const { return std::move(doc); }
  JsonValue array(std::span<JsonValue> items) const;
};

namespace row_fold {

// A column with the slot its cells are read from.
struct Slot {
  const RowCol* col;
  size_t slot;
};

struct Relation;

// What build_object does at one depth, worked out once per shape instead of
// once per document.
struct Level {
  std::vector<Slot> scalars;  // placed by the scalar phase, in shape order
  std::vector<Relation> relations;  // in order of first appearance
  // The order the document is built in: the scalars, then the relations;
  // or, when no column's key path is a prefix of another's (nothing is
  // replaced or added to, so order cannot change the result), all of them
  // by key path, which builds every object in key order.
  struct Step {
    bool relation;
    size_t index;
  };
  std::vector<Step> steps;
  bool in_order = false;
  size_t members = 0;  // an estimate of the keys of one document
};

// The last segment of a relation column that holds a related row's
// "__present" list: it restores that row's nulls, as the root's list does.
inline constexpr std::string_view kPresenceSegment = "__present";

struct Relation {
  const std::string* name;
  bool one;
  std::optional<size_t> child_id;  // slot of the child identity column
  std::optional<size_t> present;  // slot of the related rows' "__present" lists
  std::vector<size_t> slots;  // every column of the relation, for the outer-join test
  Level level;
};

Level plan(std::span<const Slot> columns, size_t depth);
// The longest path among the columns: the deepest level the fold reaches.
size_t max_depth(std::span<const Slot> columns);

std::optional<bool> bool_of(const CellView& value);
// JSON text from the database, parsed within the nesting the planner allows
// for the rest of the document; discarded when it is not JSON.
JsonValue parse_json_cell(std::string_view text, const RowCol& col);
bool lists_key(std::optional<std::string_view> present, std::string_view key);

// The grouping key of an identity cell: a kind tag and the value's bytes.
// Two cells share a key exactly when their compact JSON texts are equal (so
// 1, 1.0, "1" and true are four keys). Containers, rare as identities, are
// keyed by their text.
struct IdentityKey {
  char tag = 'n';
  std::string_view bytes;  // into `word`, `text` or the cell's own text
  uint64_t word = 0;
  std::string text;

  IdentityKey() = default;
  // A copy points into its own `word` and `text`.
  IdentityKey(const IdentityKey& other) : tag(other.tag), bytes(other.bytes), word(other.word), text(other.text) {
    repoint(other);
  }
  IdentityKey& operator=(const IdentityKey& other) {
    tag = other.tag;
    bytes = other.bytes;
    word = other.word;
    text = other.text;
    repoint(other);
    return *this;
  }

 private:
  void repoint(const IdentityKey& other) {
    if (bytes.data() == reinterpret_cast<const char*>(&other.word)) {
      bytes = std::string_view(reinterpret_cast<const char*>(&word), sizeof word);
    } else if (!other.text.empty() && bytes.data() == other.text.data()) {
      bytes = text;
    }
  }
};
void scalar_key(const CellView& value, IdentityKey& out);
void json_key(const JsonValue& value, IdentityKey& out);

// Numbers keys by first appearance. Rows that join no other take a number
// of their own (`fresh`), so they need no key at all.
class KeyIndex {
 public:
  // Forgets every key; room for `expected` keys.
  void reset(size_t expected);
  size_t index(const IdentityKey& key);
  size_t fresh() { return count_++; }
  size_t size() const { return count_; }

 private:
  struct Entry {
    char tag = 0;
    std::string bytes;  // reused across resets
    uint64_t hash = 0;
    size_t index = 0;
  };
  void grow();

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry + 1; 0 is empty
  size_t stored_ = 0;
  size_t count_ = 0;
  size_t last_ = 0;  // the entry found or added last
};

// Rows in group order: the rows of group g are ordered[offsets[g], offsets[g + 1]).
template <class Row>
struct Groups {
  std::vector<size_t> group_of;  // per input row; npos when it joins no group
  std::vector<size_t> offsets;
  std::vector<Row> ordered;

  static constexpr size_t npos = static_cast<size_t>(-1);

  void start(size_t rows) { group_of.assign(rows, npos); }
  void sort(std::span<const Row> rows, size_t groups) {
    offsets.assign(groups + 1, 0);
    for (size_t g : group_of) {
      if (g != npos) ++offsets[g + 1];
    }
    for (size_t g = 0; g < groups; ++g) offsets[g + 1] += offsets[g];
    ordered.resize(offsets[groups]);
    for (size_t r = 0; r < rows.size(); ++r) {
      if (group_of[r] != npos) ordered[offsets[group_of[r]]++] = rows[r];
    }
    for (size_t g = groups; g > 0; --g) offsets[g] = offsets[g - 1];
    offsets[0] = 0;
  }
  std::span<const Row> rows_of(size_t g) const {
    return std::span<const Row>(ordered).subspan(offsets[g], offsets[g + 1] - offsets[g]);
  }
};

}  // namespace row_fold

template <RowAdapter A>
class RowFold {
 public:
  using Row = typename A::Row;
  using Cell = typename A::Cell;
  using Value = typename A::Value;
  using Object = typename A::Object;

  explicit RowFold(A& adapter) : a_(adapter) {}

  // The adapter's slots are the shape's columns, then its present alias.
  Value restore(const RowShape& shape, std::span<const Row> rows) {
    std::vector<row_fold::Slot> columns;
    columns.reserve(shape.columns.size());
    const RowCol* identity = nullptr;
    size_t identity_slot = 0;
    for (size_t i = 0; i < shape.columns.size(); ++i) {
      const RowCol& col = shape.columns[i];
      columns.push_back({&col, i});
      if (identity == nullptr && !col.is_array && col.path.size() == 1 && col.path[0] == "_id") {
        identity = &col;
        identity_slot = i;
      }
    }
    const row_fold::Level level = prepare(columns, 0);

    // A row without an identity stands alone; a null identity is a key like
    // any other.
    row_fold::KeyIndex index;
    index.reset(identity != nullptr ? rows.size() : 0);
    row_fold::Groups<Row> groups;
    groups.start(rows.size());
    row_fold::IdentityKey key;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (identity == nullptr) {
        groups.group_of[r] = index.fresh();
        continue;
      }
      const Cell id = a_.cell(rows[r], identity_slot);
      groups.group_of[r] = identity_key(id, key) ? index.index(key) : index.fresh();
    }
    groups.sort(rows, index.size());

    std::vector<Value> docs;
    docs.reserve(index.size());
    const size_t present_slot = shape.columns.size();
    for (size_t g = 0; g < index.size(); ++g) {
      const std::span<const Row> group = groups.rows_of(g);
      std::optional<std::string_view> present;
      Cell list{};  // holds the present text while the document is built
      if (shape.present) {
        list = a_.cell(group.front(), present_slot);
        const CellView view = a_.view(list);
        if (view.kind == CellView::Kind::String) present = view.text;
      }
      docs.push_back(build(level, group, 0, present));
    }
    return a_.array(docs);
  }

  // One document from the given columns (slots as the adapter numbers
  // them) at the given depth.
  Value build_object(std::span<const row_fold::Slot> columns, std::span<const Row> rows, size_t depth,
                     std::optional<std::string_view> present) {
    const row_fold::Level level = prepare(columns, depth);
    return build(level, rows, depth, present);
  }

  // Places one value; `is_null` tells whether it is null.
  void merge(Object& doc, std::span<const std::string> path, Value&& value, bool is_null,
             std::optional<std::string_view> present, bool always) {
    if (path.empty()) return;
    if (path.size() >= 2) {
      // A nested leaf that is not written leaves no empty parents behind.
      if (is_null && !always) return;
      Object* child = a_.child(doc, path[0]);
      if (child == nullptr) return;
      // The present list names top-level keys only: it says nothing below.
      merge(*child, path.subspan(1), std::move(value), is_null, std::nullopt, always);
      return;
    }
    if (is_null && !always && !row_fold::lists_key(present, path[0])) return;
    a_.set(doc, path[0], std::move(value));
  }

 private:
  // Grouping buffers of one depth, reused by every document at that depth.
  struct Scratch {
    row_fold::KeyIndex index;
    row_fold::Groups<Row> groups;
    std::vector<Value> items;
    row_fold::IdentityKey key;
  };

  row_fold::Level prepare(std::span<const row_fold::Slot> columns, size_t depth) {
    // One scratch per depth, sized up front: a level's buffers stay in use
    // while the levels below it are built.
    scratch_.resize(row_fold::max_depth(columns) + 1);
    return row_fold::plan(columns, depth);
  }

  // False when the row has no identity there (the row stands alone).
  bool identity_key(const Cell& id, row_fold::IdentityKey& key) {
    const CellView view = a_.view(id);
    if (view.kind == CellView::Kind::Missing) return false;
    if (view.kind == CellView::Kind::Other) {
      row_fold::json_key(a_.json(id), key);
    } else {
      row_fold::scalar_key(view, key);
    }
    return true;
  }

  Value build(const row_fold::Level& level, std::span<const Row> rows, size_t depth,
              std::optional<std::string_view> present) {
    Object doc = a_.object(level.members, level.in_order);
    const Row first = rows.empty() ? Row{} : rows.front();
    for (const row_fold::Level::Step& step : level.steps) {
      if (step.relation) {
        // Replaces whatever the scalar phase put there.
        const row_fold::Relation& relation = level.relations[step.index];
        a_.set(doc, *relation.name, gather(relation, rows, depth));
      } else {
        const row_fold::Slot& column = level.scalars[step.index];
        place(doc, *column.col, depth, a_.cell(first, column.slot), present);
      }
    }
    return a_.finish(std::move(doc));
  }

  void place(Object& doc, const RowCol& col, size_t depth, const Cell& cell, std::optional<std::string_view> present) {
    const std::span<const std::string> path = std::span(col.path).subspan(depth);
    if (!col.json && !col.bool_) {
      const bool is_null = a_.is_null(cell);
      merge(doc, path, is_null ? a_.null() : a_.value(cell), is_null, present, col.always);
      return;
    }
    const CellView view = a_.view(cell);
    if (col.json && view.kind == CellView::Kind::String) {
      JsonValue parsed = row_fold::parse_json_cell(view.text, col);
      if (!parsed.is_discarded()) {
        // The JSON null literal is a value the document has, unlike SQL NULL.
        const bool is_null = parsed.is_null();
        if (col.bool_) {
          if (auto b = row_fold::bool_of(CellView::of(&parsed))) {
            merge(doc, path, a_.boolean(*b), false, present, col.always);
            return;
          }
        }
        merge(doc, path, a_.from_json(std::move(parsed)), is_null, present, col.always || is_null);
        return;
      }
    }
    if (col.bool_) {
      if (auto b = row_fold::bool_of(view)) {
        merge(doc, path, a_.boolean(*b), false, present, col.always);
        return;
      }
    }
    const bool is_null = view.is_null();
    merge(doc, path, is_null ? a_.null() : a_.value(cell), is_null, present, col.always);
  }

  Value gather(const row_fold::Relation& relation, std::span<const Row> rows, size_t depth) {
    Scratch& s = scratch_[depth];
    s.index.reset(rows.size());
    s.groups.start(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      const Row& row = rows[r];
      if (relation.child_id) {
        const Cell id = a_.cell(row, *relation.child_id);
        if (!a_.is_null(id)) {
          identity_key(id, s.key);
          s.groups.group_of[r] = s.index.index(s.key);
          continue;
        }
      }
      // Rows where every column of the relation is null stem from an outer
      // join that found nothing; the others without an identity stand alone.
      for (size_t slot : relation.slots) {
        if (!a_.is_null(a_.cell(row, slot))) {
          s.groups.group_of[r] = s.index.fresh();
          break;
        }
      }
    }
    const size_t children = s.index.size();
    s.groups.sort(rows, children);
    if (relation.one) {
      return children == 0 ? a_.null() : build_child(relation, s.groups.rows_of(0), depth);
    }
    s.items.clear();
    s.items.reserve(children);
    for (size_t c = 0; c < children; ++c) s.items.push_back(build_child(relation, s.groups.rows_of(c), depth));
    Value out = a_.array(s.items);
    s.items.clear();
    return out;
  }

  // One related document, with its row's present list when it has one.
  Value build_child(const row_fold::Relation& relation, std::span<const Row> rows, size_t depth) {
    std::optional<std::string_view> present;
    Cell list{};  // holds the present text while the document is built
    if (relation.present && !rows.empty()) {
      list = a_.cell(rows.front(), *relation.present);
      const CellView view = a_.view(list);
      if (view.kind == CellView::Kind::String) present = view.text;
    }
    return build(relation.level, rows, depth + 1, present);
  }

  A& a_;
  std::vector<Scratch> scratch_;
};

}  // namespace velmora
