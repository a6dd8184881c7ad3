/*
 * Reads a sort in either accepted form into SortTerm entries and refuses malformed input at the
 * first problem. Two lenient readers serve sorts that need no checks: sort_key_names collects the
 * names, and rewrite_sort rebuilds the sort in its own form with keys renamed or dropped. All
 * three recognise list items through is_pair, so they agree on what counts as an entry.
 */
#include "sort_keys.hpp"

#include <algorithm>

#include "error.hpp"

namespace velmora {
namespace {

constexpr std::string_view kSortShape =
    "sort 必须是对象 {\"键\": 1 或 -1} 或 [\"键\", 1 或 -1] 对的列表，实际为 {}";
constexpr std::string_view kSortPair = "sort 列表项 {} 不是 [\"键\", 1 或 -1] 对";
constexpr std::string_view kSortDirection = "sort 键 \"{}\" 的方向必须是 1 或 -1，实际为 {}";
constexpr std::string_view kSortTwice = "sort 键 \"{}\" 重复出现";

// 1 or -1, as an integer or as a whole double; anything else sorts nothing
// the host could have meant ("desc", true, 0).
bool read_direction(const JsonValue& value, bool& descending) {
  if (!value.is_number()) return false;
  // Reading as double accepts both integer and float forms: 1, -1, 1.0 and -1.0 pass, while 2, 0.5
  // and 0 are refused.
  const double d = value.get<double>();
  if (d != 1 && d != -1) return false;
  descending = d < 0;
  return true;
}

// The second element is not checked here; read_direction judges it.
bool is_pair(const JsonValue& item) { return item.is_array() && item.size() == 2 && item[0].is_string(); }

}  // namespace

std::vector<SortTerm> sort_keys(const JsonValue& sort) {
  std::vector<SortTerm> keys;
  auto add = [&keys](const std::string& key, const JsonValue& direction) {
    // The key view points at the string passed in, always a member name or element of sort, so the
    // entries are valid only while sort is.
    SortTerm entry{key, false};
    if (!read_direction(direction, entry.descending)) fail(kSortDirection, {key, json_text(direction)});
    // A linear scan over the keys read so far; [["a",1],["a",-1]] is refused at the second pair.
    if (std::any_of(keys.begin(), keys.end(), [&](const SortTerm& k) { return k.key == entry.key; })) {
      fail(kSortTwice, {key});
    }
    keys.push_back(entry);
  };
  if (sort.is_object()) {
    keys.reserve(sort.size());
    for (const auto& [key, direction] : sort.get_ref<const JsonObject&>()) add(key, direction);
    return keys;
  }
  // A value of neither form, e.g. the string "a", is refused with its JSON text.
  if (!sort.is_array()) fail(kSortShape, {json_text(sort)});
  keys.reserve(sort.size());
  for (const JsonValue& item : sort) {
    if (!is_pair(item)) fail(kSortPair, {json_text(item)});
    add(item[0].get_ref<const std::string&>(), item[1]);
  }
  return keys;
}

// Items that are not pairs are skipped silently, and a value that is not a sort yields an empty
// list.
std::vector<std::string_view> sort_key_names(const JsonValue& sort) {
  std::vector<std::string_view> names;
  if (sort.is_object()) {
    for (const auto& [key, direction] : sort.get_ref<const JsonObject&>()) names.emplace_back(key);
  } else if (sort.is_array()) {
    for (const JsonValue& item : sort) {
      if (is_pair(item)) names.emplace_back(item[0].get_ref<const std::string&>());
    }
  }
  return names;
}

JsonValue rewrite_sort(const JsonValue& sort, const std::function<std::string(std::string_view)>& rename,
                       const std::function<bool(std::string_view)>& keep) {
  const bool list = sort.is_array();
  // A value of neither form produces an empty object.
  JsonValue out = list ? JsonValue::array() : JsonValue::object();
  auto put = [&](std::string_view key, const JsonValue& direction) {
    // An empty keep function keeps every key.
    if (keep && !keep(key)) return;
    if (list) {
      out.push_back(JsonValue::array({rename(key), direction}));
    } else {
      // If two keys are renamed to one name, only the later direction remains.
      out[rename(key)] = direction;
    }
  };
  if (sort.is_object()) {
    for (const auto& [key, direction] : sort.get_ref<const JsonObject&>()) put(key, direction);
  } else if (list) {
    for (const JsonValue& item : sort) {
      if (is_pair(item)) put(item[0].get_ref<const std::string&>(), item[1]);
    }
  }
  return out;
}

}  // namespace velmora
