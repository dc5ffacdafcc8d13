// The chat column's event actions as the account's chat state decides them: the one note on
// the last operation or on the selected message, and the buttons with whether each may act
// now; while the user is asked to confirm a deletion, its two buttons instead.
#pragma once

#include "dezazo-rurodir/src/room_list/panel_row.hpp"
#include "dezazo-rurodir/src/timeline/chat_state.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace pomeli {

struct EventActionsView {
    std::optional<RowIdentity> target; // the selected message
    std::string_view note;             // empty: none
    std::vector<PanelRowEntry> entries;

    friend bool operator==(const EventActionsView&, const EventActionsView&) = default;
};

// The panel now, or none while no message is selected, no action waits and nothing is reported.
// `confirmation` is the message whose deletion waits for the user's word; it asks only while
// it is the selected one.
std::optional<EventActionsView> event_actions_view(const ChatState& chat,
                                                   const std::optional<RowIdentity>& confirmation);

// The entry with this ID as drawn, or none.
const PanelRowEntry* find_event_action(const EventActionsView& view, std::string_view id);

} // namespace pomeli
