/*
 * Rewrites a document-database regular expression into text the chosen backend's engine reads with
 * the same meaning, then puts the backend's inline case flag in front of it. Rewrite walks the
 * pattern once with the byte cursor i_ and appends to out_. Escapes, bracket expressions, dots and
 * option groups go to their own helpers, and every other character is copied as a literal.
 * Shorthand classes and word boundaries are spelled out with ASCII members. Under case-insensitive
 * matching on an engine that folds only ASCII, a non-ASCII letter becomes a set of its case
 * partners, and a construct with no equivalent form ends the rewrite through refuse().
 */
#include "dialect/filter/regex.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "error.hpp"
#include "text.hpp"

namespace velmora {
namespace {

// The refusal message. refuse() fills it with the piece of the pattern, the dialect's name and the
// field.
constexpr std::string_view kNoForm =
    "$regex 模式中的 {} 在后端 {} 没有同义写法（字段 {}）：拒绝返回与文档数据库不同的行";

// The document database's character types are ASCII; the backends' are
// Unicode (or the locale's).
constexpr std::string_view kWord = "A-Za-z0-9_";
constexpr std::string_view kDigit = "0-9";
// Tab, newline, vertical tab, form feed, carriage return and space, written as escapes for the
// backend's engine to read.
constexpr std::string_view kSpace = "\\t\\n\\x0B\\f\\r ";
// \b as lookarounds: a word character before and none after, or none before and one after.
constexpr std::string_view kBoundary =
    "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";
// \B as lookarounds: the characters on both sides are of the same kind, both word or both
// non-word.
constexpr std::string_view kInside =
    "(?:(?<=[A-Za-z0-9_])(?=[A-Za-z0-9_])|(?<![A-Za-z0-9_])(?![A-Za-z0-9_]))";

// One row of the case-fold table: a letter and up to three other case forms of it.
struct Fold {
  char32_t letter;
  std::array<char32_t, 3> others;  // 0-padded
};

// lower_bound in fold_partners needs these rows sorted ascending by letter.
constexpr Fold kFolds[] = {
#include "dialect/filter/case_fold.inc"
};

// POSIX classes inside brackets, by their ASCII members.
struct PosixClass {
  std::string_view name;
  std::string_view members;
};
// The only POSIX class names accepted; posix_class refuses any other name.
constexpr std::array<PosixClass, 8> kPosix = {{
    {"alpha", "A-Za-z"},
    {"digit", "0-9"},
    {"alnum", "A-Za-z0-9"},
    {"upper", "A-Z"},
    {"lower", "a-z"},
    {"space", kSpace},
    {"word", kWord},
    {"xdigit", "0-9A-Fa-f"},
}};

// Binary search on letter. A letter not in the table gets an empty span. Otherwise the span counts
// partners up to the first zero, so {x, y, 0} yields two. The span points into the static table.
std::span<const char32_t> fold_partners(char32_t c) {
  const auto* end = std::end(kFolds);
  const auto* it = std::lower_bound(std::begin(kFolds), end, c, [](const Fold& f, char32_t v) { return f.letter < v; });
  if (it == end || it->letter != c) return {};
  const auto& others = it->others;
  const auto n = static_cast<size_t>(std::find(others.begin(), others.end(), U'\0') - others.begin());
  return {others.data(), n};
}

// run() moves out_ out, so each Rewrite yields its result once.
class Rewrite {
 public:
  // fold_ is set only when matching ignores case and the engine folds ASCII alone; otherwise
  // letters pass through unchanged and the inline flag handles case.
  Rewrite(Backend backend, std::string_view pattern, bool insensitive, std::string_view field)
      : d_(dialect(backend)),
        p_(pattern),
        fold_(insensitive && d_.regex_folds_ascii_only),
        field_(field) {}

  // Each branch advances i_ by what it consumed. A '.' is swapped for regex_dot only when the
  // dialect defines one, and is otherwise copied by literal().
  std::string run() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\') {
        escape();
      } else if (c == '[') {
        bracket();
      } else if (c == '.' && !d_.regex_dot.empty()) {
        out_ += d_.regex_dot;
        ++i_;
      } else if (c == '(' && option_group()) {
        // The piece refused is three bytes, for example "(?i". When accepted, only "(?" is
        // consumed here, and the option letters after it pass through as literals.
        if (!d_.regex_option_groups) refuse(p_.substr(i_, 3));
        out_ += "(?";
        i_ += 2;
      } else {
        literal(false);
      }
    }
    return std::move(out_);
  }

 private:
  [[noreturn]] void refuse(std::string_view what) const { fail(kNoForm, {what, d_.name, field_}); }

  // "(?" followed by an option letter or "-": not a group kind such as
  // "(?:", "(?=", "(?!", "(?<=", "(?<!" or a named group.
  bool option_group() const {
    // Needs at least three bytes. 'P' is excluded because "(?P" opens a named group, not options.
    if (i_ + 2 >= p_.size() || p_[i_ + 1] != '?') return false;
    const char k = p_[i_ + 2];
    return k == '-' || (k >= 'a' && k <= 'z') || (k >= 'A' && k <= 'Z' && k != 'P');
  }

  // The escape at i_ outside brackets.
  void escape() {
    // A lone trailing backslash is copied as it stands.
    if (i_ + 1 >= p_.size()) {
      out_ += '\\';
      ++i_;
      return;
    }
    const char e = p_[i_ + 1];
    std::string_view set;
    bool negated = false;
    switch (e) {
      case 'w': set = kWord; break;
      case 'W': set = kWord; negated = true; break;
      case 'd': set = kDigit; break;
      case 'D': set = kDigit; negated = true; break;
      case 's': set = kSpace; break;
      case 'S': set = kSpace; negated = true; break;
      case 'b': out_ += kBoundary; i_ += 2; return;
      case 'B': out_ += kInside; i_ += 2; return;
      // Any other escape keeps its backslash plus the whole UTF-8 scalar after it, so a multi-byte
      // character is never split.
      default:
        out_ += '\\';
        ++i_;
        copy_scalar();
        return;
    }
    // For example, \W becomes [^A-Za-z0-9_].
    out_ += concat({negated ? "[^" : "[", set, "]"});
    i_ += 2;
  }

  // A bracket expression, its members rewritten by the same rules.
  void bracket() {
    // A leading '^', and a ']' right after the opening or after '^', are copied before the loop,
    // so "[]a]" keeps ']' as a member instead of closing early.
    out_ += '[';
    ++i_;
    if (i_ < p_.size() && p_[i_] == '^') {
      out_ += '^';
      ++i_;
    }
    if (i_ < p_.size() && p_[i_] == ']') {
      out_ += ']';
      ++i_;
    }
    while (i_ < p_.size() && p_[i_] != ']') {
      const char c = p_[i_];
      if (c == '\\' && i_ + 1 < p_.size()) {
        const char e = p_[i_ + 1];
        // A negated shorthand cannot be written as a bare member list inside brackets. A positive
        // one can: "[\w-]" becomes "[A-Za-z0-9_-]".
        if (e == 'W' || e == 'D' || e == 'S') refuse(p_.substr(i_, 2));
        if (e == 'w' || e == 'd' || e == 's') {
          out_ += e == 'w' ? kWord : e == 'd' ? kDigit : kSpace;
          i_ += 2;
          continue;
        }
        out_ += '\\';
        ++i_;
        copy_scalar();
      } else if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
        posix_class();
      } else {
        literal(true);
      }
    }
    // An unterminated bracket is emitted without a closing ']'.
    if (i_ < p_.size()) {
      out_ += ']';
      ++i_;
    }
  }

  // Reads a class from "[:" to the next ":]"; a missing close or an unknown name is refused.
  // "[:digit:]" emits just 0-9 into the surrounding brackets.
  void posix_class() {
    const size_t close = p_.find(":]", i_ + 2);
    if (close == std::string_view::npos) refuse(p_.substr(i_));
    const std::string_view name = p_.substr(i_ + 2, close - i_ - 2);
    const auto* known = std::find_if(kPosix.begin(), kPosix.end(), [&](const PosixClass& k) { return k.name == name; });
    if (known == kPosix.end()) refuse(p_.substr(i_, close + 2 - i_));
    out_ += known->members;
    i_ = close + 2;
  }

  // One literal character; a non-ASCII letter under case-insensitive
  // matching that the engine folds for ASCII only takes its other forms.
  void literal(bool in_bracket) {
    const size_t start = i_;
    const char32_t c = next_scalar(p_, i_);
    const std::span<const char32_t> others = fold_ ? fold_partners(c) : std::span<const char32_t>();
    if (others.empty()) {
      out_ += p_.substr(start, i_ - start);
      return;
    }
    // A range between such letters has no spelled-out form.
    const bool range_next = in_bracket && i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']';
    // The letter is a range end when it is followed by '-' that is not the closing ']', or
    // preceded by '-' that does not directly follow '['. Listing partners there would change the
    // range, so it is refused.
    const bool range_before = in_bracket && start >= 2 && p_[start - 1] == '-' && p_[start - 2] != '[';
    if (range_next || range_before) refuse(p_.substr(start, i_ - start));
    // Outside brackets the letter and its partners become their own set, such as [Xy] for X with
    // one partner y. Inside brackets they are simply added as members.
    if (!in_bracket) out_ += '[';
    out_ += p_.substr(start, i_ - start);
    for (char32_t o : others) append_utf8(o, out_);
    if (!in_bracket) out_ += ']';
  }

  // Copies one whole UTF-8 scalar and advances past it.
  void copy_scalar() {
    const size_t start = i_;
    next_scalar(p_, i_);
    out_ += p_.substr(start, i_ - start);
  }

  const Dialect& d_;
  // p_ and field_ are views into the caller's strings. backend_pattern builds Rewrite as a
  // temporary, so those strings outlive it.
  std::string_view p_;
  bool fold_;
  std::string_view field_;
  size_t i_ = 0;
  std::string out_;
};

}  // namespace

// A refusal inside run() leaves with no pattern returned. Otherwise the flag chosen by insensitive
// goes in front of the rewritten text.
std::string backend_pattern(Backend backend, std::string_view pattern, bool insensitive, std::string_view field) {
  const Dialect& d = dialect(backend);
  std::string rewritten = Rewrite(backend, pattern, insensitive, field).run();
  return concat({insensitive ? d.regex_ci_flag : d.regex_cs_flag, rewritten});
}

}  // namespace velmora
