/*
 * Small UTF-8 helpers. next_scalar decodes one scalar value at a time and turns any malformed
 * sequence into U+FFFD; trim_white_space builds on it together with is_white_space. The remaining
 * functions encode a scalar, lower ASCII capitals and join strings.
 */
#include "text.hpp"

namespace velmora {

// The byte count follows the value's range; e.g. U+00E9 gives 0xC3 (0xC0 | 0xE9 >> 6) then 0xA9
// (0x80 | 0x29).
void append_utf8(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

char32_t next_scalar(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Requires pos < text.size(); the byte at pos is read without a bounds check.
  const unsigned char b0 = byte(pos);
  size_t len = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text, e.g. a lead byte 0xE2 with only one byte after it.
  if (pos + len > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    // E.g. E2 82 AC builds 0x02, then 0x82, then 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are malformed: they
  // must not decode to a character the text does not hold.
  static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  // Indexed by len, so only the entries for 2 to 4 are read; C0 80 decodes to 0, below 0x80, and
  // gives U+FFFD, after which the lone 80 also gives U+FFFD.
  if (c < kMinForLength[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

bool is_white_space(char32_t c) {
  // Tab, line feed, vertical tab, form feed and carriage return.
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    // next is a copy, so a non-space scalar leaves start at its first byte.
    if (!is_white_space(next_scalar(text, next))) break;
    start = next;
  }
  size_t end = start;
  size_t pos = start;
  while (pos < text.size()) {
    const bool space = is_white_space(next_scalar(text, pos));
    // end is the offset just past the last non-space scalar; all-white-space text leaves end at
    // start and yields an empty view. E.g. "  a b " gives start 2, end 5, so "a b".
    if (!space) end = pos;
  }
  return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Every byte of a multibyte UTF-8 sequence is 0x80 or above, so none is changed.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts; an empty list gives an empty string.
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  // Summed first so the output is allocated once.
  for (auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (auto part : parts) out.append(part);
  return out;
}

}  // namespace velmora
