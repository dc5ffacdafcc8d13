// Opening rooms from the list and the room list's keyboard focus rules.
#include "dezazo-rurodir/src/room_list/room_navigation.hpp"

#include "matrix-client/src/core/utf8.hpp"
#include "matrix-domain/src/invariant.hpp"

#include <algorithm>

namespace pomeli {
namespace {

// Copies the selection out as a key that can be compared with the open room. Without a selection
// it is empty, and sync_open_room then offers no info panel.
std::optional<RoomKey> selected_joined_key(const Sidebar& sidebar) {
    if (const RoomEntry* entry = selected_room(sidebar))
        return entry->key();
    return std::nullopt;
}

// The sign-in view is not counted here; sync_open_room tests it separately. The send permission
// there tests only notifications and devices, so open details do not block sending.
bool overlay_open(const NavigationState& state) {
    return state.details_open || state.notifications_open || state.devices_open;
}

bool chat_visible(const NavigationState& state) {
    return state.wide || state.chat_open;
}

FocusStep focus_to(FocusRole target) {
    FocusStep step;
    step.target = target;
    return step;
}

} // namespace

bool has_choosable_spaces(const Sidebar& sidebar) {
    return std::any_of(sidebar.rooms.begin(), sidebar.rooms.end(), [](const RoomEntry& e) {
        return e.summary.is_space && !e.summary.is_invite;
    });
}

// has_account stays false, which lets sync_open_room permit sending even without a selection. If
// no room is selected, open_room keeps its placeholder.
NavigationState new_demo_navigation() {
    NavigationState state;
    state.sidebar = load_demo_rooms(0);
    if (const RoomEntry* entry = selected_room(state.sidebar))
        state.open_room = entry->key();
    return state;
}

// The placeholder room id stays but takes the account, because sync_open_room reads the current
// account from open_room.
NavigationState new_account_navigation(AccountId account) {
    NavigationState state;
    state.has_account = true;
    state.sidebar = new_sidebar(account);
    state.open_room.account_id = account;
    return state;
}

// Each block compares before it writes, so a repeated call with unchanged state bumps no revision
// and issues no new identifier. Callers must update open_room and the layout flags first.
void sync_open_room(NavigationState& state) {
    Sidebar& sidebar = state.sidebar;
    const AccountId account = state.open_room.account_id;
    // An empty context_signed_in means nothing was recorded yet and forces the first bump; that
    // test must come first because the last one dereferences it.
    if (!sidebar.context_signed_in || sidebar.context_account != account ||
        *sidebar.context_signed_in != state.has_account) {
        bump_navigation_revision(sidebar);
        sidebar.context_account = account;
        sidebar.context_signed_in = state.has_account;
    }

    const std::optional<RoomKey> selected = selected_joined_key(sidebar);
    const OpenerRoom opener{account, selected};
    // Identifiers belong to one account and selection. Clearing them here, before the info panel
    // step, makes that step issue a new one for the new room.
    if (state.panels.opener_room != opener) {
        state.panels.open = {};
        state.panels.opener_room = opener;
    }

    const bool info_panel_allowed = state.has_account && !overlay_open(state) &&
                                    !state.signin_shown && chat_visible(state) && selected;
    if (info_panel_allowed) {
        // An identifier is kept for as long as the panel stays allowed. Once it was reset, the
        // next permission takes a new number from the source.
        if (!state.panels.open[0]) {
            state.panels.open[0] = state.panels.next_opener_source;
            domain::next_or_exhausted(state.panels.next_opener_source, "opener source");
        }
    } else {
        state.panels.open[0].reset();
    }
    // Slots 1 and 2 are cleared on every call, so only slot 0 can hold an identifier afterwards.
    state.panels.open[1].reset();
    state.panels.open[2].reset();

    const bool may_send = !state.notifications_open && !state.devices_open && chat_visible(state) &&
                          (!state.has_account || selected);
    // The generation moves only when the permission flips, not on each call.
    if (may_send != state.composer.send_enabled) {
        state.composer.send_enabled = may_send;
        domain::next_or_exhausted(state.composer.send_generation, "Send generation");
    }

    const bool wide = state.wide;
    // The details panel stands beside the list, which stays live: choosing another room there
    // closes the panel. The notifications and device pages take the list's place.
    const bool interactive =
        !state.notifications_open && !state.devices_open && (wide || !state.chat_open);
    // spaces_open itself is left alone when the window turns wide or the list is covered; only
    // this derived value drops to false.
    const bool narrow_spaces = interactive && !wide && state.spaces_open;
    if (wide != sidebar.layout_wide || interactive != sidebar.list_interactive ||
        narrow_spaces != sidebar.narrow_spaces_open) {
        bump_navigation_revision(sidebar);
        sidebar.layout_wide = wide;
        sidebar.list_interactive = interactive;
        sidebar.narrow_spaces_open = narrow_spaces;
    }
}

// Changes only open_room. The dependent state is stale until sync_open_room runs, as
// open_room_by_key does afterwards.
bool open_selected_room(NavigationState& state) {
    const std::optional<RoomKey> selected = selected_joined_key(state.sidebar);
    if (!selected || *selected == state.open_room)
        return false;
    state.open_room = *selected;
    return true;
}

// On each early return the pending key is kept, so a later call can try again once the room is
// listed as joined rather than as an invite.
bool open_room_by_key(NavigationState& state) {
    if (!state.pending_open_room || state.sidebar.rooms.empty())
        return false;
    const RoomKey key = *state.pending_open_room;
    const bool joined =
        std::any_of(state.sidebar.rooms.begin(), state.sidebar.rooms.end(),
                    [&](const RoomEntry& e) { return e.has_key(key) && !e.summary.is_invite; });
    if (!joined || !select_room(state.sidebar, key))
        return false;
    state.pending_open_room.reset();
    // The result is ignored on purpose: the room may be open already, and a narrow window must
    // still switch to the chat. The sync comes last since it reads both open_room and chat_open.
    open_selected_room(state);
    state.chat_open = true;
    sync_open_room(state);
    return true;
}

void on_invite_response(NavigationState& state, const RoomKey& key, bool accept, bool success) {
    finish_invite_response(state.sidebar, key, success);
    if (accept && success) {
        // Stored before the attempt, so the wish survives when the list does not show the room
        // yet. A declined or failed answer leaves an earlier pending room in place.
        state.pending_open_room = key;
        open_room_by_key(state);
    }
}

void on_invite_response(NavigationState& state, const engine::CommandResult& result) {
    const auto* answered = std::get_if<engine::command_result::InviteAnswered>(&result);
    if (!answered)
        return;
    on_invite_response(state, answered->room, answered->accept != 0,
                       answered->outcome == engine::OperationFailure::done);
}

std::optional<FocusStep> filter_key_down(const NavigationState& state, FocusRole focused,
                                         const KeyPress& key, float viewport_width,
                                         const std::optional<RoomKey>& last_rail_entry) {
    const bool narrow = !is_wide_viewport(viewport_width);
    const bool spaces = narrow && state.has_account && has_choosable_spaces(state.sidebar);
    // Shift is absent from the refused modifiers because it gives the direction.
    if ((narrow && state.chat_open) || key.name != "tab" || key.control || key.alt || key.platform)
        return std::nullopt;
    const bool backward = key.shift;
    const bool account = state.has_account;

    if (!backward && focused == FocusRole::filters && account)
        return focus_to(FocusRole::search);
    if (backward && focused == FocusRole::search && account)
        return focus_to(FocusRole::filters);
    // Filters come first in the column with an account, search without one. Going back from there
    // reaches the rail in a wide window and the content area in a narrow one.
    if (backward && ((focused == FocusRole::filters && account) ||
                     (focused == FocusRole::search && !account))) {
        if (narrow)
            return focus_to(FocusRole::content);
        FocusStep step = focus_to(FocusRole::rail_edit);
        // The outer optional becomes set even when last_rail_entry is empty, which is how the
        // all-rooms entry differs from no rail focus at all.
        step.rail_focus = last_rail_entry;
        return step;
    }
    if (backward && focused == FocusRole::room_list)
        return focus_to(FocusRole::search);
    // Must run before the narrow step to the content below, or Tab from the room list would skip
    // the space list.
    if (spaces) {
        if (!backward && focused == FocusRole::room_list)
            return FocusStep{FocusRole::spaces, true, true, std::nullopt};
        if (focused == FocusRole::spaces)
            return FocusStep{FocusRole::spaces, true, !backward, std::nullopt};
    }
    if (narrow && !backward && focused == FocusRole::room_list)
        return focus_to(FocusRole::content);
    return std::nullopt;
}

void activate_unread_filter(NavigationState& state) {
    set_unread_only(state.sidebar, !state.sidebar.unread_only);
}

SpaceListActivation
activate_space_list(NavigationState& state, float viewport_width, bool spaces_focused,
                    const std::optional<std::optional<RoomKey>>& focused_entry) {
    if (is_wide_viewport(viewport_width) || state.chat_open || !state.has_account ||
        !has_choosable_spaces(state.sidebar) || !spaces_focused)
        return SpaceListActivation::nothing;
    // No focused entry means the keyboard is on the toggle itself, so activation opens or closes
    // the list.
    if (!focused_entry) {
        state.spaces_open = !state.spaces_open;
        sync_open_room(state);
        return SpaceListActivation::toggled;
    }
    if (!state.spaces_open)
        return SpaceListActivation::nothing;
    const auto choices = space_choices(state.sidebar);
    const auto choice = std::find_if(choices.begin(), choices.end(),
                                     [&](const SpaceChoice& c) { return c.key == *focused_entry; });
    // The focused space may have left the choices since it was focused; then the filter and the
    // open list stay as they are.
    if (choice == choices.end())
        return SpaceListActivation::nothing;
    if (!set_space_filter(state.sidebar, choice->key))
        return SpaceListActivation::nothing;
    state.spaces_open = false;
    sync_open_room(state);
    return SpaceListActivation::chosen;
}

// Position p is 0 for the toggle and index + 1 for an entry. With three entries, forward from p =
// 1 gives index 1 and from p = 3 leaves; backward from p = 2 gives index 0, from p = 1 returns to
// the toggle and from p = 0 leaves.
SpaceListFocus focus_space_list(NavigationState& state, bool forward, bool list_focused) {
    const auto choices = space_choices(state.sidebar);
    const bool shown = !state.wide && state.spaces_open;
    const std::size_t count = shown ? choices.size() : 0;
    std::size_t p = 0;
    if (state.pending_space && shown) {
        const auto found = std::find_if(choices.begin(), choices.end(), [&](const SpaceChoice& c) {
            return c.key == *state.pending_space;
        });
        // A pending key that is no longer among the choices keeps p at 0 and counts as the toggle.
        if (found != choices.end())
            p = std::min(static_cast<std::size_t>(found - choices.begin()) + 1, count);
    }
    std::optional<std::size_t> next;
    if (list_focused) {
        if (forward) {
            if (p >= count)
                return SpaceListFocus::leave_forward;
            next = p;
        } else {
            if (p == 0)
                return SpaceListFocus::leave_backward;
            if (p >= 2)
                next = p - 2;
        }
    } else if (!forward && count > 0) {
        next = count - 1;
    }
    // Leaving returns before this reset and keeps the old entry, but coming in again with
    // list_focused false replaces or clears it. An empty next means the toggle holds the focus.
    state.pending_space.reset();
    if (next)
        state.pending_space = choices[*next].key;
    return SpaceListFocus::list;
}

void append_typed_text(std::string& text, std::string_view typed) {
    std::size_t i = 0;
    while (i < typed.size()) {
        const std::size_t start = i;
        const char32_t c = mx::next_code_point_or_replacement(typed, i);
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        // Copies the source bytes of the whole code point, so multi-byte characters stay intact:
        // "a", tab, "b" appends "ab".
        if (!control)
            text.append(typed.substr(start, i - start));
    }
}

} // namespace pomeli
