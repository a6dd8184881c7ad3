#include "schema/regex_guard.hpp"

#include <string>
#include <vector>

#include "error.hpp"

namespace velmora {
namespace {

constexpr std::string_view kRegexTooLong = "\"{}\" 的 $regex 模式长 {} 字节（至多 {} 字节）";

bool is_expr_regex(std::string_view key) {
  return key == "$regexMatch" || key == "$regexFind" || key == "$regexFindAll";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The index just past a character class that opens at `i`.
size_t skip_class(std::string_view p, size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading ] is a member
  while (i < p.size() && p[i] != ']') i += p[i] == '\\' ? 2 : 1;
  return i + 1;
}

// A quantifier at `i`: sets `end` past it and whether it repeats (may match
// its atom more than once). A { that does not start {n}, {n,} or {n,m} is a
// plain character.
bool read_quantifier(std::string_view p, size_t i, size_t& end, bool& repeats) {
  const char c = p[i];
  if (c == '*' || c == '+' || c == '?') {
    end = i + 1;
    repeats = c != '?';
  } else if (c == '{' && i + 1 < p.size() && is_digit(p[i + 1])) {
    size_t j = i + 1;
    size_t low = 0;
    while (j < p.size() && is_digit(p[j])) low = low * 10 + static_cast<size_t>(p[j++] - '0');
    size_t high = low;
    bool open = false;
    if (j < p.size() && p[j] == ',') {
      ++j;
      open = j >= p.size() || !is_digit(p[j]);
      high = 0;
      while (j < p.size() && is_digit(p[j])) high = high * 10 + static_cast<size_t>(p[j++] - '0');
    }
    if (j >= p.size() || p[j] != '}') return false;
    end = j + 1;
    repeats = open || high > 1;
  } else {
    return false;
  }
  // A lazy or possessive mark belongs to the quantifier.
  if (end < p.size() && (p[end] == '?' || p[end] == '+')) ++end;
  return true;
}

}  // namespace

const std::string* regex_pattern(std::string_view key, const JsonValue& value) {
  if (!value.is_object()) return nullptr;
  const JsonValue* pattern = member(value, is_expr_regex(key) ? "regex" : "$regex");
  return pattern != nullptr && pattern->is_string() ? &pattern->get_ref<const std::string&>() : nullptr;
}

void check_regex_length(std::string_view field, std::string_view pattern) {
  if (pattern.size() <= kMaxRegexBytes) return;
  fail(kRegexTooLong, {field, std::to_string(pattern.size()), std::to_string(kMaxRegexBytes)});
}

bool has_nested_quantifier(std::string_view p) {
  // Per open group: whether it holds a quantifier or an alternation so far.
  std::vector<bool> open{false};
  bool group_just_closed = false;
  bool closed_group_holds = false;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    size_t end = 0;
    bool repeats = false;
    if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      i = skip_class(p, i);
    } else if (c == '(') {
      open.push_back(false);
      i += 1;
      if (i < p.size() && p[i] == '?') ++i;  // (?:, (?=, (?<name>: not a quantifier
    } else if (c == ')' && open.size() > 1) {
      closed_group_holds = open.back();
      open.pop_back();
      if (closed_group_holds) open.back() = true;
      group_just_closed = true;
      ++i;
      continue;
    } else if (c == '|') {
      open.back() = true;
      ++i;
    } else if (read_quantifier(p, i, end, repeats)) {
      if (group_just_closed && closed_group_holds && repeats) return true;
      open.back() = true;
      i = end;
    } else {
      ++i;
    }
    group_just_closed = false;
  }
  return false;
}

}  // namespace velmora
