// The styled runs of a row text and the colour conversion.
#include "dezazo-rurodir/src/theme/text_runs.hpp"

#include <QColor>

#include <gtest/gtest.h>

#include <cstdlib>

namespace pomeli {
namespace {

using kind = engine::TextRangeKind;

// Checks `build_text_runs` and `rgb_to_hsla` against tables of expected values. The run cases give
// a text with its ranges, links, selection and highlighted link, and compare the whole list of
// runs, so a wrong split, order or style fails. The colour cases check the conversion itself, then
// the way back through QColor. These four colours differ from one another, so a run styled with
// the wrong one cannot pass.
const TextRunColours colours{0x112233, 0x0000FF, 0x00FF00, 0xFF0000};

// One expected run, styled by chained calls.
struct Styled {
    // Every setter changes its own field of this run, so the order of the chained calls doesn't
    // matter.
    RowTextRun run;
    Styled(std::uint64_t start, std::uint64_t end) {
        run.start = start;
        run.end = end;
    }
    Styled& colour(Rgb rgb) {
        run.colour = rgb_to_hsla(rgb);
        return *this;
    }
    Styled& background(Rgb rgb) {
        run.background = rgb_to_hsla(rgb);
        return *this;
    }
    Styled& bold() {
        run.bold = true;
        return *this;
    }
    Styled& italic() {
        run.italic = true;
        return *this;
    }
    Styled& underline() {
        run.underline = true;
        return *this;
    }
    Styled& strikethrough() {
        run.strikethrough = true;
        return *this;
    }
    // Lets a chain stand directly in a `Runs{...}` list; the run is copied out before the
    // temporary ends.
    operator RowTextRun() const { return run; }
};

using Runs = std::vector<RowTextRun>;

TEST(TextRuns, Cases) {
    const std::string thirty(30, 'x');
    const RowIdentity owner{RowKind::event, "$a", "!r:x", 1};
    // The one known link instance has number 42 and covers 4 to 20 of `thirty`. Every case
    // receives it, but only a case whose `highlighted` is 42 expects it to show.
    const std::vector<LinkInstance> instances = {
        LinkInstance{owner, thirty, "https://x/", 42, 4, 20}};
    struct Case {
        const char* name;
        std::string text;
        std::vector<TextRange> ranges;
        std::vector<LinkSpan> links;
        // Start and end offsets, the end excluded: {2, 6} over ten characters leaves 0 to 2 and 6
        // to 10 unselected.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> selected;
        std::optional<std::uint64_t> highlighted;
        std::vector<RowTextRun> want;
    };
    // Offsets count UTF-8 bytes: "caffè" is 6 long, with è at 4 and 5. Its three ranges are
    // therefore empty, past the end, and starting inside è, and one plain run 0 to 6 remains.
    // Where styles meet, the text is cut at each boundary: bold 0 to 3 and italic 2 to 5 give 0 to
    // 2, 2 to 3 and 3 to 5. A link's colour wins over the quote's, and the selection's background
    // over the code's.
    const Case cases[] = {
        {"plain", "abc", {}, {}, {}, {}, Runs{Styled(0, 3)}},
        {"empty text has no run", "", {}, {}, {}, {}, {}},
        {"bold and italic overlap",
         "abcde",
         {{0, 3, kind::bold}, {2, 5, kind::italic}},
         {},
         {},
         {},
         Runs{Styled(0, 2).bold(), Styled(2, 3).bold().italic(), Styled(3, 5).italic()}},
        {"invalid ranges are ignored",
         "caffè",
         {{2, 2, kind::bold}, {0, 9, kind::bold}, {5, 6, kind::bold}},
         {},
         {},
         {},
         Runs{Styled(0, 6)}},
        {"link inside a quote",
         thirty,
         {{0, 30, kind::quote}},
         {{"https://x/", 4, 20}},
         {},
         {},
         Runs{Styled(0, 4).colour(colours.quote), Styled(4, 20).colour(colours.link).underline(),
              Styled(20, 30).colour(colours.quote)}},
        {"selection over code",
         "0123456789",
         {{0, 10, kind::code}},
         {},
         std::pair<std::uint64_t, std::uint64_t>{2, 6},
         {},
         Runs{Styled(0, 2).background(colours.code_background),
              Styled(2, 6).background(colours.selection_background),
              Styled(6, 10).background(colours.code_background)}},
        {"highlighted link of this row",
         thirty,
         {},
         {{"https://x/", 4, 20}},
         {},
         42,
         Runs{Styled(0, 4),
              Styled(4, 20)
                  .colour(colours.link)
                  .background(colours.selection_background)
                  .underline(),
              Styled(20, 30)}},
        {"highlighted link of another row",
         thirty,
         {},
         {{"https://x/", 4, 20}},
         {},
         7,
         Runs{Styled(0, 4), Styled(4, 20).colour(colours.link).underline(), Styled(20, 30)}},
        {"same ends make no empty runs",
         "abcd",
         {{1, 3, kind::strikethrough}, {1, 3, kind::bold}},
         {},
         {},
         {},
         Runs{Styled(0, 1), Styled(1, 3).bold().strikethrough(), Styled(3, 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed expectation doesn't stop the loop, so the remaining cases still run, each named
        // by its trace.
        EXPECT_EQ(build_text_runs(c.text, c.ranges, c.links, c.selected, instances, c.highlighted,
                                  colours),
                  c.want);
    }
}

TEST(TextRuns, RgbToHsl) {
    struct Case {
        Rgb rgb;
        Hsla want;
    };
    // Worked for 0x53936B, channels 83, 147 and 107: the largest and smallest differ by 64 and add
    // up to 230, so lightness is 230 / 510 = 115 / 255 and saturation 64 / 230. Green is the
    // largest, so hue is (2 + (107 - 83) / 64) / 6 = 2.375 / 6. Greys have no difference, and
    // expect hue and saturation 0.
    const Case cases[] = {
        {0x000000, {0, 0, 0, 1}},
        {0xFFFFFF, {0, 0, 1, 1}},
        {0xFF0000, {0, 1, 0.5f, 1}},
        {0x00FF00, {1.0f / 3, 1, 0.5f, 1}},
        {0x0000FF, {2.0f / 3, 1, 0.5f, 1}},
        {0xFF00FF, {5.0f / 6, 1, 0.5f, 1}}, // red is the maximum, hue wraps past 0
        {0x808080, {0, 0, 128.0f / 255, 1}},
        {0x53936B, {2.375f / 6, 64.0f / 230, 115.0f / 255, 1}},
    };
    for (const auto& c : cases) {
        // Printed in decimal: 0x53936B shows as 5477227.
        SCOPED_TRACE(c.rgb);
        const Hsla got = rgb_to_hsla(c.rgb);
        EXPECT_NEAR(got.h, c.want.h, 1e-6);
        EXPECT_NEAR(got.s, c.want.s, 1e-6);
        EXPECT_NEAR(got.l, c.want.l, 1e-6);
        EXPECT_EQ(got.a, 1.0f);
    }
}

// Rounding carries the saturation of some fully saturated colours just past 1, for which Qt
// gives an invalid colour that draws black.
TEST(TextRuns, EveryRgbBecomesAValidHslColourCloseToIt) {
    // In 0x0101FF the largest and smallest channels are 255 and 1, so saturation is 254 / (510 -
    // 256), exactly 1 before rounding. The last five are primary, black, white, grey and muted
    // colours.
    const Rgb cases[] = {0x0101FF, 0xEAFFF7, 0xCBBEFF, 0xFF0BB6, 0x0000FF,
                         0x000000, 0xFFFFFF, 0x808080, 0x53936B};
    for (const Rgb rgb : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << rgb);
        const Hsla hsla = rgb_to_hsla(rgb);
        EXPECT_LE(hsla.s, 1.0f);
        const QColor colour = QColor::fromHslF(hsla.h, hsla.s, hsla.l, hsla.a);
        // Stops here when invalid, since the channels compared below would mean nothing.
        ASSERT_TRUE(colour.isValid());
        const QRgb got = colour.rgb();
        // One step of difference per channel is allowed for rounding on the way through HSL; the
        // cast keeps the subtraction signed.
        EXPECT_LE(std::abs(qRed(got) - static_cast<int>((rgb >> 16) & 0xFF)), 1);
        EXPECT_LE(std::abs(qGreen(got) - static_cast<int>((rgb >> 8) & 0xFF)), 1);
        EXPECT_LE(std::abs(qBlue(got) - static_cast<int>(rgb & 0xFF)), 1);
    }
}

} // namespace
} // namespace pomeli
