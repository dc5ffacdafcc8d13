// The styled runs of a row's text: byte ranges with the formatting of the rich-text ranges,
// the links, the selection and the highlighted link. Plain data the row view turns into
// text layout formats.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/history.hpp"
#include "dezazo-rurodir/src/timeline/links.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace pomeli {

// A colour as the text layout takes it: hue, saturation, lightness and alpha, each 0 to 1.
struct Hsla {
    float h = 0, s = 0, l = 0, a = 1;

    friend bool operator==(const Hsla&, const Hsla&) = default;
};

Hsla rgb_to_hsla(Rgb rgb);

// The four palette colours the runs use.
struct TextRunColours {
    Rgb quote = 0;                // glyphs of a quote
    Rgb link = 0;                 // glyphs of a link
    Rgb code_background = 0;      // behind code
    Rgb selection_background = 0; // behind the selection and the highlighted link
};

struct RowTextRun {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<Hsla> colour; // absent: the message text's colour
    bool bold = false;          // weight 700
    std::optional<Hsla> background;
    bool underline = false;     // 1 px, straight, in the glyph colour
    bool strikethrough = false; // 1 px
    bool italic = false;

    friend bool operator==(const RowTextRun&, const RowTextRun&) = default;
};

// Borrowed for the one call that styles a text: nothing keeps these past it.
struct TextRunInputs {
    std::string_view text;
    const std::vector<TextRange>* ranges = nullptr; // already passed through valid_text_ranges
    const std::vector<LinkSpan>* links = nullptr;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> selected;
    const std::vector<LinkInstance>* instances = nullptr;
    std::optional<std::uint64_t> highlighted_link;
    TextRunColours colours;
};

std::vector<TextRange> valid_text_ranges(const std::vector<TextRange>& ranges,
                                         std::string_view text);
RowTextRun text_run_style(std::uint64_t start, const TextRunInputs& inputs);
std::vector<RowTextRun>
build_text_runs(std::string_view text, const std::vector<TextRange>& ranges,
                const std::vector<LinkSpan>& links,
                std::optional<std::pair<std::uint64_t, std::uint64_t>> selected,
                const std::vector<LinkInstance>& instances,
                std::optional<std::uint64_t> highlighted_link, const TextRunColours& colours);

} // namespace pomeli
