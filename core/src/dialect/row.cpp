/*
 * Turns flat result rows back into nested documents. CellView gives a typed look at one cell.
 * row_fold::plan splits the columns, by path depth, into a tree of Levels made of scalar members
 * and array relations with their child id and presence slots. KeyIndex numbers the distinct
 * identity keys that scalar_key and json_key build, so rows of the same element get the same
 * number. JsonRows adapts JsonValue rows for RowFold. build_object and restore_rows hand RowFold
 * the columns' slots and the rows as pointers.
 */
#include "dialect/row.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>

#include "error.hpp"
#include "hash_slots.hpp"
#include "json_read.hpp"
#include "text.hpp"

namespace velmora {

CellView CellView::of(const JsonValue* value) {
  CellView view;
  // A null pointer returns the view as default-constructed; an explicit JSON null gets Kind::Null.
  if (value == nullptr) return view;
  switch (value->type()) {
    case JsonValue::value_t::null:
      view.kind = Kind::Null;
      break;
    case JsonValue::value_t::boolean:
      view.kind = Kind::Bool;
      view.flag = value->get<bool>();
      break;
    case JsonValue::value_t::number_unsigned:
      view.kind = Kind::Unsigned;
      view.u = value->get<uint64_t>();
      break;
    case JsonValue::value_t::number_integer:
      view.kind = Kind::Signed;
      view.i = value->get<int64_t>();
      break;
    case JsonValue::value_t::number_float:
      view.kind = Kind::Double;
      view.d = value->get<double>();
      break;
    case JsonValue::value_t::string:
      view.kind = Kind::String;
      view.text = value->get_ref<const std::string&>();
      break;
    // Objects, arrays and any other JSON type fall to Other.
    default:
      view.kind = Kind::Other;
      break;
  }
  return view;
}

namespace row_fold {
namespace {

constexpr std::string_view kJsonTooDeep = "列 {} 的 JSON 文本嵌套超过 {} 层：拒绝还原";

// Byte order of key paths, segment by segment.
bool path_less(std::span<const std::string> a, std::span<const std::string> b) {
  // For example, [a] sorts before [a, b], and [a, b] sorts before [b].
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool is_prefix(std::span<const std::string> a, std::span<const std::string> b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Scalars are keyed by their path below depth, relations by their name alone. If no key in sorted
// order is a prefix of the next, steps follow path order and in_order is set. Otherwise steps list
// all scalars, then all relations, in input order.
void order_steps(Level& level, size_t depth) {
  struct Keyed {
    std::span<const std::string> path;
    Level::Step step;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(level.scalars.size() + level.relations.size());
  for (size_t i = 0; i < level.scalars.size(); ++i) {
    keyed.push_back({std::span(level.scalars[i].col->path).subspan(depth), {false, i}});
  }
  for (size_t i = 0; i < level.relations.size(); ++i) {
    keyed.push_back({std::span(level.relations[i].name, 1), {true, i}});
  }
  // stable_sort keeps equal keys in input order, so a scalar comes before a relation with the same
  // key.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return path_less(a.path, b.path); });
  // Sorted, a path that is a prefix of others comes right before them.
  level.in_order = std::adjacent_find(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
                     // A scalar path [a] next to relation a gives equal keys, which count as a
                     // prefix, so the level is not in order.
                     return is_prefix(a.path, b.path);
                   }) == keyed.end();
  if (level.in_order) {
    for (const Keyed& k : keyed) level.steps.push_back(k.step);
    return;
  }
  for (size_t i = 0; i < level.scalars.size(); ++i) level.steps.push_back({false, i});
  for (size_t i = 0; i < level.relations.size(); ++i) level.steps.push_back({true, i});
}

}  // namespace

Level plan(std::span<const Slot> columns, size_t depth) {
  Level level;
  std::vector<const std::string*> names;
  for (const Slot& s : columns) {
    const size_t n = s.col->path.size();
    // A column whose path ends here is a scalar. So is a deeper non-array column, which keeps its
    // longer path.
    if (n == depth + 1 || (n > depth + 1 && !s.col->is_array)) level.scalars.push_back(s);
    if (s.col->is_array && n > depth + 1) {
      const std::string& name = s.col->path[depth];
      // Relation names are collected once each, in the order they first appear.
      if (std::none_of(names.begin(), names.end(), [&](const std::string* r) { return *r == name; })) {
        names.push_back(&name);
      }
    }
  }
  for (const std::string* name : names) {
    std::vector<Slot> cols;
    for (const Slot& s : columns) {
      if (s.col->is_array && s.col->path.size() > depth + 1 && s.col->path[depth] == *name) cols.push_back(s);
    }
    // cols cannot be empty: the name was taken from a column that meets this same test.
    const RowCol& head = *cols.front().col;
    // The relation's one flag is head.ones at this depth when the list reaches that far, else
    // head.one.
    Relation relation{name, depth < head.ones.size() ? head.ones[depth] : head.one, std::nullopt, std::nullopt, {},
                      {}};
    std::vector<Slot> fields;
    for (const Slot& s : cols) {
      const bool direct = s.col->path.size() == depth + 2;
      // A direct "_id" becomes the child id and still stays a field of the child level.
      if (!relation.child_id && direct && s.col->path[depth + 1] == "_id") relation.child_id = s.slot;
      relation.slots.push_back(s.slot);
      // Every slot, presence included, goes in relation.slots. Only the first direct presence
      // column is kept out of the child's fields.
      if (!relation.present && direct && s.col->path[depth + 1] == kPresenceSegment) {
        relation.present = s.slot;
      } else {
        fields.push_back(s);
      }
    }
    // The child level is planned at the next depth from the fields alone.
    relation.level = plan(fields, depth + 1);
    level.relations.push_back(std::move(relation));
  }
  level.members = level.scalars.size() + level.relations.size();
  order_steps(level, depth);
  return level;
}

size_t max_depth(std::span<const Slot> columns) {
  size_t depth = 0;
  // The longest path size, or 0 when there are no columns.
  for (const Slot& s : columns) depth = std::max(depth, s.col->path.size());
  return depth;
}

// Reads 1 as true and 0 as false, from an integer, a double or a string that parses whole as a
// number. For example "1.0" gives true, while "2" and "1x" give nullopt. Other kinds, Bool among
// them, give nullopt.
std::optional<bool> bool_of(const CellView& value) {
  double d = 0;
  switch (value.kind) {
    case CellView::Kind::Unsigned:
      d = static_cast<double>(value.u);
      break;
    case CellView::Kind::Signed:
      d = static_cast<double>(value.i);
      break;
    case CellView::Kind::Double:
      d = value.d;
      break;
    case CellView::Kind::String: {
      const std::string_view text = value.text;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
  }
  if (d == 1) return true;
  if (d == 0) return false;
  return std::nullopt;
}

JsonValue parse_json_cell(std::string_view text, const RowCol& col) {
  // The limit is kMaxJsonDepth less the column's path length, so the nested value and its place in
  // the document stay within one overall depth.
  const int limit = kMaxJsonDepth - static_cast<int>(col.path.size());
  if (auto value = read_json_fast(text, limit)) return std::move(*value);
  const char* begin = text.data();
  const char* end = begin + text.size();
  // Used only when the fast reader returns no value. It fails on any object or array that opens at
  // depth limit or deeper.
  JsonValue::parser_callback_t guard = [&](int depth, JsonValue::parse_event_t event, JsonValue&) {
    if ((event == JsonValue::parse_event_t::object_start || event == JsonValue::parse_event_t::array_start) &&
        depth >= limit) {
      fail(kJsonTooDeep, {col.alias, std::to_string(limit)});
    }
    return true;
  };
  // With exceptions off, nlohmann's parser returns a discarded value for malformed text instead of
  // throwing.
  return JsonValue::parse(begin, end, guard, false);
}

bool lists_key(std::optional<std::string_view> present, std::string_view key) {
  if (!present) return false;
  // A key is found only between two commas: in ",a,bc," the key bc is listed and b is not.
  return present->find(concat({",", key, ","})) != std::string_view::npos;
}

// The tag gives the kind and bytes the value. Numbers point bytes at out.word, so bytes is valid
// only while out is not moved or copied.
void scalar_key(const CellView& value, IdentityKey& out) {
  const auto number = [&](char tag, uint64_t word) {
    out.tag = tag;
    out.word = word;
    out.bytes = std::string_view(reinterpret_cast<const char*>(&out.word), sizeof out.word);
  };
  switch (value.kind) {
    case CellView::Kind::Bool:
      out.tag = value.flag ? 't' : 'f';
      out.bytes = {};
      return;
    case CellView::Kind::Unsigned:
      number('u', value.u);
      return;
    case CellView::Kind::Signed:
      // A non-negative signed integer has the text of the unsigned one.
      number(value.i >= 0 ? 'u' : 'i', static_cast<uint64_t>(value.i));
      return;
    case CellView::Kind::Double:
      // Doubles print shortest-exact with a fraction or exponent: one text
      // per bit pattern, none shared with an integer. Non-finite ones print
      // as null.
      if (std::isfinite(value.d)) {
        number('d', std::bit_cast<uint64_t>(value.d));
        return;
      }
      // A non-finite double falls through to 'n', the same key as null.
      break;
    case CellView::Kind::String:
      out.tag = 's';
      out.bytes = value.text;
      return;
    default:
      break;
  }
  // Null, missing, non-finite and Other values all share tag 'n' with empty bytes, so they are one
  // key.
  out.tag = 'n';
  out.bytes = {};
}

void json_key(const JsonValue& value, IdentityKey& out) {
  out.tag = 'j';
  // bytes views the text that out owns.
  out.text = json_text(value);
  out.bytes = out.text;
}

void KeyIndex::reset(size_t expected) {
  // entries_ is kept, so its Entry buffers are reused after a reset; only the stored and counted
  // totals go back to zero.
  slots_.assign(slot_capacity(expected), 0);
  stored_ = 0;
  count_ = 0;
}

void KeyIndex::grow() {
  slots_.assign(slots_.size() * 2, 0);
  for (size_t e = 0; e < stored_; ++e) {
    // Each entry is reinserted by its saved hash. A slot holds its entry's position plus one, so 0
    // marks an empty slot.
    const size_t i = probe(slots_.size(), entries_[e].hash, [&](size_t s) { return slots_[s] == 0; });
    slots_[i] = static_cast<uint32_t>(e + 1);
  }
}

// Returns the dense number of the key; a new key gets the next number from count_.
size_t KeyIndex::index(const IdentityKey& key) {
  // The rows of one document mostly come together: the last key first.
  if (stored_ > 0) {
    const Entry& last = entries_[last_];
    // The fast path compares tag and bytes without hashing.
    if (last.tag == key.tag && last.bytes == key.bytes) return last.index;
  }
  // At most two thirds full.
  if ((stored_ + 1) * 3 > slots_.size() * 2) grow();
  // The tag seeds the top byte of the hash, so equal bytes under different tags, such as 'u' and
  // 'd' words, hash apart.
  const uint64_t hash = hash_bytes(key.bytes, static_cast<uint64_t>(static_cast<unsigned char>(key.tag)) << 56);
  const size_t i = probe(slots_.size(), hash, [&](size_t s) {
    if (slots_[s] == 0) return true;
    const Entry& entry = entries_[slots_[s] - 1];
    return entry.hash == hash && entry.tag == key.tag && entry.bytes == key.bytes;
  });
  if (slots_[i] != 0) {
    last_ = slots_[i] - 1;
    return entries_[last_].index;
  }
  // Entries left from before a reset are overwritten in place rather than appended.
  if (stored_ == entries_.size()) entries_.emplace_back();
  Entry& entry = entries_[stored_];
  entry.tag = key.tag;
  entry.bytes.assign(key.bytes);
  entry.hash = hash;
  entry.index = count_++;
  last_ = stored_;
  slots_[i] = static_cast<uint32_t>(++stored_);
  return entry.index;
}

}  // namespace row_fold

namespace {

// Planner values as rows and documents: cells are members, documents are
// built as JsonValue objects.
class JsonRows : public JsonDocs {
 public:
  using Row = const JsonValue*;
  using Cell = const JsonValue*;

  explicit JsonRows(std::vector<const std::string*> aliases) : aliases_(std::move(aliases)) {}

  // A cell is the row's member named by the slot's alias; a null row has no cells.
  Cell cell(const Row& row, size_t slot) const { return row != nullptr ? member(*row, *aliases_[slot]) : nullptr; }
  // A missing member counts as null, the same as an explicit JSON null.
  bool is_null(const Cell& cell) const { return cell == nullptr || cell->is_null(); }
  CellView view(const Cell& cell) const { return CellView::of(cell); }
  JsonValue json(const Cell& cell) const { return cell != nullptr ? *cell : JsonValue(); }
  JsonValue value(const Cell& cell) const { return cell != nullptr ? *cell : JsonValue(); }

 private:
  std::vector<const std::string*> aliases_;
};

}  // namespace

JsonValue JsonDocs::object(size_t members, bool) const {
  JsonValue doc = JsonValue::object();
  doc.get_ref<JsonObject&>().reserve(members);
  return doc;
}

void JsonDocs::set(JsonValue& doc, const std::string& key, JsonValue&& value) const {
  // A key already set is replaced.
  doc.get_ref<JsonObject&>().insert_or_assign(key, std::move(value));
}

JsonValue* JsonDocs::child(JsonValue& doc, const std::string& key) const {
  auto [it, inserted] = doc.get_ref<JsonObject&>().try_emplace(key, JsonValue::object());
  // Returns the object under key, creating an empty one when the key is absent. An existing
  // non-object value there is left alone, and nullptr is returned.
  return it->second.is_object() ? &it->second : nullptr;
}

JsonValue JsonDocs::array(std::span<JsonValue> items) const {
  JsonValue out = JsonValue::array();
  auto& list = out.get_ref<JsonArray&>();
  list.reserve(items.size());
  // The items are moved out of the caller's span.
  for (JsonValue& item : items) list.push_back(std::move(item));
  return out;
}

namespace {

std::optional<std::string_view> present_view(const std::string* present) {
  return present != nullptr ? std::optional<std::string_view>(*present) : std::nullopt;
}

}  // namespace

JsonValue build_object(const std::vector<const RowCol*>& columns, const std::vector<const JsonValue*>& rows,
                       size_t depth, const std::string* present) {
  std::vector<const std::string*> aliases;
  std::vector<row_fold::Slot> slots;
  for (const RowCol* col : columns) {
    // Column i reads through slot i, its alias's position.
    slots.push_back({col, aliases.size()});
    aliases.push_back(&col->alias);
  }
  JsonRows adapter(std::move(aliases));
  return RowFold<JsonRows>(adapter).build_object(slots, rows, depth, present_view(present));
}

JsonValue restore_rows(const RowShape& shape, const JsonArray& rows) {
  std::vector<const std::string*> aliases;
  aliases.reserve(shape.columns.size() + 1);
  for (const RowCol& col : shape.columns) aliases.push_back(&col.alias);
  // The last slot, columns.size(), is the presence column's alias, or nullptr when the shape has
  // none.
  aliases.push_back(shape.present ? &*shape.present : nullptr);
  std::vector<const JsonValue*> row_ptrs;
  row_ptrs.reserve(rows.size());
  // Rows are held by address, so the array must outlive the fold.
  for (const JsonValue& row : rows) row_ptrs.push_back(&row);
  JsonRows adapter(std::move(aliases));
  return RowFold<JsonRows>(adapter).restore(shape, row_ptrs);
}

JsonValue restore_rows_json(const JsonValue& shape, const JsonValue& rows) {
  const RowShape parsed = RowShape::from_value(shape);
  // The shape is parsed before rows are checked; rows that are not an array give an empty array.
  if (!rows.is_array()) return JsonValue::array();
  return restore_rows(parsed, rows.get_ref<const JsonArray&>());
}

}  // namespace velmora
