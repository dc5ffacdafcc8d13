// The one UTF-8 decoder of the program. Overlong forms, surrogates and values past U+10FFFF
// are never a character: the strict form refuses them, the replacing form shows each broken
// sequence as one U+FFFD, and the character boundaries below follow the replacing form, so
// that byte offsets kept by a view fall where its text's characters start.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace pomeli::mx {

inline constexpr char32_t replacement_character = U'\uFFFD';

// The code point that starts at `i`, moving `i` past it; nothing for a broken sequence, and
// then `i` stays where it was.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

// The code point that starts at `i`, or U+FFFD for a broken sequence; `i` moves past the
// character or past the broken sequence's longest well-formed beginning (at least one byte).
char32_t next_code_point_or_replacement(std::string_view text, std::size_t& i);

bool is_valid_utf8(std::string_view text);

// The start of the character that holds byte `offset`; the text's size for an offset at or
// past its end.
std::size_t char_start(std::string_view text, std::size_t offset);
// The end of the character that holds byte `offset`; the text's size at or past its end.
std::size_t char_end(std::string_view text, std::size_t offset);

// The text without the Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

} // namespace pomeli::mx
