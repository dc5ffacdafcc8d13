// Cutting a row's text into styled runs.
#include "dezazo-rurodir/src/theme/text_runs.hpp"

#include "dezazo-rurodir/src/timeline/selection.hpp"

#include <algorithm>
#include <cmath>

namespace pomeli {
namespace {

// Half-open: 3 to 5 covers 3 and 4 but not 5, so ranges that touch never both cover a byte, and an
// empty range covers none.
bool covers(std::uint64_t start, std::uint64_t end, std::uint64_t m) {
    return start <= m && m < end;
}

bool range_of_kind_covers(const std::vector<TextRange>& ranges, engine::TextRangeKind kind,
                          std::uint64_t m) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const TextRange& r) {
        return r.kind == kind && covers(r.start, r.end, m);
    });
}

} // namespace

// Hue comes out as a fraction of a full turn, from 0 up to 1, like the other three values, and
// alpha is always 1.
Hsla rgb_to_hsla(Rgb rgb) {
    const float r = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
    const float g = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
    const float b = static_cast<float>(rgb & 0xFF) / 255.0f;
    const float max = std::max({r, g, b});
    const float min = std::min({r, g, b});
    const float d = max - min;
    Hsla out;
    out.l = (max + min) / 2.0f;
    // Black and white are taken out first because the divisors below would be zero for them.
    if (out.l == 0.0f || out.l == 1.0f)
        out.s = 0.0f;
    else if (out.l < 0.5f)
        out.s = d / (2.0f * out.l);
    else
        out.s = d / (2.0f - 2.0f * out.l);
    // Rounding can carry a fully saturated colour just past 1 (0x0101FF gives 1.00000012), and
    // the layout turns a saturation out of range into black.
    out.s = std::min(out.s, 1.0f);
    // Greys have no largest channel to measure a hue from, and dividing by `d` would be a division
    // by zero.
    if (d == 0.0f) {
        out.h = 0.0f;
    } else if (max == r) {
        // fmod keeps the sign of its first argument, so a red leaning to blue comes out negative.
        // For 0xFF0080 it gives about -0.50, moved to 5.50, and the hue is about 0.92.
        float sector = std::fmod((g - b) / d, 6.0f);
        if (sector < 0.0f)
            sector += 6.0f;
        out.h = sector / 6.0f;
    } else if (max == g) {
        out.h = ((b - r) / d + 2.0f) / 6.0f;
    } else {
        out.h = ((r - g) / d + 4.0f) / 6.0f;
    }
    out.a = 1.0f;
    return out;
}

// A bad range is dropped whole, not clipped: one that is empty or reversed, runs past the text or
// cuts through a character. The rest keep their order.
std::vector<TextRange> valid_text_ranges(const std::vector<TextRange>& ranges,
                                         std::string_view text) {
    std::vector<TextRange> valid;
    for (const auto& r : ranges)
        if (r.start < r.end && r.end <= text.size() && is_char_boundary(text, r.start) &&
            is_char_boundary(text, r.end))
            valid.push_back(r);
    return valid;
}

// Looks only at the byte at `start`, so the caller must pick runs within which the style does not
// change, and must set `end` itself. A null list counts as empty.
RowTextRun text_run_style(std::uint64_t start, const TextRunInputs& inputs) {
    static const std::vector<TextRange> no_ranges;
    static const std::vector<LinkSpan> no_links;
    static const std::vector<LinkInstance> no_instances;
    const auto& ranges = inputs.ranges ? *inputs.ranges : no_ranges;
    const auto& links = inputs.links ? *inputs.links : no_links;
    const auto& instances = inputs.instances ? *inputs.instances : no_instances;

    RowTextRun run;
    run.start = start;
    const bool link = std::any_of(links.begin(), links.end(), [&](const LinkSpan& span) {
        return covers(span.start, span.end, start);
    });
    run.bold = range_of_kind_covers(ranges, engine::TextRangeKind::bold, start);
    run.italic = range_of_kind_covers(ranges, engine::TextRangeKind::italic, start);
    run.strikethrough = range_of_kind_covers(ranges, engine::TextRangeKind::strikethrough, start);
    // A link inside a quote takes the link colour; with neither, the run keeps its default colour.
    if (link)
        run.colour = rgb_to_hsla(inputs.colours.link);
    else if (range_of_kind_covers(ranges, engine::TextRangeKind::quote, start))
        run.colour = rgb_to_hsla(inputs.colours.quote);
    run.underline = link;

    const bool highlighted =
        inputs.highlighted_link &&
        std::any_of(instances.begin(), instances.end(), [&](const LinkInstance& instance) {
            return instance.id == *inputs.highlighted_link &&
                   covers(instance.start, instance.end, start);
        });
    // The first match wins: selection, then the highlighted link, then code. Selected code
    // therefore shows the selection background, not its own.
    if (inputs.selected && covers(inputs.selected->first, inputs.selected->second, start))
        run.background = rgb_to_hsla(inputs.colours.selection_background);
    else if (highlighted)
        run.background = rgb_to_hsla(inputs.colours.selection_background);
    else if (range_of_kind_covers(ranges, engine::TextRangeKind::code, start))
        run.background = rgb_to_hsla(inputs.colours.code_background);
    return run;
}

// Cuts the text at every edge of a valid range, a link or the selection, so none of these starts
// or stops inside a run and its first byte can speak for the whole.
std::vector<RowTextRun>
build_text_runs(std::string_view text, const std::vector<TextRange>& ranges,
                const std::vector<LinkSpan>& links,
                std::optional<std::pair<std::uint64_t, std::uint64_t>> selected,
                const std::vector<LinkInstance>& instances,
                std::optional<std::uint64_t> highlighted_link, const TextRunColours& colours) {
    const std::vector<TextRange> valid = valid_text_ranges(ranges, text);
    // Both ends of the text are always cuts, so the runs cover it without gaps. For an empty text
    // the two zeros merge into one and no run is made.
    std::vector<std::uint64_t> bounds{0, text.size()};
    bounds.reserve(2 + 2 * (valid.size() + links.size() + 1));
    for (const auto& r : valid) {
        bounds.push_back(r.start);
        bounds.push_back(r.end);
    }
    for (const auto& span : links) {
        bounds.push_back(span.start);
        bounds.push_back(span.end);
    }
    if (selected) {
        bounds.push_back(selected->first);
        bounds.push_back(selected->second);
    }
    std::sort(bounds.begin(), bounds.end());
    // unique drops only neighbouring duplicates, so the sort has to come first. Two edges left at
    // the same offset would make an empty run.
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    // A stale span past the text would make a run the layout cannot hold.
    std::erase_if(bounds, [&](std::uint64_t b) { return b > text.size(); });

    const TextRunInputs inputs{text,       &valid,           &links, selected,
                               &instances, highlighted_link, colours};
    std::vector<RowTextRun> runs;
    // With 10 bytes, bold 2 to 5 and a link 4 to 20, the cuts are 0, 2, 4, 5 and 10, as 20 was
    // removed. Bytes 4 to 5 are bold and linked, and 5 to 10 still count as link because the span
    // itself is unchanged.
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        RowTextRun run = text_run_style(bounds[k], inputs);
        run.end = bounds[k + 1];
        runs.push_back(run);
    }
    return runs;
}

} // namespace pomeli
