// The timeline text's key listener.
#include "dezazo-rurodir/src/timeline/timeline_keys.hpp"

namespace pomeli {
namespace {

// Clears the selection, the confirmation and the menu together, whichever of them is set, and
// reports the key as handled even when none was.
KeyOutcome escape(TimelineState& state) {
    clear_selection(state.selection);
    state.interaction.link_confirmation.reset();
    state.interaction.link_menu.reset();
    return KeyOutcome{.handled = true, .redraw = true, .clipboard = std::nullopt};
}

} // namespace

KeyOutcome timeline_key_down(TimelineState& state, std::uint64_t generation,
                             const TimelineKey& key) {
    if (state.selection.generation != generation)
        return {};
    const auto& rows = state.history.rows;
    // Tested before the alt and super check, so those modifiers don't stop a copy. With nothing
    // selected the key still counts as handled, but the outcome carries no text.
    if (key.ctrl && key.name == "c") {
        KeyOutcome outcome{.handled = true, .redraw = false, .clipboard = std::nullopt};
        for (const TimelineRow& row : rows)
            if (const auto range = selected_range(state.selection, row.identity, row.text)) {
                // The range is half-open: offsets 3 and 8 copy the five bytes from 3 to 7. The
                // first row with a range wins.
                outcome.clipboard = row.text.substr(range->first, range->second - range->first);
                break;
            }
        return outcome;
    }
    if (key.alt || key.super)
        return {};
    std::string_view name;
    if (key.ctrl) {
        if (key.name == "escape")
            return escape(state);
        if (key.name != "a" || key.shift)
            return {};
        name = "select-all";
    } else {
        if (key.name == "escape")
            return escape(state);
        if (key.name != "end" && key.name != "home" && key.name != "left" && key.name != "right")
            return {};
        name = key.name;
    }
    // Rows are offered the key in order until one takes it; if none does, the key stays unhandled.
    for (const TimelineRow& row : rows)
        if (select_key(state.selection, row.identity, row.text, name, key.shift))
            return KeyOutcome{.handled = true, .redraw = true, .clipboard = std::nullopt};
    return {};
}

KeyOutcome timeline_viewer_key_down(TimelineState& state, const TimelineKey& key) {
    if (key.name != "escape")
        return {};
    // No generation is compared here, unlike in timeline_key_down.
    state.viewer_event.reset();
    return KeyOutcome{.handled = true, .redraw = true, .clipboard = std::nullopt};
}

} // namespace pomeli
