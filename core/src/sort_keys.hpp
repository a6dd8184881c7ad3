#pragma once
// A sort as hosts write it. An object {key: 1 | -1} applies its keys in byte
// order, since objects reach the planner with sorted keys; a list of
// [key, direction] pairs applies them in the order given, which is how a
// host sorts by several keys in an order of its own. Every reader of a sort
// goes through here, so both forms mean the same everywhere.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace velmora {

struct SortTerm {
  std::string_view key;  // views the sort value it was read from
  bool descending;
};

// The keys in the order they apply. Anything else than the two forms, a
// direction other than 1 or -1 (an integer or a whole double) and a key
// listed twice are refused.
std::vector<SortTerm> sort_keys(const JsonValue& sort);

// The keys of a sort already checked, or of a value that may not be a sort
// at all: what does not read as a key is skipped.
std::vector<std::string_view> sort_key_names(const JsonValue& sort);

// The sort in its own form with every key renamed; keys `keep` refuses are
// left out.
JsonValue rewrite_sort(const JsonValue& sort, const std::function<std::string(std::string_view)>& rename,
                       const std::function<bool(std::string_view)>& keep = {});

}  // namespace velmora
