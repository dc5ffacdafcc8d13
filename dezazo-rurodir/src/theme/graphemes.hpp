// Steps over whole visible characters (extended grapheme clusters) of a UTF-8 text, for the
// editing keys: one key takes a flag, an emoji with its skin tone or a letter with its marks.
#pragma once

#include <cstdint>
#include <string_view>

namespace pomeli {

// The start of the visible character before `offset`, or 0. Always a character boundary of
// the decoder's.
std::uint64_t previous_grapheme(std::string_view text, std::uint64_t offset);
// The end of the visible character at `offset`, or the text's size at its end. Always a
// character boundary of the decoder's.
std::uint64_t next_grapheme(std::string_view text, std::uint64_t offset);

} // namespace pomeli
