/*
 * Cuts SQL text into alternating code and text spans, by the backend's lexical rules in RawLexis.
 * Scanner walks the text once. At each byte, text_end tells whether a literal, quoted identifier,
 * comment or dollar-quoted string opens there. When one does, the code gathered since code_start_
 * is emitted, then the text span, and scanning resumes after it. Empty spans are dropped, so the
 * spans joined in order give back the whole text.
 */
#include "dialect/raw/spans.hpp"

namespace velmora {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_tag_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

class Scanner {
 public:
  Scanner(const RawLexis& lexis, std::string_view sql) : lexis_(lexis), sql_(sql) {}

  std::vector<SqlSpan> run() {
    while (pos_ < sql_.size()) {
      const size_t end = text_end();
      // Nothing opens here: the byte stays in the pending code span and the scan moves one byte
      // on.
      if (end == pos_) {
        ++pos_;
        continue;
      }
      emit(SqlSpan::Kind::Code, code_start_, pos_);
      emit(SqlSpan::Kind::Text, pos_, end);
      pos_ = code_start_ = end;
    }
    emit(SqlSpan::Kind::Code, code_start_, pos_);
    return std::move(spans_);
  }

 private:
  void emit(SqlSpan::Kind kind, size_t from, size_t to) {
    if (to > from) spans_.push_back(SqlSpan{kind, sql_.substr(from, to - from)});
  }

  char at(size_t i) const { return i < sql_.size() ? sql_[i] : '\0'; }

  // Where the text span that opens at pos_ ends; pos_ itself when none opens.
  size_t text_end() const {
    const char c = sql_[pos_];
    if (lexis_.quotes.find(c) != std::string_view::npos) return quoted_end(c, escapes_in(c));
    if (c == '[' && lexis_.bracket_idents) return past(sql_.find(']', pos_ + 1), 1);
    if (c == '-' && at(pos_ + 1) == '-') {
      // Where the backend needs the space, "--" starts a comment only before whitespace or at the
      // end of the text, so "1--2" stays code.
      if (!lexis_.dash_comment_needs_space || pos_ + 2 == sql_.size() || is_space(at(pos_ + 2))) return line_end();
    }
    if (c == '#' && lexis_.hash_comments) return line_end();
    if (c == '/' && at(pos_ + 1) == '*') return comment_end();
    if (c == '$' && lexis_.dollar_quotes) return dollar_end();
    return pos_;
  }

  bool escapes_in(char quote) const {
    if (quote != '\'' && quote != '"') return false;
    if (lexis_.backslash_escapes) return true;
    // E'...' (or e'...'), where the E is not the end of a longer word.
    if (quote != '\'' || !lexis_.escape_strings || pos_ == 0) return false;
    const char e = sql_[pos_ - 1];
    // The byte before the E must not continue a word, so in nameE'x' the literal takes no
    // backslash escapes.
    return (e == 'E' || e == 'e') && (pos_ < 2 || !is_word_byte(sql_[pos_ - 2]));
  }

  size_t quoted_end(char quote, bool escapes) const {
    for (size_t i = pos_ + 1; i < sql_.size(); ++i) {
      if (escapes && sql_[i] == '\\') {
        ++i;
      } else if (sql_[i] == quote) {
        // A doubled quote stands for one quote inside the literal: 'it''s' ends only after its
        // last quote.
        if (at(i + 1) != quote) return i + 1;
        ++i;
      }
    }
    return sql_.size();
  }

  // The line feed stays code.
  size_t line_end() const {
    const size_t feed = sql_.find('\n', pos_);
    return feed == std::string_view::npos ? sql_.size() : feed;
  }

  size_t comment_end() const {
    if (!lexis_.nested_comments) return past(sql_.find("*/", pos_ + 2), 2);
    int depth = 0;
    for (size_t i = pos_; i + 1 < sql_.size(); ++i) {
      if (sql_[i] == '/' && sql_[i + 1] == '*') {
        ++depth;
        ++i;
      } else if (sql_[i] == '*' && sql_[i + 1] == '/') {
        ++i;
        if (--depth == 0) return i + 1;
      }
    }
    return sql_.size();
  }

  // $tag$ ... $tag$, the tag empty or a name; "$1" is a parameter and a
  // "$" inside a word belongs to an identifier.
  size_t dollar_end() const {
    if (pos_ > 0 && is_word_byte(sql_[pos_ - 1])) return pos_;
    size_t i = pos_ + 1;
    // A digit cannot start a tag, so for "$1" at(i) is '1', not '$', and the "$" stays code.
    if (is_tag_start(at(i))) {
      while (i < sql_.size() && is_word_byte(sql_[i]) && sql_[i] != '$') ++i;
    }
    if (at(i) != '$') return pos_;
    // The tag includes both dollars, for example "$fn$" or "$$". The closing tag is searched for
    // from just after the opening one.
    const std::string_view tag = sql_.substr(pos_, i + 1 - pos_);
    return past(sql_.find(tag, i + 1), tag.size());
  }

  // Just past a closing mark of the given size found at `found`, or the end.
  size_t past(size_t found, size_t size) const {
    return found == std::string_view::npos ? sql_.size() : found + size;
  }

  const RawLexis& lexis_;
  std::string_view sql_;
  size_t pos_ = 0;
  size_t code_start_ = 0;
  std::vector<SqlSpan> spans_;
};

}  // namespace

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::vector<SqlSpan> sql_spans(Backend backend, std::string_view sql) {
  return Scanner(dialect(backend).raw, sql).run();
}

}  // namespace velmora
