// The fast JSON reader must read every text it accepts exactly as the
// library's parser does (same kinds, same bits) and leave the rest to it.
#include <gtest/gtest.h>

#include <bit>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "json_read.hpp"

namespace velmora {
namespace {

// Checks read_json_fast against the library parser. Any text the fast reader accepts must read the
// same way there, with the same value kinds and bit-identical doubles; texts it declines come back
// empty. Fixed lists cover common forms, declined forms and the depth bound. TextMaker then
// generates random texts from a small grammar and damages some of them. identical compares
// recursively: type first, doubles by their bits (so 0.0 and -0.0 differ), and objects pair by
// pair in iteration order.
bool identical(const JsonValue& a, const JsonValue& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!identical(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& oa = a.get_ref<const JsonObject&>();
    const auto& ob = b.get_ref<const JsonObject&>();
    if (oa.size() != ob.size()) return false;
    for (auto ia = oa.begin(), ib = ob.begin(); ia != oa.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !identical(ia->second, ib->second)) return false;
    }
    return true;
  }
  return a == b;
}

// Parses with no callback and exceptions off, so a refused text comes back as a discarded value
// instead of throwing.
JsonValue library_parse(const std::string& text) { return JsonValue::parse(text.begin(), text.end(), nullptr, false); }

// Checks one text; true when the fast reader accepted it.
bool agrees(const std::string& text, int max_depth = 1000) {
  // An empty result means the text was left to the library, so nothing is compared and false is
  // returned.
  const std::optional<JsonValue> fast = read_json_fast(text, max_depth);
  if (!fast) return false;
  const JsonValue library = library_parse(text);
  EXPECT_FALSE(library.is_discarded()) << "accepted what the library refuses: " << text;
  EXPECT_TRUE(identical(*fast, library)) << text << " read as " << fast->dump() << ", library " << library.dump();
  return true;
}

TEST(ReadJsonFast, ReadsTheCommonFormsAsTheLibraryDoes) {
  for (const char* text : {
           R"({"tier": "gold", "n": 3})", "[1, -2, 0, -0, 1.5, -0.0, 1e5, 1E-5, 2.5e+3, 18446744073709551615]",
           "-9223372036854775808", "9223372036854775808", "0.1", "1.7976931348623157e308", "5e-324",
           R"("a\"b\\c\/d\be\ff\ng\rh\ti")", R"("\u0041\u00e9\u4e2d\ud83d\ude00\u0000")", "\"é中😀\x7f\"",
           R"({"b": 1, "a": 2, "b": 3})", " \t\r\n[ ] ", "{}", "[[[]]]", "true", "false", "null", R"("")",
           R"({"a": {"b": [null, true, {"c": "d"}]}})",
       }) {
    EXPECT_TRUE(agrees(text)) << text;
  }
  // Repeated keys: the last one wins, keys in byte order.
  EXPECT_EQ(read_json_fast(R"({"b": 1, "a": 2, "b": 3})", 10)->dump(), R"({"a":2,"b":3})");
  // A large object in an order of its own (as PostgreSQL's jsonb hands keys
  // back, shortest first), with a repeated key.
  std::string large = "{\"k5\": 0";
  // Keys run from k1000 down to k0 after a leading k5, so k5 appears twice and its later value, 5,
  // must win.
  for (int i = 1000; i >= 0; --i) large += ",\"k" + std::to_string(i) + "\": " + std::to_string(i);
  large += "}";
  EXPECT_TRUE(agrees(large));
  EXPECT_EQ(read_json_fast(large, 10)->at("k5"), 5);
  // -0 is a signed integer zero, as the library reads it.
  EXPECT_TRUE(read_json_fast("-0", 10)->is_number_integer());
}

TEST(ReadJsonFast, LeavesEverythingElseToTheLibrary) {
  for (const char* text : {
           "", " ", "\xEF\xBB\xBF[1]", "18446744073709551616", "-9223372036854775809", "1e400", "-1e400",
           "01", "1.", ".5", "+1", "-", "1e", "1e+", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]",
           "tru", "nul", "truex", "[1]x", "\"abc", "\"a\x01\"", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"",
           "\"\\udc00\"", "\"\\ud800\"", "\"\\ud800\\u0041\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
           "\"\xE0\x9F\x80\"", "\"\x80\"", "\"\xF0\x9F\x98\"", "NaN", "Infinity", "[1] [2]", "/*c*/1",
       }) {
    EXPECT_FALSE(read_json_fast(text, 10).has_value()) << text;
  }
}

TEST(ReadJsonFast, ContainersAtTheDepthBoundAreLeftToTheLibrary) {
  // The bound counts nesting of containers. Two levels pass with max_depth 2 and a third is
  // declined; with 0, only a scalar is read.
  EXPECT_TRUE(read_json_fast("[[1]]", 2).has_value());
  EXPECT_FALSE(read_json_fast("[[[1]]]", 2).has_value());
  EXPECT_FALSE(read_json_fast("{\"a\":{\"b\":{}}}", 2).has_value());
  EXPECT_TRUE(read_json_fast("7", 0).has_value());
  EXPECT_FALSE(read_json_fast("[]", 0).has_value());
}

// Texts from a small JSON grammar, then bytes changed at random: whatever the
// fast reader accepts must be what the library reads.
class TextMaker {
 public:
  explicit TextMaker(uint32_t seed) : rng_(seed) {}

  std::string text() {
    std::string out = value(0);
    // About one text in four gets one to three byte edits; the rest are left as the grammar made
    // them.
    const int edits = pick(4) == 0 ? pick(3) + 1 : 0;
    // The out.empty() check keeps pick from being called with 0, which would take a modulo by
    // zero.
    for (int i = 0; i < edits && !out.empty(); ++i) {
      // Edit bytes favour JSON punctuation and digits, and add control bytes, DEL, and bytes that
      // start or continue multi-byte UTF-8.
      static const std::string kBytes = "{}[]:,\"\\-+.eE0123456789 tfnu\x01\x7f\x80\xC3\xA9\xED\xF0";
      const size_t at = pick(static_cast<int>(out.size()));
      switch (pick(3)) {
        case 0: out.erase(at, 1); break;
        case 1: out.insert(at, 1, kBytes[pick(static_cast<int>(kBytes.size()))]); break;
        default: out[at] = kBytes[pick(static_cast<int>(kBytes.size()))]; break;
      }
    }
    return out;
  }

 private:
  // Reduces the generator's output modulo n, so n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string space() {
    // The empty string appears three times, so three picks in seven add no whitespace.
    static const char* kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    return kSpaces[pick(7)];
  }

  std::string digits(int max) {
    std::string out;
    const int n = pick(max) + 1;
    for (int i = 0; i < n; ++i) out += static_cast<char>('0' + pick(10));
    return out;
  }

  std::string number() {
    std::string out = pick(3) == 0 ? "-" : "";
    // Either a lone 0, or a nonzero digit with optional further digits, up to 25 digits in all,
    // which is enough to pass the 64-bit integer range.
    out += pick(4) == 0 ? "0" : std::to_string(pick(9) + 1) + (pick(2) ? digits(pick(3) == 0 ? 24 : 6) : "");
    if (pick(3) == 0) out += "." + digits(20);
    if (pick(4) == 0) {
      out += pick(2) ? "e" : "E";
      if (pick(2)) out += pick(2) ? "+" : "-";
      out += digits(pick(3) == 0 ? 3 : 2);
    }
    return out;
  }

  std::string string() {
    static const char* kPieces[] = {"a", "Z", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
                                    "\\u0041", "\\u00E9", "\\u4e2d", "\\ud83d\\ude00", "\\u0000", "\\uDBFF\\uDFFF",
                                    "é", "中", "😀", "\x7f", "~", "\xC2\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
                                    "\xE0\x9F\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC1\xBF",
                                    "\\udc00", "\\ud800x", "\\u12", "\\x", "\x01"};
    constexpr int kCount = static_cast<int>(std::size(kPieces));
    std::string out = "\"";
    const int n = pick(6);
    for (int i = 0; i < n; ++i) out += kPieces[pick(kCount)];
    return out + "\"";
  }

  std::string value(int depth) {
    // Past depth 4 only scalars are picked, which ends the recursion. Below that, two kinds in
    // seven are arrays and one is an object.
    const int kind = depth > 4 ? pick(4) : pick(7);
    switch (kind) {
      case 0: return number();
      case 1: return string();
      case 2: {
        static const char* kWords[] = {"true", "false", "null"};
        return kWords[pick(3)];
      }
      case 3: return number();
      case 4:
      case 5: {
        std::string out = "[" + space();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) out += (i ? "," : "") + space() + value(depth + 1) + space();
        return out + "]";
      }
      default: {
        // Keys include the empty key, an escaped NUL, a non-ASCII key and case variants, and keys
        // may repeat, which exercises key ordering and last-wins.
        static const char* kKeys[] = {"\"a\"", "\"b\"", "\"\"", "\"é\"", "\"a\\u0000\"", "\"B\""};
        std::string out = "{" + space();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          out += (i ? "," : "") + space() + kKeys[pick(6)] + space() + ":" + space() + value(depth + 1) + space();
        }
        return out + "}";
      }
    }
  }

  std::mt19937 rng_;
};

TEST(ReadJsonFast, AgreesWithTheLibraryOnGeneratedTexts) {
  // A fixed seed gives the same texts on every run.
  TextMaker maker(20240611);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 60000; ++i) {
    const std::string text = maker.text();
    // max_depth cycles from 1 to 7, so the depth bound is reached throughout the run.
    if (agrees(text, 1 + i % 7)) {
      ++accepted;
    } else {
      ++refused;
    }
    // Stops at the first failure instead of reporting up to 60000 of them.
    if (::testing::Test::HasFailure()) break;
  }
  // Both ways are exercised.
  EXPECT_GT(accepted, 20000);
  EXPECT_GT(refused, 5000);
}

}  // namespace
}  // namespace velmora
