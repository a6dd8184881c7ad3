#include "pipeline/token.hpp"

#include "text.hpp"

namespace velmora {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_punct(char c) { return c == '(' || c == ')' || c == '{' || c == '}' || c == ',' || c == ':'; }
bool starts_id(char c) { return is_ascii_letter(c) || c == '_' || c == '$'; }
bool continues_id(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '$' || c == '.'; }
bool continues_ref(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// End of the run of characters matching `pred` from `pos`.
template <class Pred>
size_t scan(std::string_view text, size_t pos, Pred pred) {
  while (pos < text.size() && pred(text[pos])) ++pos;
  return pos;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    if (is_white_space(c)) continue;
    // Only a character written as one ASCII byte starts a token: a malformed
    // multi-byte spelling of "(" or "a" is not that character.
    if (pos - start != 1 || c >= 0x80) continue;
    const char ch = static_cast<char>(c);
    if (is_punct(ch)) {
      tokens.push_back({std::string(1, ch), kPunctKind});
    } else if (starts_id(ch)) {
      pos = scan(text, pos, continues_id);
      tokens.push_back({std::string(text.substr(start, pos - start)), kIdKind});
    } else if (ch == '@') {
      pos = scan(text, pos, continues_ref);
      tokens.push_back({std::string(text.substr(start, pos - start)), kRefKind});
    }
  }
  return tokens;
}

JsonValue token_to_value(const Token& token) {
  JsonObject members;
  members.reserve(2);
  members.try_emplace("t", token.kind);
  members.try_emplace("v", token.value);
  return JsonValue(std::move(members));
}

}  // namespace velmora
