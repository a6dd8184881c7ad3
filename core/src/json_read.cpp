/*
 * Parses JSON text with a hand-written recursive-descent Reader that moves one pointer from the
 * start of the text to its end and returns false at the first form it does not handle, so
 * read_json_fast can return nothing and let the library's parser decide. value dispatches on the
 * first character to object, array, string, a literal or number. object and array recurse with
 * depth plus one and refuse once depth reaches the bound. Strings copy ASCII runs in bulk and
 * handle escapes and multi-byte UTF-8 one sequence at a time. Numbers are checked against the JSON
 * grammar before conversion, and become uint64, int64 or double.
 */
#include "json_read.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "text.hpp"

namespace velmora {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit, so hex4 can reject it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence at `p` (Unicode's table of
// well-formed byte sequences), or 0.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  size_t size = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // The lead byte fixes the length and the range of the second byte: E0 needs A0–BF and F0 needs
  // 90–BF, which excludes overlong forms; ED stops at 9F, which excludes encoded surrogates; F4
  // stops at 8F, which stays at or below U+10FFFF. Leads 80–C1 and F5–FF return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Checked before p[1] is read, so a sequence cut off by the end of the text returns 0 without
  // reading past it.
  if (static_cast<size_t>(end - p) < size) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < size; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return size;
}

// Holds only the cursor, the end and the depth bound. Each method advances p_ past what it
// consumed and returns false on the first byte it rejects, which can leave the output partly
// filled.
class Reader {
 public:
  Reader(std::string_view text, int max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  // Anything after the value other than whitespace fails, so "1 2" is refused.
  bool read(JsonValue& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at(char c) const { return p_ != end_ && *p_ == c; }

  // Anything that does not start with {, [, a quote, t, f or n goes to number, which also rejects
  // stray bytes such as '}' or a byte order mark.
  bool value(JsonValue& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return literal("true", JsonValue(true), out);
      case 'f':
        return literal("false", JsonValue(false), out);
      case 'n':
        return literal("null", JsonValue(nullptr), out);
      default:
        return number(out);
    }
  }

  // The whole word must match, so "nul" at the end fails. "truex" passes here and then fails at
  // the caller's check for a comma, a closing bracket or the end.
  bool literal(std::string_view word, JsonValue value, JsonValue& out) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  bool object(JsonValue& out, int depth) {
    // depth counts enclosing containers and is 0 at the top. With max_depth 1, a top-level object
    // is read, but an object inside it fails here.
    if (depth >= max_depth_) return false;
    ++p_;
    out = JsonValue::object();
    auto& members = out.get_ref<JsonObject&>();
    members.reserve(4);
    skip_space();
    if (at('}')) {
      ++p_;
      return true;
    }
    while (true) {
      skip_space();
      // Keys must be strings. A trailing comma before } fails here because } is not a quote.
      if (!at('"')) return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (!at(':')) return false;
      ++p_;
      skip_space();
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      // Databases may hand keys back in an order of their own (by length,
      // say): appended, then sorted once at the closing brace.
      members.append_unordered(std::move(key), std::move(item));
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      // Of repeated keys the last one wins, as in the library's objects.
      members.restore_order(JsonObject::Keep::Last);
      return true;
    }
  }

  // [] is accepted. A trailing comma fails because value then meets ']' and number rejects it.
  bool array(JsonValue& out, int depth) {
    if (depth >= max_depth_) return false;
    ++p_;
    out = JsonValue::array();
    auto& items = out.get_ref<JsonArray&>();
    skip_space();
    if (at(']')) {
      ++p_;
      return true;
    }
    while (true) {
      skip_space();
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      items.push_back(std::move(item));
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      return true;
    }
  }

  // Reads exactly four hex digits, e.g. "00e9" gives 0xE9. It fails if fewer than four bytes
  // remain or any of them is not hex.
  bool hex4(char32_t& code) {
    if (end_ - p_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(p_[i]);
      if (digit < 0) return false;
      code = code * 16 + static_cast<char32_t>(digit);
    }
    p_ += 4;
    return true;
  }

  bool escape(std::string& out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    char32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      char32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(code, out);
    return true;
  }

  // Called with p_ on the opening quote. The inner loop stops only at control bytes, non-ASCII
  // bytes, the quote and the backslash, so plain ASCII is appended as one run.
  bool string(std::string& out) {
    ++p_;
    while (true) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
        continue;
      }
      // JSON forbids raw bytes below 0x20 inside a string. Bytes from 0x80 up must form one
      // well-formed UTF-8 sequence, which is copied unchanged.
      if (c < 0x20) return false;
      const auto* bytes = reinterpret_cast<const unsigned char*>(p_);
      const size_t size = utf8_sequence(bytes, reinterpret_cast<const unsigned char*>(end_));
      if (size == 0) return false;
      out.append(p_, size);
      p_ += size;
    }
  }

  // Follows the JSON grammar: an optional minus, then a single 0 or digits with no leading zero,
  // so "01" stops after the 0 and the caller then fails on the 1. A '.' or an exponent needs at
  // least one digit.
  bool number(JsonValue& out) {
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* int_end = p_;
    bool is_float = false;
    if (at('.')) {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (is_float) {
      double d = 0;
      // from_chars must consume exactly the scanned text. An out-of-range value such as 1e400 is
      // refused through ec or isfinite.
      const auto [end, ec] = std::from_chars(start, p_, d);
      if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
      out = d;
      return true;
    }
    // Integers beyond 64 bits become doubles: left to the library.
    uint64_t magnitude = 0;
    for (const char* d = start + (negative ? 1 : 0); d != int_end; ++d) {
      const auto digit = static_cast<uint64_t>(*d - '0');
      // Tested before each multiply-add: 18446744073709551615 fits, and one more fails here.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
      out = magnitude;
      return true;
    }
    // A negative magnitude may reach 2^63, which is int64 min; it cannot be negated as an int64,
    // so it is assigned directly.
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (magnitude > kMinMagnitude) return false;
    // A minus sign makes a signed integer, even for zero.
    out = magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    return true;
  }

  const char* p_;
  const char* end_;
  int max_depth_;
};

}  // namespace

// Any rejection, including trailing text, gives nothing rather than an error.
std::optional<JsonValue> read_json_fast(std::string_view text, int max_depth) {
  JsonValue out;
  if (!Reader(text, max_depth).read(out)) return std::nullopt;
  return out;
}

}  // namespace velmora
