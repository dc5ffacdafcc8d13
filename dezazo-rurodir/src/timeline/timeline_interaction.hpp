// What the pointer and the keys are doing to the open room's timeline right now: the link
// under the pointer, a press and its drag, the link menu and the link confirmation. None of
// it says what the rows are; the model drops what points at rows that went away.
#pragma once

#include "dezazo-rurodir/src/timeline/history.hpp"
#include "dezazo-rurodir/src/timeline/links.hpp"

#include <cstdint>
#include <optional>

namespace pomeli {

// A selection drag, bound to the selection generation it started with.
struct DragState {
    bool active = false;
    std::uint64_t generation = 0;
};

// Where the left button went down on a row's text, so a release on the same character can
// open a link.
struct PressPosition {
    RowIdentity row;
    std::uint64_t offset = 0;
};

struct PointerPosition {
    float x = 0, y = 0;
};

struct TimelineInteraction {
    std::optional<std::uint64_t> highlighted_link;
    std::optional<std::uint64_t> hovered_link;
    std::optional<LinkInstance> link_menu;
    PointerPosition link_menu_position; // in the window's coordinates
    std::optional<LinkInstance> link_target;
    std::optional<LinkConfirmation> link_confirmation;
    DragState drag_state;
    std::optional<PressPosition> press_position;
};

} // namespace pomeli
