/*
 * Implements fragment appending, binding behind kBoundMark, template filling and joining, and
 * turns the finished text's marks into placeholders. Every operation keeps marks and params in the
 * same order. statement() relies on that: it counts marks against values before numbering them.
 */
#include "dialect/fragment.hpp"

#include <algorithm>
#include <iterator>

#include "dialect/backend.hpp"
#include "error.hpp"

namespace velmora {
namespace {

// A mark without its value (or the reverse) would bind every later value
// to the wrong placeholder.
constexpr std::string_view kMarksMismatch = "SQL 语句有 {} 个参数位置却绑定了 {} 个值：拒绝生成错位绑定的语句";

// Moves every value of from onto the end of into. When into is empty, the whole array is moved at
// once instead of element by element.
void take_params(JsonArray& into, JsonArray& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  // Grows geometrically: a statement takes its values a few at a time.
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// The rvalue overload moves the other fragment's values; the const overload below copies them.
Fragment& Fragment::operator+=(Fragment&& other) {
  text += other.text;
  take_params(params, other.params);
  return *this;
}

Fragment& Fragment::operator+=(const Fragment& other) {
  text += other.text;
  params.insert(params.end(), other.params.begin(), other.params.end());
  return *this;
}

Fragment& Fragment::bind(JsonValue value) {
  text.push_back(kBoundMark);
  params.push_back(std::move(value));
  return *this;
}

Fragment& Fragment::operator+=(BoundValue&& value) { return bind(std::move(value.value)); }

BoundValue::operator Fragment() && {
  Fragment out;
  out.bind(std::move(value));
  return out;
}

// Text is reserved for the template plus all argument text. Filling stops at the first "{}" with
// no argument left, or when no "{}" remains. Leftover "{}" stay verbatim, and surplus arguments
// are ignored with their values untaken. fill("{} = {}", {"a", bound(1)}) gives text "a = " plus a
// mark, with params [1].
Fragment fill(std::string_view tmpl, std::initializer_list<FillArg> args) {
  Fragment out;
  size_t size = tmpl.size();
  for (const FillArg& arg : args) size += arg.text_.size();
  out.text.reserve(size);
  auto arg = args.begin();
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t open = tmpl.find("{}", pos);
    if (open == std::string_view::npos || arg == args.end()) break;
    out.text.append(tmpl.substr(pos, open - pos));
    out.text.append(arg->text_);
    // A fragment argument's values are moved out of the caller's temporary through the stored
    // pointer.
    if (arg->params_ != nullptr) take_params(out.params, *arg->params_);
    if (arg->value_ != nullptr) out.params.push_back(std::move(*arg->value_));
    ++arg;
    pos = open + 2;
  }
  out.text.append(tmpl.substr(pos));
  return out;
}

// Empty parts are skipped, so separators never double: "a", "", "b" joined by ", " gives "a, b".
Fragment joined(std::vector<Fragment>&& parts, std::string_view separator) {
  Fragment out;
  size_t size = 0;
  for (const Fragment& part : parts) size += part.text.size() + separator.size();
  out.text.reserve(size);
  for (Fragment& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += separator;
    out += std::move(part);
  }
  return out;
}

SqlStmt statement(Backend backend, Fragment&& sql) {
  const std::string& text = sql.text;
  const size_t marks = static_cast<size_t>(std::count(text.begin(), text.end(), kBoundMark));
  // A count mismatch is refused outright instead of binding values to the wrong places.
  if (marks != sql.params.size()) fail(kMarksMismatch, {std::to_string(marks), std::to_string(sql.params.size())});
  SqlStmt stmt;
  if (marks == 0) {
    stmt.text = std::move(sql.text);
  } else {
    const bool numbered = dialect(backend).numbered_placeholders;
    // About four extra bytes per mark for "$n" when numbered. "x = \0 AND y = \0" becomes "x = $1
    // AND y = $2", or "x = ? AND y = ?".
    stmt.text.reserve(text.size() + marks * (numbered ? 4 : 0));
    size_t n = 0;
    for (size_t pos = 0;;) {
      const size_t mark = text.find(kBoundMark, pos);
      // When no mark remains, npos as the count appends the rest of the text.
      stmt.text.append(text, pos, mark == std::string::npos ? std::string::npos : mark - pos);
      if (mark == std::string::npos) break;
      if (numbered) {
        stmt.text.push_back('$');
        stmt.text += std::to_string(++n);
      } else {
        stmt.text.push_back('?');
      }
      pos = mark + 1;
    }
  }
  stmt.params = std::move(sql.params);
  return stmt;
}

}  // namespace velmora
