#pragma once
// Text helpers: the few places that read text by Unicode scalar values, and
// the ASCII case folding of names the host spells freely.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Decodes the scalar value starting at `pos` and advances `pos` past it.
// A malformed sequence yields U+FFFD and advances by one byte.
char32_t next_scalar(std::string_view text, size_t& pos);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(char32_t code, std::string& out);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The parts joined into one string, sized once.
std::string concat(std::initializer_list<std::string_view> parts);

// The parts joined by the separator.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);

// The text with ASCII capitals lowered; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace velmora
