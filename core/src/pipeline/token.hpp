#pragma once
// The GQL tokenizer: text to a flat list of punctuation, identifiers and
// references. It never fails; characters that cannot start a token are skipped.

#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace velmora {

inline constexpr std::string_view kPunctKind = "p";
inline constexpr std::string_view kIdKind = "id";
inline constexpr std::string_view kRefKind = "ref";

struct Token {
  std::string value;      // the exact source characters
  std::string_view kind;  // one of the three kind constants above
};

std::vector<Token> tokenize(std::string_view text);

// {"t": kind, "v": value}
JsonValue token_to_value(const Token& token);

}  // namespace velmora
