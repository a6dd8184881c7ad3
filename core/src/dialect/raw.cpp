#include "dialect/raw.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "dialect/fragment.hpp"
#include "dialect/raw/spans.hpp"
#include "error.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kEmptyText = "原生 SQL 文本为空";
constexpr std::string_view kNulInText = "原生 SQL 文本含 NUL 字符：驱动会在此处截断语句，拒绝编译";
constexpr std::string_view kParamsKind = "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 {}";
constexpr std::string_view kMissingName = "原生 SQL 命名参数 :{} 未在 params 中提供";
constexpr std::string_view kUnusedNames = "原生 SQL params 中存在未使用的命名参数: {}";
constexpr std::string_view kPositionalInNamed =
    "原生 SQL 命名档中出现位置占位符 {}：与命名参数混用会绑错取值，拒绝编译";

constexpr std::array<std::string_view, 6> kReadingWords = {"SELECT", "WITH", "SHOW", "TABLE", "PRAGMA", "EXPLAIN"};
// Words that make a reading statement write: a data-changing statement in a
// WITH or under EXPLAIN ANALYZE (which runs it), SELECT ... INTO, a table
// created from a query, and the row locks (FOR UPDATE, FOR SHARE, LOCK IN
// SHARE MODE), which a read-only server refuses.
constexpr std::array<std::string_view, 7> kWritingWords = {"INSERT", "UPDATE", "DELETE", "MERGE",
                                                           "INTO",   "CREATE", "SHARE"};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_byte(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view params_kind(const JsonValue& params) {
  if (params.is_boolean()) return "bool";
  if (params.is_string()) return "string";
  return "number";
}

// A positional placeholder of the backend at `i` of a code span: "?", or
// "$" and a digit where placeholders are numbered ("?" is an operator there).
bool positional_placeholder_at(bool numbered, std::string_view code, size_t i) {
  if (!numbered) return code[i] == '?';
  return code[i] == '$' && i + 1 < code.size() && is_digit(code[i + 1]) && (i == 0 || !is_word_byte(code[i - 1]));
}

std::string_view positional_placeholder(std::string_view code, size_t i) {
  if (code[i] == '?') return code.substr(i, 1);
  size_t end = i + 1;
  while (end < code.size() && is_digit(code[end])) ++end;
  return code.substr(i, end - i);
}

// Code words of one statement, upper-cased, and whether it has a "=".
struct Statement {
  std::vector<std::string> words;
  bool assigns = false;

  bool writes() const {
    if (words.empty()) return false;
    const std::string& first = words.front();
    if (std::find(kReadingWords.begin(), kReadingWords.end(), first) == kReadingWords.end()) return true;
    if (first == "PRAGMA" && assigns) return true;
    return std::any_of(words.begin() + 1, words.end(), [](const std::string& word) {
      return std::find(kWritingWords.begin(), kWritingWords.end(), word) != kWritingWords.end();
    });
  }
};

// The statements of the text, split at the semicolons of its code. A
// statement's first word is where its code starts, once whitespace, "("
// and comments are passed; anything else there gives it an empty first word.
std::vector<Statement> statements_of(Backend backend, std::string_view text) {
  std::vector<Statement> out(1);
  bool started = false;  // the current statement has code beyond its lead
  std::string word;
  auto end_word = [&] {
    if (word.empty()) return;
    out.back().words.push_back(std::move(word));
    word.clear();
  };
  for (const SqlSpan& span : sql_spans(backend, text)) {
    if (span.kind == SqlSpan::Kind::Text) {
      end_word();
      // A literal or identifier is code of the statement; a comment is not.
      started = started || span.text.front() == '\'' || span.text.front() == '"' || span.text.front() == '`' ||
                span.text.front() == '[' || span.text.front() == '$';
      if (started && out.back().words.empty()) out.back().words.emplace_back();
      continue;
    }
    for (char c : span.text) {
      if (is_word_byte(c)) {
        word.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        started = true;
        continue;
      }
      end_word();
      if (c == ';') {
        if (started) out.emplace_back();
        started = false;
        continue;
      }
      const bool lead = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '(';
      if (!lead && !started) {
        // The statement starts with something that is not a word.
        out.back().words.emplace_back();
        started = true;
      }
      if (c == '=') out.back().assigns = true;
    }
  }
  end_word();
  if (!started) out.pop_back();
  return out;
}

}  // namespace

JsonValue RawStmt::to_value() && {
  return JsonValue{{"isWrite", is_write}, {"params", JsonValue(std::move(params))}, {"sql", std::move(text)}};
}

bool infer_is_write(Backend backend, std::string_view text) {
  const std::vector<Statement> statements = statements_of(backend, text);
  if (statements.empty()) return true;
  return std::any_of(statements.begin(), statements.end(), [](const Statement& s) { return s.writes(); });
}

RawStmt compile_named(Backend backend, std::string_view text, const JsonObject& named, bool is_write) {
  const bool numbered = dialect(backend).numbered_placeholders;
  std::vector<std::string_view> used;
  Fragment out;
  for (const SqlSpan& span : sql_spans(backend, text)) {
    if (span.kind == SqlSpan::Kind::Text) {
      out += span.text;
      continue;
    }
    const std::string_view code = span.text;
    size_t copied = 0;
    for (size_t i = 0; i < code.size(); ++i) {
      if (positional_placeholder_at(numbered, code, i)) fail(kPositionalInNamed, {positional_placeholder(code, i)});
      if (code[i] != ':') continue;
      if (i + 1 < code.size() && code[i + 1] == ':') {
        ++i;  // a cast (x::int), not a parameter
        continue;
      }
      if (i + 1 >= code.size() || !is_name_start(code[i + 1])) continue;
      size_t end = i + 2;
      while (end < code.size() && is_name_byte(code[end])) ++end;
      const std::string_view name = code.substr(i + 1, end - i - 1);
      const auto value = named.find(name);
      if (value == named.end()) fail(kMissingName, {name});
      out += code.substr(copied, i - copied);
      out.bind(value->second);
      used.push_back(name);
      copied = end;
      i = end - 1;
    }
    out += code.substr(copied);
  }
  std::string unused;
  for (const auto& [name, value] : named) {
    if (std::find(used.begin(), used.end(), name) != used.end()) continue;
    if (!unused.empty()) unused += ", ";
    unused += concat({":", name});
  }
  if (!unused.empty()) fail(kUnusedNames, {unused});
  SqlStmt stmt = statement(backend, std::move(out));
  return RawStmt{std::move(stmt.text), std::move(stmt.params), is_write};
}

RawStmt compile_raw_stmt(Backend backend, std::string_view text, const JsonValue& params,
                         std::optional<bool> is_write) {
  if (trim_white_space(text).empty()) fail(kEmptyText);
  // Placeholders are marked with NUL while the text is rewritten, and the C
  // interfaces of the drivers would stop reading at one.
  if (text.find('\0') != std::string_view::npos) fail(kNulInText);
  const bool writes = is_write.has_value() ? *is_write : infer_is_write(backend, text);
  if (params.is_null()) return RawStmt{std::string(text), {}, writes};
  if (params.is_array()) return RawStmt{std::string(text), params.get<JsonArray>(), writes};
  if (params.is_object()) return compile_named(backend, text, params.get_ref<const JsonObject&>(), writes);
  fail(kParamsKind, {params_kind(params)});
}

}  // namespace velmora
