#pragma once
// Limits on the regular expressions a condition hands to a database. A
// pattern is matched by the database's own engine, most of them
// backtracking: a long pattern, or one that repeats a group which can match
// the same text in several ways, can hold a server for exponential time.

#include <cstddef>
#include <string_view>

#include "types.hpp"

namespace velmora {

// The longest pattern accepted, in bytes of its UTF-8 text.
inline constexpr size_t kMaxRegexBytes = 512;

// The pattern a condition member carries, when it is a regex: the "$regex"
// of a field's operators, or the "regex" of $regexMatch, $regexFind and
// $regexFindAll inside $expr. Otherwise nullptr.
const std::string* regex_pattern(std::string_view key, const JsonValue& value);

// Refuses a pattern longer than kMaxRegexBytes; `field` names the member
// that holds it.
void check_regex_length(std::string_view field, std::string_view pattern);

// Whether the pattern repeats (*, +, {n,} or {n,m} with m > 1) a group that
// holds a quantifier or an alternation: (a+)+, (a*)*, (a|aa)+, ((ab)+c)*.
bool has_nested_quantifier(std::string_view pattern);

}  // namespace velmora
