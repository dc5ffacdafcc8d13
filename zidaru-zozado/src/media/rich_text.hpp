// Turning the HTML body of a formatted message into display text with style ranges, so that
// no HTML ever reaches the desktop.
#pragma once

#include "zidaru-zozado/src/channel/history_rows.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {

struct RichText {
    std::string text;
    // In the order they were completed: the ranges of an element's content come before the
    // range of the element itself. Each covers at least one byte.
    std::vector<TextRange> spans;

    friend bool operator==(const RichText&, const RichText&) = default;
};

// Parses the body as an HTML fragment, keeps only what the allow-list lets through (scripts,
// styles, reply fallbacks and anything nested 25 elements deep go with their content), and
// writes it out as text: line breaks, list markers, quote bars and link addresses spelled out.
RichText drop_script_style(std::string_view html);

} // namespace pomeli::engine
