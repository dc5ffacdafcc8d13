// The decoder every text check and view shares: what it refuses, what it replaces, and where
// it puts character boundaries in broken text.
#include "matrix-client/src/core/utf8.hpp"

#include "matrix-client/src/core/characters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {
namespace {

// Every character the replacing decoder reads, with the offset it starts at.
struct Read {
    std::vector<char32_t> code_points;
    std::vector<std::size_t> starts;
};

Read read_all(std::string_view text) {
    Read read;
    std::size_t i = 0;
    while (i < text.size()) {
        read.starts.push_back(i);
        read.code_points.push_back(next_code_point_or_replacement(text, i));
    }
    return read;
}

constexpr char32_t fffd = replacement_character;

TEST(Utf8, StrictAndReplacingDecodingAgreeOnWhatIsBroken) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::vector<char32_t> want;
        std::vector<std::size_t> starts;
    };
    const Case cases[] = {
        {"ascii", "ab", {U'a', U'b'}, {0, 1}},
        {"every length", "\u00E9\u20AC\U0001F600", {0xE9, 0x20AC, 0x1F600}, {0, 2, 5}},
        {"largest scalar value", "\xF4\x8F\xBF\xBF", {0x10FFFF}, {0}},
        {"overlong space, two bytes", "a\xC0\xA0z", {U'a', fffd, fffd, U'z'}, {0, 1, 2, 3}},
        {"overlong slash, three bytes", "\xE0\x80\xAF", {fffd, fffd, fffd}, {0, 1, 2}},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", {fffd, fffd, fffd, fffd}, {0, 1, 2, 3}},
        {"surrogate", "\xED\xA0\x80!", {fffd, fffd, fffd, U'!'}, {0, 1, 2, 3}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {fffd, fffd, fffd, fffd}, {0, 1, 2, 3}},
        {"lead past F4", "\xF5\x80", {fffd, fffd}, {0, 1}},
        {"lone continuation", "\x80x", {fffd, U'x'}, {0, 1}},
        {"truncated at the end", "x\xE2\x82", {U'x', fffd}, {0, 1}},
        {"truncated before ascii", "\xF0\x9F\x98z", {fffd, U'z'}, {0, 3}},
        {"truncated before a lead", "\xE2\x82\xC3\xA9", {fffd, 0xE9}, {0, 2}},
        {"0xFF", "\xFF", {fffd}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read read = read_all(c.text);
        EXPECT_EQ(read.code_points, c.want);
        EXPECT_EQ(read.starts, c.starts);
        const bool broken = std::find(c.want.begin(), c.want.end(), fffd) != c.want.end();
        EXPECT_EQ(is_valid_utf8(c.text), !broken);
    }
}

TEST(Utf8, StrictDecodingLeavesTheOffsetOnABrokenSequence) {
    const std::string_view text = "a\xC0\xA0";
    std::size_t i = 1;
    EXPECT_FALSE(next_code_point(text, i));
    EXPECT_EQ(i, 1u);
    i = 0;
    EXPECT_EQ(next_code_point(text, i), U'a');
    EXPECT_EQ(i, 1u);
}

// The boundaries must be exactly where the replacing decoder starts its characters, from any
// offset, or a selection could end inside what the painter drew as one character.
TEST(Utf8, CharacterBoundariesFollowTheReplacingDecoder) {
    const std::string_view texts[] = {
        "",
        "ab",
        "\u00E9\u20AC\U0001F600",
        "a\xC0\xA0z",
        "\xF0\x9F\x98z",
        "\xE2\x82\xC3\xA9",
        "\x80\x80\x80\x80\x80",
        "\xF0\x90\x80\x80\x80\x80",
        "\xED\xA0\x80\xF4\x90\x80\x80",
    };
    for (const std::string_view text : texts) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        const Read read = read_all(text);
        std::vector<std::size_t> ends(read.starts.begin() + (read.starts.empty() ? 0 : 1),
                                      read.starts.end());
        ends.push_back(text.size());
        std::size_t k = 0;
        for (std::size_t offset = 0; offset < text.size(); ++offset) {
            if (k + 1 < read.starts.size() && read.starts[k + 1] <= offset)
                ++k;
            EXPECT_EQ(char_start(text, offset), read.starts[k]) << "offset " << offset;
            EXPECT_EQ(char_end(text, offset), ends[k]) << "offset " << offset;
        }
        EXPECT_EQ(char_start(text, text.size()), text.size());
        EXPECT_EQ(char_end(text, text.size() + 3), text.size());
    }
}

TEST(Characters, WhiteSpaceAndAsciiCase) {
    for (const char32_t c :
         {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
          U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    // Invisible but not white space: a link finder must not split at them.
    for (const char32_t c : {U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\u001C', fffd})
        EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
    EXPECT_TRUE(is_ascii_white_space('\v'));
    EXPECT_FALSE(is_ascii_white_space('\xA0'));

    EXPECT_TRUE(equals_ascii_ignoring_case("HtTpS", "https"));
    EXPECT_FALSE(equals_ascii_ignoring_case("http", "https"));
    // No Unicode folding: "É" and "é" are different bytes for a protocol name.
    EXPECT_FALSE(equals_ascii_ignoring_case("\u00C9", "\u00E9"));
    EXPECT_FALSE(equals_ascii_ignoring_case("[", "{"));
}

} // namespace
} // namespace pomeli::mx
