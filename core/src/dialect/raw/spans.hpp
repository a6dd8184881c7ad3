#pragma once
// A host's own SQL text cut into the spans the backend reads as code and
// the spans it reads as text: literals, quoted identifiers and comments.
// Whatever is done to the code (parameters, keywords) must never reach the
// text.

#include <cstdint>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"

namespace velmora {

struct SqlSpan {
  enum class Kind : uint8_t { Code, Text };
  Kind kind;
  std::string_view text;
};

// The spans in text order; together they are the whole text. A literal,
// identifier or comment left open runs to the end.
std::vector<SqlSpan> sql_spans(Backend backend, std::string_view sql);

// A byte that continues a word or an identifier: an ASCII letter or digit,
// "_", "$", or any byte of a multi-byte character.
bool is_word_byte(char c);

}  // namespace velmora
