// Opening side panels from their openers, and which opener focus still counts.
#include "dezazo-rurodir/src/app/panel_opener.hpp"

#include "dezazo-rurodir/src/app/room_details_actions.hpp"
#include "dezazo-rurodir/src/app/shell.hpp"

namespace pomeli {

PanelOpen open_panel(Shell& shell, const PanelRequest& request) {
    NavigationState& nav = shell.nav;
    sync_open_room(nav);
    if (request.index >= nav.panels.open.size())
        return PanelOpen::ignored;
    const auto& current = nav.panels.open[request.index];
    if (!current || *current != request.identifier)
        return PanelOpen::ignored;
    if (request.focus_only) {
        nav.panels.focus_slots[request.index] = *current;
        return PanelOpen::focus_opener;
    }
    // Only the room details have an opener in this window; sync_open_room never offers the
    // other two.
    if (request.index != room_info_panel)
        return PanelOpen::ignored;
    set_details_open(shell, true);
    return PanelOpen::opened;
}

bool panel_has_focus(const PanelOpeners& openers, std::uint8_t index, bool opener_focused) {
    if (!opener_focused || index >= openers.open.size())
        return false;
    const auto& open = openers.open[index];
    return open && openers.focus_slots[index] == open;
}

bool panel_focus_is_stale(const PanelOpeners& openers, std::uint8_t index, bool opener_focused) {
    return opener_focused && index < openers.open.size() &&
           !panel_has_focus(openers, index, opener_focused);
}

} // namespace pomeli
