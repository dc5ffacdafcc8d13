// Strict UTF-8 decoding for the checks that judge outside text: overlong forms, surrogates
// and values past U+10FFFF are refused, never replaced.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace pomeli::mx {

// The code point that starts at `i`, moving `i` past it; nothing for a broken sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

bool is_valid_utf8(std::string_view text);

} // namespace pomeli::mx
