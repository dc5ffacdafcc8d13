// The keys of the timeline text: copying the selection, selecting a row's text, moving the
// caret and escape, as plain state changes the view turns into clipboard writes and redraws.
#pragma once

#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli {

// One key press as the timeline sees it: the key's name ("c", "a", "home", "end", "left",
// "right", "escape", ...) and the modifiers held. Borrowed for the one key event; never kept.
struct TimelineKey {
    std::string_view name;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
};

struct KeyOutcome {
    bool handled = false; // the event stops here
    bool redraw = false;
    std::optional<std::string> clipboard;
};

// The key-down listener of "timeline-text", built for a frame with the selection generation
// it saw; a stale listener does nothing.
KeyOutcome timeline_key_down(TimelineState& state, std::uint64_t generation,
                             const TimelineKey& key);

// The second key-down listener: escape closes the large media viewer.
KeyOutcome timeline_viewer_key_down(TimelineState& state, const TimelineKey& key);

} // namespace pomeli
