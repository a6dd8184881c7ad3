#include "dialect/fragment.hpp"

#include <algorithm>

#include "dialect/backend.hpp"
#include "error.hpp"

namespace velmora {
namespace {

// A mark without its value (or the reverse) would bind every later value
// to the wrong placeholder.
constexpr std::string_view kMarksMismatch = "SQL 语句有 {} 个参数位置却绑定了 {} 个值：拒绝生成错位绑定的语句";

void take_params(JsonArray& into, JsonArray& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  into.reserve(into.size() + from.size());
  for (auto& p : from) into.push_back(std::move(p));
}

}  // namespace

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

Fragment bound(JsonValue value) {
  Fragment out;
  out.bind(std::move(value));
  return out;
}

Fragment fill(std::string_view tmpl, std::initializer_list<FillArg> args) {
  Fragment out;
  auto arg = args.begin();
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t open = tmpl.find("{}", pos);
    if (open == std::string_view::npos || arg == args.end()) break;
    out.text.append(tmpl.substr(pos, open - pos));
    out.text.append(arg->text_);
    if (arg->params_ != nullptr) take_params(out.params, *arg->params_);
    ++arg;
    pos = open + 2;
  }
  out.text.append(tmpl.substr(pos));
  return out;
}

Fragment joined(std::vector<Fragment>&& parts, std::string_view separator) {
  Fragment out;
  for (Fragment& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += separator;
    out += std::move(part);
  }
  return out;
}

SqlStmt statement(Backend backend, Fragment&& sql) {
  const size_t marks = static_cast<size_t>(std::count(sql.text.begin(), sql.text.end(), kBoundMark));
  if (marks != sql.params.size()) fail(kMarksMismatch, {std::to_string(marks), std::to_string(sql.params.size())});
  SqlStmt stmt;
  if (marks == 0) {
    stmt.text = std::move(sql.text);
  } else {
    const bool numbered = dialect(backend).numbered_placeholders;
    stmt.text.reserve(sql.text.size() + marks * (numbered ? 3 : 0));
    size_t n = 0;
    for (char c : sql.text) {
      if (c != kBoundMark) {
        stmt.text.push_back(c);
      } else if (numbered) {
        stmt.text.push_back('$');
        stmt.text += std::to_string(++n);
      } else {
        stmt.text.push_back('?');
      }
    }
  }
  stmt.params = std::move(sql.params);
  return stmt;
}

}  // namespace velmora
