#pragma once
// A piece of SQL and the values it binds, kept together. A bound value is
// marked in the text; the marks become the backend's placeholders only when
// the finished statement is assembled, numbered in the order the text has
// them. So pieces may be built in any order — a select item, a HAVING
// clause or a correlated subquery before the WHERE it precedes — and still
// bind the right value on every backend.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

enum class Backend : uint8_t;

// Marks a bound value in fragment text. NUL never occurs in SQL text the
// translation writes: identifiers holding it are refused, and so are JSON
// path segments with control characters. Text from elsewhere (a host's own
// SQL) must be refused when it holds NUL before it joins a fragment; should
// one slip through, assembly refuses the statement, whose marks and values
// then disagree.
inline constexpr char kBoundMark = '\0';

struct BoundValue;

struct Fragment {
  std::string text;  // one kBoundMark per bound value
  JsonArray params;  // the bound values, in text order

  Fragment() = default;
  explicit Fragment(std::string sql) : text(std::move(sql)) {}

  bool empty() const { return text.empty(); }

  // Text that binds nothing.
  Fragment& operator+=(std::string_view sql) {
    text += sql;
    return *this;
  }
  Fragment& operator+=(Fragment&& other);
  // For a piece that two statements share.
  Fragment& operator+=(const Fragment& other);
  // Binds one value where the text now ends.
  Fragment& bind(JsonValue value);
  Fragment& operator+=(BoundValue&& value);
};

// One value to bind, on its way into a template or a fragment of its own.
struct BoundValue {
  JsonValue value;

  operator Fragment() &&;  // the mark and the value alone
};

inline BoundValue bound(JsonValue value) { return BoundValue{std::move(value)}; }

// An argument of `fill`: plain text, a fragment whose values it takes, or
// one value to bind.
class FillArg {
 public:
  FillArg(std::string_view text) : text_(text) {}
  FillArg(const std::string& text) : text_(text) {}
  FillArg(const char* text) : text_(text) {}
  FillArg(Fragment&& fragment) : text_(fragment.text), params_(&fragment.params) {}
  FillArg(BoundValue&& value) : text_(&kBoundMark, 1), value_(&value.value) {}

 private:
  friend Fragment fill(std::string_view tmpl, std::initializer_list<FillArg> args);
  std::string_view text_;
  JsonArray* params_ = nullptr;
  JsonValue* value_ = nullptr;
};

// The template's "{}" filled from left to right; the values of fragment
// arguments follow one another in the same order.
Fragment fill(std::string_view tmpl, std::initializer_list<FillArg> args);

// The non-empty parts joined by the separator.
Fragment joined(std::vector<Fragment>&& parts, std::string_view separator);

// The statement of a finished fragment: each mark becomes the backend's
// placeholder for the value at that position ($1, $2, ... or ?). Every
// other field of the statement is left to the caller.
SqlStmt statement(Backend backend, Fragment&& sql);

}  // namespace velmora
