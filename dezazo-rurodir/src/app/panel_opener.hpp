// The side panels' openers: the room information button of the chat header is panel 0's. An
// opener is offered under an identifier that changes whenever the room it stands for does, and a
// click, a key or a focus move acts only for the identifier it was drawn with.
#pragma once

#include "dezazo-rurodir/src/room_list/room_navigation.hpp"

#include <cstdint>

namespace pomeli {

struct Shell;

inline constexpr std::uint8_t room_info_panel = 0;

struct PanelRequest {
    std::uint64_t identifier = 0;
    std::uint8_t index = room_info_panel;
    // Only the keyboard goes to the opener; the panel stays closed.
    bool focus_only = false;
};

enum class PanelOpen : std::uint8_t {
    ignored,      // the opener has changed since it was drawn
    focus_opener, // the opener takes the keyboard
    opened,       // the panel opened; the keyboard goes to the window's root
};

// Brings the openers up to date and acts on a request that still carries its opener's
// identifier: a focus-only request gives the opener's focus to the current identifier, any other
// opens the panel (panel 0: the room details, without a member profile).
PanelOpen open_panel(Shell& shell, const PanelRequest& request);

// Whether the opener of panel i holds the keyboard (opener_focused: its widget has the focus)
// for the identifier it is offered under now.
bool panel_has_focus(const PanelOpeners& openers, std::uint8_t index, bool opener_focused);

// Whether the keyboard sits on an opener whose panel was closed or offered afresh since it took
// the focus.
bool panel_focus_is_stale(const PanelOpeners& openers, std::uint8_t index, bool opener_focused);

} // namespace pomeli
