// Opening rooms from the list and the room list's keyboard focus rules.
#include "dezazo-rurodir/src/room_list/room_navigation.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// Tests that need a different account use account + 1.
constexpr AccountId account = 3;

RoomSummary room(std::string id, std::string name) {
    return testrooms::joined_room(account, std::move(id), std::move(name));
}

RoomKey key(std::string id) {
    return RoomKey{std::move(id), account};
}

// The closing sync records the current context, so a test can take revisions and generations from
// here as its baseline. It also leaves a joined room selected without a call to select_room, which
// the info panel test relies on.
NavigationState signed_in_with_rooms() {
    auto state = new_account_navigation(account);
    apply_room_updated(state.sidebar, room("!a:x", "Alfa"));
    apply_room_updated(state.sidebar, room("!b:x", "Beta"));
    sync_open_room(state);
    return state;
}

// The builder has already made the first call. A repeat with nothing changed must keep the
// revision, and a changed account must raise it by exactly one.
TEST(SyncOpenRoom, FirstCallRecordsTheContextAndAnAccountChangeBumps) {
    auto state = signed_in_with_rooms();
    const auto revision = state.sidebar.navigation_revision;
    sync_open_room(state);
    EXPECT_EQ(state.sidebar.navigation_revision, revision);
    // Changing the recorded account by hand makes it disagree with the sidebar's rooms, which the
    // next sync has to notice.
    state.open_room.account_id = account + 1;
    sync_open_room(state);
    EXPECT_EQ(state.sidebar.navigation_revision, revision + 1);
}

// An open chat does not disturb the list while the window is wide. Once narrow, the chat covers
// the list, which then must not take input.
TEST(SyncOpenRoom, NarrowingWhileTheChatIsShownMakesTheListNotInteractive) {
    auto state = signed_in_with_rooms();
    state.chat_open = true;
    sync_open_room(state);
    EXPECT_TRUE(state.sidebar.list_interactive);
    // Taken after the sync for the opened chat, so the later + 1 counts the narrowing alone. Two
    // sidebar fields change in that step, yet the revision rises once.
    const auto revision = state.sidebar.navigation_revision;
    state.wide = false;
    sync_open_room(state);
    EXPECT_FALSE(state.sidebar.list_interactive);
    EXPECT_FALSE(state.sidebar.layout_wide);
    EXPECT_EQ(state.sidebar.navigation_revision, revision + 1);
}

// Follows the panel identifier and the composer through three selections: the same room, another
// joined room, and an invite.
TEST(SyncOpenRoom, InfoPanelIdentifierAndComposerPermission) {
    auto state = signed_in_with_rooms();
    ASSERT_TRUE(state.panels.open[0]);
    // Copied out, because a later sync may replace or clear the stored identifier.
    const auto first = *state.panels.open[0];
    EXPECT_TRUE(state.composer.send_enabled);
    // Read before both selection changes. The final check allows one rise over the two of them
    // together, so the generation does not grow with each room change.
    const auto generation = state.composer.send_generation;

    // Same room: the identifier is kept.
    sync_open_room(state);
    EXPECT_EQ(state.panels.open[0], first);

    // Another room: a fresh identifier, never a reused one.
    ASSERT_TRUE(select_room(state.sidebar, key("!b:x")));
    // select_room is handed the sidebar alone, so the panel and the composer cannot follow the new
    // selection until this sync.
    sync_open_room(state);
    ASSERT_TRUE(state.panels.open[0]);
    // Greater, not merely different: identifiers grow, so the one alfa had cannot turn up again
    // for beta.
    EXPECT_GT(*state.panels.open[0], first);

    // Selecting an invite takes away the composer's permission and the panel's identifier.
    auto invite = room("!i:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(state.sidebar, invite);
    ASSERT_TRUE(select_room(state.sidebar, key("!i:x")));
    sync_open_room(state);
    EXPECT_FALSE(state.panels.open[0]);
    EXPECT_FALSE(state.composer.send_enabled);
    EXPECT_EQ(state.composer.send_generation, generation + 1);
}

// Without a selection there is no room to give the panel an identifier, but the demonstration's
// composer stays enabled for as long as the chat column is visible.
TEST(SyncOpenRoom, TheDemonstrationMaySendWithoutASelection) {
    auto state = new_demo_navigation();
    state.sidebar.selected_index.reset();
    sync_open_room(state);
    EXPECT_TRUE(state.composer.send_enabled);
    EXPECT_FALSE(state.panels.open[0]);
    // The test never sets chat_open, so the narrow window shows the list in place of the chat.
    state.wide = false;
    sync_open_room(state);
    EXPECT_FALSE(state.composer.send_enabled); // the chat column is hidden
}

// Opening takes two stages. A successful answer parks the key in pending_open_room, and
// open_room_by_key later opens that room once it is both joined and visible in the list.
TEST(OpenRoomByKey, AnAcceptedInviteOpensOnceTheListShowsItJoined) {
    auto state = signed_in_with_rooms();
    auto invite = room("!i:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(state.sidebar, invite);
    ASSERT_EQ(respond_to_invite(state.sidebar, key("!i:x"), true), InviteAnswer::send_acceptance);

    // The first flag is the answer given, the second whether it succeeded; the failure test below
    // passes true and false.
    on_invite_response(state, key("!i:x"), true, true);
    EXPECT_EQ(state.pending_open_room, key("!i:x"));
    // The list still holds the room as an invite at this point, so it must not be opened yet.
    EXPECT_NE(state.open_room, key("!i:x"));

    // A search that hides the joined room delays the opening.
    refresh_visible_rooms(state.sidebar, "alfa");
    auto joined = invite;
    // The key is unchanged, so this update turns the invite's entry into a joined room.
    joined.is_invite = false;
    apply_room_updated(state.sidebar, joined);
    EXPECT_FALSE(open_room_by_key(state));

    // The empty search shows the room again. The refused attempt above kept the pending key, or
    // this second one would have nothing to open.
    refresh_visible_rooms(state.sidebar, "");
    EXPECT_TRUE(open_room_by_key(state));
    EXPECT_EQ(state.open_room, key("!i:x"));
    EXPECT_TRUE(state.chat_open);
    // Cleared on success, so a later call does not open the same room again.
    EXPECT_FALSE(state.pending_open_room);
}

TEST(OpenRoomByKey, AFailedAnswerOnlyMarksTheInvite) {
    auto state = signed_in_with_rooms();
    auto invite = room("!i:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(state.sidebar, invite);
    // Called for its effect on the invite, which has to be in flight before a result arrives; the
    // returned action does not matter here.
    respond_to_invite(state.sidebar, key("!i:x"), true);
    on_invite_response(state, key("!i:x"), true, false);
    EXPECT_EQ(invite_state(state.sidebar, key("!i:x")), InviteState::failed);
    EXPECT_FALSE(state.pending_open_room);
}

// filter_key_down returns where the focus goes, or nothing when the key is left to other handlers.
// The cases vary the state, the focused part, the key and the width.
TEST(FilterKeyDown, TabMoves) {
    auto with_spaces = signed_in_with_rooms();
    auto space = room("!s:x", "Spazio");
    space.is_space = true;
    apply_room_updated(with_spaces.sidebar, space);
    const auto demo = new_demo_navigation();
    auto narrow_chat = signed_in_with_rooms();
    narrow_chat.chat_open = true;

    const KeyPress tab{"tab"};
    // The flags follow the key name: the first is control, and the third makes Tab go backwards.
    const KeyPress back{"tab", false, false, true, false};
    const KeyPress ctrl_tab{"tab", true, false, false, false};
    const KeyPress enter{"enter"};
    struct Case {
        const char* name;
        // A pointer, so cases share the states built above, which must outlive the table.
        const NavigationState* state;
        FocusRole from;
        KeyPress key;
        float width;
        std::optional<FocusRole> want;
        // Set in the table together with the spaces target: on entering from the room list, and on
        // a backward step within the space list.
        bool through_space_list = false;
    };
    // Narrowness comes from the width argument here, since the test never touches the states' wide
    // flag. Backwards from the filters, for instance, leads to the rail's edit button at 1000 but
    // to the content at 600. In the demonstration, the search goes straight back to the rail
    // instead of stopping at the filters.
    const Case cases[] = {
        {"filters forward to the search", &with_spaces, FocusRole::filters, tab, 1000,
         FocusRole::search},
        {"search back to the filters", &with_spaces, FocusRole::search, back, 1000,
         FocusRole::filters},
        {"filters back to the rail, wide", &with_spaces, FocusRole::filters, back, 1000,
         FocusRole::rail_edit},
        {"filters back to the content, narrow", &with_spaces, FocusRole::filters, back, 600,
         FocusRole::content},
        {"demo search back to the rail", &demo, FocusRole::search, back, 1000,
         FocusRole::rail_edit},
        {"list back to the search", &with_spaces, FocusRole::room_list, back, 1000,
         FocusRole::search},
        {"list forward into the narrow space list", &with_spaces, FocusRole::room_list, tab, 600,
         FocusRole::spaces, true},
        {"space list onwards", &with_spaces, FocusRole::spaces, back, 600, FocusRole::spaces, true},
        {"search forward is left to others", &with_spaces, FocusRole::search, tab, 1000,
         std::nullopt},
        {"list forward in a wide window is left to others", &with_spaces, FocusRole::room_list, tab,
         1000, std::nullopt},
        {"never while the narrow chat covers the list", &narrow_chat, FocusRole::filters, tab, 600,
         std::nullopt},
        {"not with control", &with_spaces, FocusRole::filters, ctrl_tab, 1000, std::nullopt},
        {"not another key", &with_spaces, FocusRole::filters, enter, 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto step = filter_key_down(*c.state, c.from, c.key, c.width, std::nullopt);
        // Fatal, because the lines below read both optionals once the step is known to exist.
        ASSERT_EQ(step.has_value(), c.want.has_value());
        if (step) {
            EXPECT_EQ(step->target, *c.want);
            EXPECT_EQ(step->through_space_list, c.through_space_list);
        }
    }
    // Narrow without spaces: the list hands the focus to the content.
    auto plain = signed_in_with_rooms();
    // The same key and width led into the space list above; without spaces there is no such list
    // to enter.
    auto step = filter_key_down(plain, FocusRole::room_list, tab, 600, std::nullopt);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->target, FocusRole::content);
    // The rail's last entry is marked when the focus goes to its edit button.
    step = filter_key_down(plain, FocusRole::filters, back, 1000, key("!s:x"));
    // The last entry is passed back as given. This state has no space with that key, so it is not
    // checked against the list.
    ASSERT_TRUE(step && step->rail_focus);
    EXPECT_EQ(*step->rail_focus, key("!s:x"));
}

// Without an entry the call opens or closes the narrow space list; with an entry it chooses that
// space, provided the list is open.
TEST(ActivateSpaceList, ToggleThenChoose) {
    auto state = signed_in_with_rooms();
    auto space = room("!s:x", "Spazio");
    space.is_space = true;
    space.space_children = {"!a:x"};
    apply_room_updated(state.sidebar, space);
    // A wide window has nothing to toggle, and at 600 a false third argument blocks the action in
    // the same way.
    EXPECT_EQ(activate_space_list(state, 1000, true, std::nullopt), SpaceListActivation::nothing);
    EXPECT_EQ(activate_space_list(state, 600, false, std::nullopt), SpaceListActivation::nothing);
    EXPECT_EQ(activate_space_list(state, 600, true, std::nullopt), SpaceListActivation::toggled);
    EXPECT_TRUE(state.spaces_open);
    EXPECT_EQ(activate_space_list(state, 600, true, std::nullopt), SpaceListActivation::toggled);
    EXPECT_FALSE(state.spaces_open);
    // With the list closed a focused entry does nothing.
    EXPECT_EQ(activate_space_list(state, 600, true, std::optional<RoomKey>{key("!s:x")}),
              SpaceListActivation::nothing);
    // Reopens the list, which the second toggle had closed, so that the entry can now be chosen.
    activate_space_list(state, 600, true, std::nullopt);
    EXPECT_EQ(activate_space_list(state, 600, true, std::optional<RoomKey>{key("!s:x")}),
              SpaceListActivation::chosen);
    // Choosing does two things: it closes the list and makes the space the sidebar's filter.
    EXPECT_FALSE(state.spaces_open);
    EXPECT_EQ(state.sidebar.space_filter, key("!s:x"));
}

// pending_space has three kinds of value: empty means the focus is on the list itself, a value
// holding no key means the entry for all rooms, and a key means that space.
TEST(FocusSpaceList, EntersStepsThroughAndLeavesTheNarrowList) {
    // Entries: all, A, B.
    auto state = signed_in_with_rooms();
    for (std::string id : {"!sa:x", "!sb:x"}) {
        RoomSummary space = room(id, id == "!sa:x" ? "A" : "B");
        space.is_space = true;
        apply_room_updated(state.sidebar, space);
    }
    // Set directly, as focus_space_list takes no width argument, unlike activate_space_list.
    state.wide = false;
    state.spaces_open = true;
    using Entry = std::optional<std::optional<RoomKey>>;
    // The outer optional is filled and the inner one empty. A bare std::nullopt would empty the
    // outer one and so mean no entry at all.
    const Entry all = std::optional<RoomKey>{};
    const Entry a = std::optional<RoomKey>{key("!sa:x")};
    const Entry b = std::optional<RoomKey>{key("!sb:x")};
    struct Case {
        std::string_view name;
        bool shown;
        Entry from;
        bool forward;
        // False when the focus is only now arriving. An old entry is then ignored: entering
        // forwards with A pending starts on the list itself.
        bool focused;
        SpaceListFocus want;
        Entry to;
    };
    // Going backwards, the entry for all rooms steps to the list itself, and one more step leaves
    // it. Going forwards from B, the last entry, leaves at once and keeps B pending.
    const Case cases[] = {
        {"forward on the last leaves forwards", true, b, true, true, SpaceListFocus::leave_forward,
         b},
        {"forward from the list takes the first entry", true, std::nullopt, true, true,
         SpaceListFocus::list, all},
        {"forward steps on", true, a, true, true, SpaceListFocus::list, b},
        {"backward from all leaves no entry", true, all, false, true, SpaceListFocus::list,
         std::nullopt},
        {"backward from the list leaves backwards", true, std::nullopt, false, true,
         SpaceListFocus::leave_backward, std::nullopt},
        {"entering backwards takes the last entry", true, std::nullopt, false, false,
         SpaceListFocus::list, b},
        {"entering forwards takes the list", true, a, true, false, SpaceListFocus::list,
         std::nullopt},
        {"a hidden list has no entry either way", false, std::nullopt, false, false,
         SpaceListFocus::list, std::nullopt},
        {"a stale entry counts as none", true, std::optional<RoomKey>{key("!gone:x")}, true, true,
         SpaceListFocus::list, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one state, so both inputs are set anew each time and no case depends on
        // the one before.
        state.spaces_open = c.shown;
        state.pending_space = c.from;
        EXPECT_EQ(focus_space_list(state, c.forward, c.focused), c.want);
        EXPECT_EQ(state.pending_space, c.to);
    }
}

// The second call checks that the flag is inverted and not merely switched on.
TEST(ActivateUnreadFilter, FlipsTheFlag) {
    auto state = signed_in_with_rooms();
    activate_unread_filter(state);
    EXPECT_TRUE(state.sidebar.unread_only);
    activate_unread_filter(state);
    EXPECT_FALSE(state.sidebar.unread_only);
}

// Typed text is added to what is already there; the leading "s" shows that the existing text is
// kept.
TEST(AppendTypedText, DropsControlCharacters) {
    struct Case {
        const char* name;
        std::string_view typed;
        std::string_view want;
    };
    // Filtering has to go by code point, not by byte. U+009F is dropped and U+00A0 kept, though
    // both start with the byte C2 in UTF-8, and the emoji's bytes F0 9F 98 80 contain values that
    // would be C1 controls if read singly.
    constexpr Case cases[] = {
        {"tab and line feed", "a\tb\nc", "abc"},
        {"DEL", "x\x7Fy", "xy"},
        {"C1 controls", "p\u0085q\u009Fr", "pqr"},
        {"no-break space and beyond kept", "\u00A0\u00E8", "\u00A0\u00E8"},
        {"no typed text", "", ""},
        {"emoji kept", "\U0001F600", "\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "s";
        append_typed_text(text, c.typed);
        EXPECT_EQ(text, "s" + std::string(c.want));
    }
}

} // namespace
} // namespace pomeli

namespace pomeli {
namespace {

// This overload takes any command result and must pick out the invite answers.
TEST(OpenRoomByKey, OnlyInviteResultsAreApplied) {
    auto state = signed_in_with_rooms();
    auto invite = room("!i:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(state.sidebar, invite);
    respond_to_invite(state.sidebar, key("!i:x"), true);
    // Carries the invite's own key and a failure, so nothing but the kind of result keeps it from
    // marking the invite as failed.
    on_invite_response(state, engine::CommandResult{engine::command_result::RoomLeft{
                                  key("!i:x"), engine::OperationFailure::not_found}});
    EXPECT_EQ(invite_state(state.sidebar, key("!i:x")), InviteState::in_flight);
    // The same key in an InviteAnswered result does end the wait, and its failure value becomes
    // the failed state.
    on_invite_response(state, engine::CommandResult{engine::command_result::InviteAnswered{
                                  key("!i:x"), 1, engine::OperationFailure::other}});
    EXPECT_EQ(invite_state(state.sidebar, key("!i:x")), InviteState::failed);
    EXPECT_FALSE(state.pending_open_room);
}

} // namespace
} // namespace pomeli
