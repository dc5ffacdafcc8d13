// UTF-8 decoding by well-formed byte ranges.
#include "matrix-client/src/core/utf8.hpp"

#include "matrix-client/src/core/characters.hpp"

namespace pomeli::mx {
namespace {

struct Step {
    std::size_t length = 1;     // bytes taken: the character, or the broken sequence's prefix
    std::optional<char32_t> cp; // nothing for a broken sequence
};

// The second byte's range is narrowed after E0, ED, F0 and F4; that alone refuses overlong
// forms, surrogates and values past U+10FFFF, and makes the prefix taken for a broken sequence
// the longest one that could still have become a character.
Step decode(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80)
        return {1, lead};
    std::size_t extra = 0;
    char32_t cp = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        cp = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        cp = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, std::nullopt};
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        if (i + k >= text.size())
            return {k, std::nullopt};
        const auto next = static_cast<unsigned char>(text[i + k]);
        if (next < low || next > high)
            return {k, std::nullopt};
        low = 0x80;
        high = 0xBF;
        cp = (cp << 6) | (next & 0x3F);
    }
    return {extra + 1, cp};
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
    // ASCII is most text and needs no decoding; URL and identifier checks walk it byte by byte.
    if (const auto byte = static_cast<unsigned char>(text[i]); byte < 0x80) {
        ++i;
        return byte;
    }
    const Step step = decode(text, i);
    if (step.cp)
        i += step.length;
    return step.cp;
}

char32_t next_code_point_or_replacement(std::string_view text, std::size_t& i) {
    if (const auto byte = static_cast<unsigned char>(text[i]); byte < 0x80) {
        ++i;
        return byte;
    }
    const Step step = decode(text, i);
    i += step.length;
    return step.cp.value_or(replacement_character);
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII is most text and needs no decoding.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Step step = decode(text, i);
        if (!step.cp)
            return false;
        i += step.length;
    }
    return true;
}

std::size_t char_start(std::string_view text, std::size_t offset) {
    if (offset >= text.size())
        return text.size();
    // Every byte that is not a continuation byte starts a character or a broken sequence, and
    // neither reaches more than three bytes past its first: decoding from the nearest such byte
    // finds the character that holds the offset.
    std::size_t from = offset;
    while (from > 0 && offset - from < 3 && is_continuation(text[from]))
        --from;
    if (is_continuation(text[from]))
        return offset;
    std::size_t at = from;
    while (true) {
        const std::size_t length = decode(text, at).length;
        if (at + length > offset)
            return at;
        at += length;
    }
}

std::size_t char_end(std::string_view text, std::size_t offset) {
    if (offset >= text.size())
        return text.size();
    const std::size_t start = char_start(text, offset);
    return start + decode(text, start).length;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = mx::next_code_point_or_replacement(text, i);
        if (mx::is_white_space(c))
            continue;
        if (!seen)
            start = at;
        seen = true;
        end = i;
    }
    return seen ? text.substr(start, end - start) : std::string_view{};
}

} // namespace pomeli::mx
