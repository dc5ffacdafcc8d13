// The room list model: updates, ordering, filters, search, selection, invites, spaces, groups
// and the navigation revision.
#include "dezazo-rurodir/src/room_list/demo_rooms.hpp"
#include "dezazo-rurodir/src/room_list/sidebar.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pomeli {
namespace {

// The sidebar is created for this account, and account + 1 serves as the foreign one in tests of
// events that must be refused.
constexpr AccountId account = 7;

// Two members by default keep the room from counting as empty. Tests that want an empty room pass
// 1 and leave the preview out.
RoomSummary room(std::string id, std::string name, std::uint64_t members = 2) {
    return testrooms::joined_room(account, std::move(id), std::move(name), members);
}

RoomKey key(std::string id) {
    return RoomKey{std::move(id), account};
}

// The visible list holds indexes into the rooms, not rooms. Following them in order gives the
// names as displayed, so one comparison covers both which rows are shown and how they are sorted.
std::vector<std::string> visible_names(const Sidebar& sidebar) {
    std::vector<std::string> names;
    for (std::size_t i : sidebar.visible)
        names.push_back(sidebar.rooms[i].summary.name);
    return names;
}

using Names = std::vector<std::string>;

TEST(Sidebar, FirstRoomOfANewAccountIsShownSelectedAndMovesTheRevision) {
    auto sidebar = new_sidebar(account);
    EXPECT_TRUE(apply_room_updated(sidebar, room("!a:x", "Alpha")));
    EXPECT_EQ(sidebar.visible, std::vector<std::size_t>{0});
    EXPECT_EQ(sidebar.selected_index, 0u);
    // Showing the first room and selecting it together move the counter by a single step, from 0
    // to 1.
    EXPECT_EQ(sidebar.navigation_revision, 1u);
}

TEST(Sidebar, AnEmptyFirstRoomIsKeptButNeitherShownNorSelected) {
    auto sidebar = new_sidebar(account);
    // One member and no preview make the room empty. It is accepted and stored, but the displayed
    // list stays as it was, so the revision does not move.
    EXPECT_TRUE(apply_room_updated(sidebar, room("!a:x", "Alone", 1)));
    EXPECT_EQ(sidebar.rooms.size(), 1u);
    EXPECT_TRUE(sidebar.visible.empty());
    EXPECT_FALSE(sidebar.selected_index);
    EXPECT_EQ(sidebar.navigation_revision, 0u);
    EXPECT_EQ(count_hidden_empty_rooms(sidebar), 1u);
    // The set is changed directly, so a refresh is needed before the room appears. Passing the
    // current query back leaves the search as it was.
    sidebar.kept_visible.insert(key("!a:x"));
    refresh_visible_rooms(sidebar, sidebar.query);
    EXPECT_EQ(sidebar.visible.size(), 1u);
    EXPECT_EQ(count_hidden_empty_rooms(sidebar), 0u);
}

TEST(Sidebar, ARoomWhoseLastMessageIsNotKnownYetIsNotEmpty) {
    auto sidebar = new_sidebar(account);
    auto pending = room("!a:x", "Alone", 1);
    // While this flag is set, a missing preview does not prove that there are no messages, so
    // hiding the room would be premature.
    pending.latest_event_unknown = true;
    apply_room_updated(sidebar, pending);
    EXPECT_EQ(visible_names(sidebar), Names{"Alone"});
    EXPECT_EQ(count_hidden_empty_rooms(sidebar), 0u);
    // Once known to have none, it is empty like any other.
    pending.latest_event_unknown = false;
    apply_room_updated(sidebar, pending);
    EXPECT_TRUE(sidebar.visible.empty());
    EXPECT_EQ(count_hidden_empty_rooms(sidebar), 1u);
}

TEST(Sidebar, EventsOfAnotherAccountAreIgnored) {
    auto sidebar = new_sidebar(account);
    auto other = room("!a:x", "Alpha");
    other.account_id = account + 1;
    EXPECT_FALSE(apply_room_updated(sidebar, other));
    // The room id is the same as above; the account in the key is what makes it a foreign room.
    EXPECT_FALSE(apply_room_removed(sidebar, RoomKey{"!a:x", account + 1}));
    EXPECT_TRUE(sidebar.rooms.empty());
    EXPECT_EQ(sidebar.navigation_revision, 0u);
}

TEST(Sidebar, AnUpdateKeepsTheIndexTheSelectionAndTheRevision) {
    auto sidebar = new_sidebar(account);
    apply_room_updated(sidebar, room("!a:x", "Alpha"));
    apply_room_updated(sidebar, room("!b:x", "Beta"));
    // Selecting the second room gives an index of 1, which differs from the 0 a new list starts
    // with, so a selection that was reset would be noticed.
    ASSERT_TRUE(select_room(sidebar, key("!b:x")));
    // Read after the selection, so that whatever the selection did to the counter stays out of the
    // comparison.
    const auto revision = sidebar.navigation_revision;
    auto changed = room("!b:x", "Beta");
    changed.preview = "ciao";
    EXPECT_TRUE(apply_room_updated(sidebar, changed));
    EXPECT_EQ(sidebar.rooms.size(), 2u);
    EXPECT_EQ(sidebar.selected_index, 1u);
    EXPECT_EQ(sidebar.rooms[1].preview, "ciao");
    // A new preview changes what a row says but not which rows are shown or where, so the revision
    // stays.
    EXPECT_EQ(sidebar.navigation_revision, revision);
}

TEST(Sidebar, OrderByEnginePositionThenLowerCasedNameWithInvitesFirst) {
    auto sidebar = new_sidebar(account);
    apply_room_updated(sidebar, room("!b:x", "beta"));
    apply_room_updated(sidebar, room("!A:x", "Alpha"));
    apply_room_updated(sidebar, room("!a:x", "alpha"));
    // "Alpha" and "alpha" are equal once lower-cased, yet their order must still be settled; !A:x
    // comes before !a:x.
    EXPECT_EQ(visible_names(sidebar), (Names{"Alpha", "alpha", "beta"}));

    // A room with a position goes before those without one, which follow by name.
    set_manual_order(sidebar, {key("!b:x")});
    EXPECT_EQ(visible_names(sidebar), (Names{"beta", "Alpha", "alpha"}));

    // A key listed twice takes its last position.
    set_manual_order(sidebar, {key("!a:x"), key("!b:x"), key("!A:x"), key("!a:x")});
    EXPECT_EQ(visible_names(sidebar), (Names{"beta", "Alpha", "alpha"}));

    // By name this would come last, and it has no position either, so its place at the front is
    // due to the invitation alone.
    auto invite = room("!i:x", "zeta");
    invite.is_invite = true;
    apply_room_updated(sidebar, invite);
    EXPECT_EQ(visible_names(sidebar).front(), "zeta");
}

TEST(Sidebar, ManualOrderBumpsOnlyWhenTheListChanges) {
    auto sidebar = new_sidebar(account);
    apply_room_updated(sidebar, room("!a:x", "a"));
    apply_room_updated(sidebar, room("!b:x", "b"));
    const auto revision = sidebar.navigation_revision;
    // This order is the one the names already give. The positions are new but the rows are not, so
    // the revision holds still.
    set_manual_order(sidebar, {key("!a:x"), key("!b:x")});
    EXPECT_EQ(sidebar.navigation_revision, revision);
    set_manual_order(sidebar, {key("!b:x"), key("!a:x")});
    EXPECT_EQ(sidebar.navigation_revision, revision + 1);
}

TEST(Sidebar, SearchTrimsLowerCasesKeepsTheQueryAndDoesNotSort) {
    auto sidebar = new_sidebar(account);
    apply_room_updated(sidebar, room("!1:x", "Zürich Café"));
    apply_room_updated(sidebar, room("!2:x", "Other"));
    apply_room_updated(sidebar, room("!3:x", "ÄCAFÉ bar"));
    auto invite = room("!4:x", "café invite");
    invite.is_invite = true;
    apply_room_updated(sidebar, invite);
    const auto revision = sidebar.navigation_revision;
    // The no-break space, the plain spaces and the tab are trimmed for matching and the rest is
    // lower-cased to "café", which may stand anywhere in the name. The query is still stored as
    // typed, so a search field can show it unchanged.
    refresh_visible_rooms(sidebar, "\u00A0 CAFÉ \t");
    EXPECT_EQ(sidebar.query, "\u00A0 CAFÉ \t");
    EXPECT_EQ(sidebar.navigation_revision, revision + 1);
    // The invitation leads, the other two matches keep the order they had in the full list, and
    // "Other" drops out.
    EXPECT_EQ(visible_names(sidebar), (Names{"café invite", "Zürich Café", "ÄCAFÉ bar"}));
    // The same text again changes nothing.
    refresh_visible_rooms(sidebar, "\u00A0 CAFÉ \t");
    EXPECT_EQ(sidebar.navigation_revision, revision + 1);
}

TEST(Sidebar, FiltersInTheirOrder) {
    auto sidebar = new_sidebar(account);
    auto space = room("!space:x", "Spazio");
    space.is_space = true;
    // Both tagged rooms are also the children of the space, while the room outside has neither the
    // tag nor the parent. The group and space filters therefore keep the same rows by different
    // routes.
    space.space_children = {"!work:x", "!quiet:x"};
    auto space_invite = room("!si:x", "Invito spazio");
    space_invite.is_space = true;
    space_invite.is_invite = true;
    auto work = room("!work:x", "Lavoro");
    work.tags = {"u.lavoro"};
    work.unread_count = 3;
    auto quiet = room("!quiet:x", "Silenzio");
    // Highlights without an unread count: this room tells apart a filter that reads unread_count
    // from one that also accepts highlights.
    quiet.highlight_count = 2;
    quiet.tags = {"u.lavoro"};
    auto outside = room("!out:x", "Fuori");
    outside.unread_count = 1;
    for (auto s : {space, space_invite, work, quiet, outside})
        apply_room_updated(sidebar, s);

    // A space is never listed; an invite to a space is.
    EXPECT_EQ(visible_names(sidebar), (Names{"Invito spazio", "Fuori", "Lavoro", "Silenzio"}));

    set_unread_only(sidebar, true);
    // The room with two highlights but no unread messages is dropped, while the invitation stays
    // although its count is zero. Invitations pass the group and space filters below as well,
    // without the tag or the parent.
    EXPECT_EQ(visible_names(sidebar), (Names{"Invito spazio", "Fuori", "Lavoro"}));
    set_unread_only(sidebar, false);

    set_group_filter(sidebar, "u.lavoro");
    EXPECT_EQ(visible_names(sidebar), (Names{"Invito spazio", "Lavoro", "Silenzio"}));
    set_group_filter(sidebar, std::nullopt);

    EXPECT_TRUE(set_space_filter(sidebar, key("!space:x")));
    EXPECT_EQ(visible_names(sidebar), (Names{"Invito spazio", "Lavoro", "Silenzio"}));
    // Neither a plain room nor an invite to a space can be the filter.
    EXPECT_FALSE(set_space_filter(sidebar, key("!out:x")));
    EXPECT_FALSE(set_space_filter(sidebar, key("!si:x")));
    // The two refused calls leave the earlier filter in place instead of clearing it.
    EXPECT_EQ(sidebar.space_filter, key("!space:x"));

    // A space that leaves the list takes its filter with it at the next refresh.
    apply_room_removed(sidebar, key("!space:x"));
    EXPECT_FALSE(sidebar.space_filter);
    EXPECT_EQ(visible_names(sidebar).size(), 4u);
}

// A long run of updates, each followed by the list a refresh of every room would show: under
// each filter, the rows, their order, the selection and the revision come out the same.
TEST(Sidebar, EachUpdateLeavesTheListARefreshWouldShow) {
    // Each case is one filter setting in force while the updates arrive. The space filter is a
    // flag rather than a key because it cannot be set until the space is in the list.
    struct Case {
        const char* what;
        std::string query;
        bool unread_only = false;
        bool show_empty = false;
        std::optional<std::string> group;
        bool in_space = false;
    };
    const Case cases[] = {
        {"no filter", "", false, false, std::nullopt, false},
        {"search", " ALP ", false, false, std::nullopt, false},
        {"unread only", "", true, false, std::nullopt, false},
        {"empty rooms shown", "", false, true, std::nullopt, false},
        {"group", "", false, false, "u.lavoro", false},
        {"space", "", false, false, std::nullopt, true},
    };
    // Seven names for forty rooms, some differing just in case, force many ties, so the rule that
    // breaks them is exercised along with the order by name.
    const char* names[] = {"alpha", "Alpha", "Ètna", "beta", "alpha beta", "Zeta", "étoile"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sidebar = new_sidebar(account);
        auto space = room("!space:x", "Spazio");
        space.is_space = true;
        // This room carries the tag throughout the run. Without it the group filter would be
        // cleared whenever no other room had the tag, as it would be right at the start, and the
        // group case would test an unfiltered list.
        auto tagged = room("!tagged:x", "Etichetta");
        tagged.tags = {"u.lavoro"};
        apply_room_updated(sidebar, tagged);
        std::vector<RoomKey> order;
        for (int i = 0; i < 40; i += 3)
            order.push_back(key("!r" + std::to_string(i) + ":x"));
        // Fourteen ids, 0 to 39 in steps of three, get a position before any of those rooms
        // exists, so positions must be remembered for keys that arrive later.
        set_manual_order(sidebar, order);
        set_unread_only(sidebar, c.unread_only);
        set_show_empty(sidebar, c.show_empty);
        set_group_filter(sidebar, c.group);
        refresh_visible_rooms(sidebar, c.query);
        std::uint32_t seed = 12345;
        // A small generator with a fixed seed, so a failing step can be run again. Unsigned
        // arithmetic wraps by definition, and the shift drops the low bits, which vary least in
        // such a generator. The result lies between 0 and bound - 1.
        const auto next = [&](std::uint32_t bound) {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) % bound;
        };
        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE(step);
            // With 400 steps over 40 ids, at least 360 updates meet a room already in the list, so
            // rows move, appear and disappear far more often than they are added.
            const std::string id = "!r" + std::to_string(next(40)) + ":x";
            // One or two members, together with a preview in about a third of the updates, let
            // rooms pass in and out of the empty state.
            auto update = room(id, names[next(7)], 1 + next(2));
            if (next(3) == 0)
                update.preview = "ciao";
            update.unread_count = next(3) == 0 ? 1 : 0;
            update.is_invite = next(9) == 0;
            if (next(2) == 0)
                update.tags = {"u.lavoro"};
            // Children collect here step by step, but the sidebar learns of them when the space
            // itself is applied, at steps 10, 60, 110 and so on.
            if (next(2) == 0)
                space.space_children.push_back(id);
            std::sort(space.space_children.begin(), space.space_children.end());
            // Now and then the space itself changes, which moves every row it holds.
            if (step % 50 == 10) {
                apply_room_updated(sidebar, space);
                // The filter is set once, right after the space first arrives; before step 10 the
                // call would be refused.
                if (c.in_space && step == 10) {
                    ASSERT_TRUE(set_space_filter(sidebar, key("!space:x")));
                }
            }
            // The copy is taken after any change to the space, so the revision check below
            // measures the one room update and nothing else.
            const auto before = sidebar;
            ASSERT_TRUE(apply_room_updated(sidebar, update));
            // A full refresh of a copy gives the expected answer. If the update placed its row
            // correctly, the refresh finds nothing to change in the rows, the selection or the
            // filters.
            auto whole = sidebar;
            refresh_visible_rooms(whole, whole.query);
            ASSERT_EQ(sidebar.visible, whole.visible);
            ASSERT_EQ(sidebar.selected_index, whole.selected_index);
            ASSERT_EQ(sidebar.group_filter, whole.group_filter);
            ASSERT_EQ(sidebar.space_filter, whole.space_filter);
            // The revision must move exactly when the displayed list changed: a missed bump would
            // hide a change, and a needless one would disarm a pending rejection.
            ASSERT_EQ(sidebar.navigation_revision != before.navigation_revision,
                      sidebar.visible != before.visible);
            const auto shown =
                std::find_if(sidebar.visible.begin(), sidebar.visible.end(),
                             [&](std::size_t i) { return sidebar.rooms[i].has_key(key(id)); });
            // The position is checked against a plain search through the visible rows, including
            // rooms that are filtered out, for which there must be no position.
            ASSERT_EQ(shown_position(sidebar, key(id)),
                      shown == sidebar.visible.end()
                          ? std::nullopt
                          : std::optional<std::size_t>(shown - sidebar.visible.begin()));
        }
        // An empty list would satisfy the comparisons above without testing the order, so the run
        // must end with something shown.
        EXPECT_FALSE(sidebar.visible.empty());
    }
}

TEST(Sidebar, GroupFilterOfATagNoRoomCarriesIsCleared) {
    auto sidebar = new_sidebar(account);
    apply_room_updated(sidebar, room("!a:x", "a"));
    set_group_filter(sidebar, "u.nessuno");
    EXPECT_FALSE(sidebar.group_filter);
    EXPECT_EQ(sidebar.visible.size(), 1u);

    // The last room of the group leaving it takes the filter away, and every room is back.
    auto tagged = room("!b:x", "b");
    tagged.tags = {"u.lavoro"};
    apply_room_updated(sidebar, tagged);
    set_group_filter(sidebar, "u.lavoro");
    EXPECT_EQ(visible_names(sidebar), Names{"b"});
    // An update replaces the whole summary, so one without tags takes the room out of its group.
    apply_room_updated(sidebar, room("!b:x", "b"));
    EXPECT_FALSE(sidebar.group_filter);
    EXPECT_EQ(visible_names(sidebar), (Names{"a", "b"}));
}

TEST(Sidebar, RemovingRooms) {
    auto sidebar = new_sidebar(account);
    apply_room_updated(sidebar, room("!a:x", "a"));
    apply_room_updated(sidebar, room("!b:x", "b"));
    apply_room_updated(sidebar, room("!c:x", "c"));
    ASSERT_TRUE(select_room(sidebar, key("!c:x")));

    // Removing another room keeps the selection on the same room at its new index.
    EXPECT_TRUE(apply_room_removed(sidebar, key("!a:x")));
    // The selected room was at index 2 and is now at 1. Reading it through selected_index shows
    // that the index followed the room and not the number.
    EXPECT_EQ(sidebar.rooms[*sidebar.selected_index].summary.room_id, "!c:x");

    // Removing the selected room selects the first visible one.
    EXPECT_TRUE(apply_room_removed(sidebar, key("!c:x")));
    EXPECT_EQ(sidebar.rooms[*sidebar.selected_index].summary.room_id, "!b:x");

    const auto revision = sidebar.navigation_revision;
    // An unknown key is refused and leaves the revision alone, so a removal reported twice does no
    // harm to state tied to it.
    EXPECT_FALSE(apply_room_removed(sidebar, key("!missing:x")));
    EXPECT_EQ(sidebar.navigation_revision, revision);

    EXPECT_TRUE(apply_room_removed(sidebar, key("!b:x")));
    EXPECT_FALSE(sidebar.selected_index);
}

TEST(Sidebar, MovingTheSelection) {
    auto sidebar = new_sidebar(account);
    for (auto name : {"a", "b", "c"})
        apply_room_updated(sidebar, room(std::string("!") + name + ":x", name));
    ASSERT_EQ(sidebar.selected_index, 0u);
    auto revision = sidebar.navigation_revision;
    // Moving back from the first row stays there instead of wrapping to the end, and since nothing
    // changes the revision stays too. The last row behaves the same way for "next".
    EXPECT_EQ(move_selection(sidebar, SelectionMove::previous), 0u);
    EXPECT_EQ(sidebar.navigation_revision, revision);
    EXPECT_EQ(move_selection(sidebar, SelectionMove::last), 2u);
    EXPECT_EQ(move_selection(sidebar, SelectionMove::next), 2u);
    EXPECT_EQ(move_selection(sidebar, SelectionMove::first), 0u);
    EXPECT_EQ(move_selection(sidebar, SelectionMove::next), 1u);

    // A selection that is filtered out moves to the first position on "next".
    refresh_visible_rooms(sidebar, "c");
    ASSERT_EQ(sidebar.visible.size(), 1u);
    // The result is a position among the visible rows, not an index into the rooms: "c" is at
    // position 0 here while its room is still at index 2.
    EXPECT_EQ(move_selection(sidebar, SelectionMove::next), 0u);
    EXPECT_EQ(sidebar.rooms[*sidebar.selected_index].summary.name, "c");

    refresh_visible_rooms(sidebar, "nothing");
    // With no visible row there is no position to return.
    EXPECT_FALSE(move_selection(sidebar, SelectionMove::next));
}

TEST(Sidebar, SelectingOnlyVisibleRoomsAndClearingTheNotice) {
    auto sidebar = new_sidebar(account);
    apply_room_updated(sidebar, room("!a:x", "a"));
    apply_room_updated(sidebar, room("!b:x", "b"));
    sidebar.room_notice = RoomNotice{key("!a:x"), "Stanza non trovata"};
    refresh_visible_rooms(sidebar, "a");
    // The search hides this room, so it cannot be selected although it is in the list. The notice
    // is gone all the same once the refused call returns.
    EXPECT_FALSE(select_room(sidebar, key("!b:x")));
    EXPECT_FALSE(sidebar.room_notice);
    const auto revision = sidebar.navigation_revision;
    EXPECT_TRUE(select_room(sidebar, key("!a:x")));
    EXPECT_EQ(sidebar.navigation_revision, revision); // already selected
}

TEST(Sidebar, TheRoomNoticeOwnsItsText) {
    auto sidebar = new_sidebar(account);
    {
        // Long enough to live on the heap, where a kept view would read freed memory.
        std::string message(64, 'x');
        sidebar.room_notice = RoomNotice{key("!a:x"), message};
        // Overwriting the text while the string is still alive would also expose a notice that
        // merely pointed at it: it would read 'y'.
        message.assign(64, 'y');
    }
    ASSERT_TRUE(sidebar.room_notice);
    EXPECT_EQ(sidebar.room_notice->message, std::string(64, 'x'));
}

TEST(Sidebar, SelectedRoomIsNeverAnInvite) {
    auto sidebar = new_sidebar(account);
    auto invite = room("!i:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(sidebar, invite);
    ASSERT_TRUE(sidebar.selected_index);
    // The selection may rest on an invitation, as the index shows, but selected_room gives null
    // for it. Callers that need a joined room must go through that function and handle null, not
    // use the index directly.
    EXPECT_EQ(selected_room(sidebar), nullptr);
}

TEST(Sidebar, MarkingRead) {
    auto sidebar = new_sidebar(account);
    auto busy = room("!a:x", "a");
    busy.unread_count = 4;
    busy.marked_unread = true;
    apply_room_updated(sidebar, busy);
    // With this filter on, reading the room also removes its row, which is why the revision is
    // expected to move below.
    set_unread_only(sidebar, true);
    auto revision = sidebar.navigation_revision;
    EXPECT_TRUE(mark_room_read(sidebar, key("!a:x")));
    EXPECT_EQ(sidebar.rooms[0].summary.unread_count, 0u);
    // Reading clears the count but leaves the mark set by hand. The mark does not keep the room in
    // the unread list here.
    EXPECT_TRUE(sidebar.rooms[0].summary.marked_unread);
    EXPECT_TRUE(sidebar.visible.empty());
    EXPECT_EQ(sidebar.navigation_revision, revision + 1);
    // The count is already zero, so there is nothing to change and the call reports false, as it
    // does for an unknown room.
    EXPECT_FALSE(mark_room_read(sidebar, key("!a:x")));
    EXPECT_FALSE(mark_room_read(sidebar, key("!missing:x")));
}

TEST(Sidebar, InviteAnswers) {
    auto sidebar = new_sidebar(account);
    auto invite = room("!i:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(sidebar, invite);
    apply_room_updated(sidebar, room("!r:x", "Stanza"));
    const auto i = key("!i:x");

    // A joined room has no invitation to answer, so even an acceptance has no effect.
    EXPECT_EQ(respond_to_invite(sidebar, key("!r:x"), true), InviteAnswer::nothing);
    // A rejection takes two calls: the first arms it and sends nothing, the second sends it. An
    // acceptance goes out on the first call.
    EXPECT_EQ(respond_to_invite(sidebar, i, false), InviteAnswer::nothing);
    EXPECT_EQ(invite_state(sidebar, i), InviteState::armed);
    // Any bump disarms the rejection.
    refresh_visible_rooms(sidebar, "x");
    EXPECT_EQ(invite_state(sidebar, i), InviteState::none);
    refresh_visible_rooms(sidebar, "");

    EXPECT_EQ(respond_to_invite(sidebar, i, false), InviteAnswer::nothing);
    EXPECT_EQ(respond_to_invite(sidebar, i, false), InviteAnswer::send_rejection);
    EXPECT_EQ(invite_state(sidebar, i), InviteState::in_flight);
    // While an answer is under way, neither a repeat nor the opposite answer is sent.
    EXPECT_EQ(respond_to_invite(sidebar, i, false), InviteAnswer::nothing);
    EXPECT_EQ(respond_to_invite(sidebar, i, true), InviteAnswer::nothing);

    // A failed request leaves a mark but frees the invitation to be answered again, here with the
    // other choice.
    finish_invite_response(sidebar, i, false);
    EXPECT_EQ(invite_state(sidebar, i), InviteState::failed);
    EXPECT_EQ(respond_to_invite(sidebar, i, true), InviteAnswer::send_acceptance);
    EXPECT_EQ(invite_state(sidebar, i), InviteState::in_flight);
    finish_invite_response(sidebar, i, true);
    EXPECT_EQ(invite_state(sidebar, i), InviteState::none);

    // Failure marks stay until the room arrives as joined.
    sidebar.invites_failed.insert(i);
    auto joined = invite;
    joined.is_invite = false;
    apply_room_updated(sidebar, joined);
    EXPECT_EQ(invite_state(sidebar, i), InviteState::none);
}

// Invitations are no conversations yet, but a list that shows only them must not read as empty.
TEST(Sidebar, TheCountLineNamesTheInvitationsBesideTheConversations) {
    auto sidebar = new_sidebar(account);
    EXPECT_EQ(room_count_text(sidebar), "0/0 conversazioni");
    auto invite = room("!i:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(sidebar, invite);
    // Invitations stay out of both numbers of the fraction and get a part of their own, with a
    // singular form for one.
    EXPECT_EQ(room_count_text(sidebar), "0/0 conversazioni \u00B7 1 invito");
    auto second = room("!j:x", "Altro invito");
    second.is_invite = true;
    apply_room_updated(sidebar, second);
    apply_room_updated(sidebar, room("!r:x", "Stanza"));
    apply_room_updated(sidebar, room("!s:x", "Seconda"));
    EXPECT_EQ(room_count_text(sidebar), "2/2 conversazioni \u00B7 2 inviti");
    // Just "Seconda" contains "sec". The total remains 2 because it counts conversations before
    // the search, while the invitations part goes away with its hidden rows.
    refresh_visible_rooms(sidebar, "sec");
    EXPECT_EQ(room_count_text(sidebar), "1/2 conversazioni") << "only what the search shows";
}

// Characters are counted, not bytes: in UTF-8 "È" takes two bytes and each emoji four, so cutting
// at the second byte would split them. Shorter names come back whole.
TEST(Sidebar, InitialsAreTheFirstTwoCharacters) {
    EXPECT_EQ(name_initials("Èlan"), "Èl");
    EXPECT_EQ(name_initials("a"), "a");
    EXPECT_EQ(name_initials(""), "");
    EXPECT_EQ(name_initials("😀😁😂"), "😀😁");
}

TEST(Sidebar, LowerCaseUsesTheFullMapping) {
    EXPECT_EQ(lower_text("ÀÉÎ"), "àéî");
    // U+0130 lower-cases to two scalar values under the full mapping.
    EXPECT_EQ(lower_text("\u0130"), "i\u0307");
    // The em space and the ideographic space at the ends are trimmed like plain ones, and the
    // space between the letters stays.
    EXPECT_EQ(trim_text("\u2003 a b\u3000"), "a b");
}

TEST(SpaceLists, ChoicesAndTotals) {
    auto sidebar = new_sidebar(account);
    auto space_a = room("!sa:x", "Alfa");
    space_a.is_space = true;
    // One child is listed twice and another is not in the list, so the totals must count the first
    // once and pass over the second.
    space_a.space_children = {"!shared:x", "!missing:x", "!shared:x"};
    space_a.unread_count = 1;
    auto space_b = room("!sb:x", "Beta");
    space_b.is_space = true;
    space_b.space_children = {"!shared:x"};
    auto shared = room("!shared:x", "Comune");
    shared.unread_count = 5;
    shared.highlight_count = 2;
    auto invite_space = room("!is:x", "Invito");
    invite_space.is_space = true;
    invite_space.is_invite = true;
    for (auto s : {space_a, space_b, shared, invite_space})
        apply_room_updated(sidebar, s);
    set_space_filter(sidebar, key("!sb:x"));

    auto choices = space_choices(sidebar);
    // One choice for all rooms and one for each joined space; the space known just as an
    // invitation is left out.
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0].caption, "Tutte");
    // The shared room's 5 and the first space's own 1. Being in both spaces does not make the room
    // count twice.
    EXPECT_EQ(choices[0].unread, 6u);
    EXPECT_FALSE(choices[0].selected);
    EXPECT_EQ(choices[1].caption, "Alfa");
    EXPECT_EQ(choices[1].unread, 6u); // its own 1 and the shared child counted once
    EXPECT_EQ(choices[1].highlight, 2u);
    EXPECT_EQ(choices[2].unread, 5u);
    EXPECT_TRUE(choices[2].selected);

    // The header follows the space filter set above, not the first space in the list.
    auto header = space_header(sidebar);
    EXPECT_EQ(header.caption, "Beta");
    EXPECT_EQ(header.initials, "Be");
    EXPECT_EQ(header.colour, engine_room_colour);
}

TEST(SpaceLists, TotalsSaturate) {
    auto sidebar = new_sidebar(account);
    auto a = room("!a:x", "a");
    // With 5 more, a plain 64-bit sum would wrap round to 4 and show a nearly read list; the total
    // must stop at the maximum. The common tag sends both counts into the same chip as well.
    a.unread_count = std::numeric_limits<std::uint64_t>::max();
    auto b = room("!b:x", "b");
    b.unread_count = 5;
    b.tags = {"u.g"};
    a.tags = {"u.g"};
    apply_room_updated(sidebar, a);
    apply_room_updated(sidebar, b);
    EXPECT_EQ(space_choices(sidebar)[0].unread, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(group_chips(sidebar)[1].unread, std::numeric_limits<std::uint64_t>::max());
}

TEST(SpaceLists, HeaderFallsBackWhenTheSpaceBecameAnInvite) {
    auto sidebar = new_sidebar(account);
    auto space = room("!s:x", "Spazio");
    space.is_space = true;
    apply_room_updated(sidebar, space);
    ASSERT_TRUE(set_space_filter(sidebar, key("!s:x")));
    // Changed directly, as between an update and the refresh that clears the filter.
    sidebar.rooms[0].summary.is_invite = true;
    auto header = space_header(sidebar);
    EXPECT_EQ(header.caption, "Tutte");
    EXPECT_EQ(header.initials, "\u25A6");
    EXPECT_FALSE(header.colour);
}

TEST(SpaceLists, GroupChipsRankTheStandardTagsFirst) {
    auto sidebar = new_sidebar(account);
    auto a = room("!a:x", "a");
    a.tags = {"u.lavoro", "m.lowpriority"};
    auto b = room("!b:x", "b");
    b.tags = {"a.b", "m.favourite", "u.lavoro"};
    b.unread_count = 2;
    auto space = room("!s:x", "s");
    space.is_space = true;
    // A tag found on a space alone makes no chip, so "spazio" is missing from the captions below.
    space.tags = {"u.spazio"};
    for (auto s : {a, b, space})
        apply_room_updated(sidebar, s);
    std::vector<std::string> captions;
    for (const auto& chip : group_chips(sidebar))
        captions.push_back(chip.caption);
    // Favourites come before low priority although they arrive with a later room, and other tags
    // follow. The tag shared by both rooms gives one chip.
    EXPECT_EQ(captions, (Names{"Tutte", "Preferiti", "Bassa priorit\u00E0", "a.b", "lavoro"}));
    EXPECT_EQ(group_chips(sidebar)[4].unread, 2u);
}

TEST(SpaceLists, NoChipsWhenOnlyASpaceIsTaggedAndChipsForATaggedInvite) {
    auto sidebar = new_sidebar(account);
    auto space = room("!s:x", "s");
    space.is_space = true;
    space.tags = {"u.x"};
    apply_room_updated(sidebar, space);
    // Without a tag on a listed row even the chip for all rooms is left out, as there would be
    // nothing to choose between.
    EXPECT_TRUE(group_chips(sidebar).empty());
    auto invite = room("!i:x", "i");
    invite.is_invite = true;
    invite.tags = {"u.y"};
    apply_room_updated(sidebar, invite);
    // The chip for all rooms and the one for the invitation's tag.
    EXPECT_EQ(group_chips(sidebar).size(), 2u);
}

TEST(SpaceLists, TagLabels) {
    EXPECT_EQ(tag_label("m.favourite"), "Preferiti");
    EXPECT_EQ(tag_label("m.lowpriority"), "Bassa priorit\u00E0");
    EXPECT_EQ(tag_label("u.lavoro"), "lavoro");
    // The prefix is removed even when nothing follows it, which leaves an empty label. A bare "u"
    // has no full prefix and stays as it is, like an unknown tag under "m.".
    EXPECT_EQ(tag_label("u."), "");
    EXPECT_EQ(tag_label("m.server_notice"), "m.server_notice");
    EXPECT_EQ(tag_label("u"), "u");
}

TEST(DemoRooms, FixtureRoomsAndTheirFirstPicture) {
    auto sidebar = load_demo_rooms(0);
    ASSERT_EQ(sidebar.rooms.size(), 300u);
    EXPECT_EQ(sidebar.visible.size(), 300u);
    // The demonstration keeps its fixture order: by name, "Design desktop" would come before
    // "Laboratorio UI", which is at index 0.
    EXPECT_EQ(sidebar.visible[17], 17u);
    EXPECT_EQ(sidebar.selected_index, 0u);
    // Filling and selecting the fixture does not count as navigation, unlike the first room of a
    // real account, which moves the counter to 1.
    EXPECT_EQ(sidebar.navigation_revision, 0u);
    const auto& first = sidebar.rooms[0];
    EXPECT_EQ(first.summary.name, "Laboratorio UI");
    EXPECT_EQ(first.initials, "LU");
    EXPECT_EQ(first.time_label, "10:46");
    EXPECT_EQ(first.colour, 0x609BC2u);
    // Room ids count from 1 while indexes count from 0, as do the numbered names: index 6 is
    // "Stanza demo 007".
    EXPECT_EQ(first.summary.room_id, "!offline-demo-1:" + std::string(demo_server));
    const auto& seventh = sidebar.rooms[6];
    EXPECT_EQ(seventh.summary.name, "Stanza demo 007");
    EXPECT_EQ(seventh.initials, "07");
    EXPECT_EQ(seventh.preview, first.preview);
    EXPECT_EQ(seventh.colour, first.colour);
    // Initials of numbered rooms are the last two digits, so 007 gives "07" and 300 gives "00".
    EXPECT_EQ(sidebar.rooms[299].initials, "00");
    EXPECT_EQ(sidebar.rooms[299].summary.name, "Stanza demo 300");
    EXPECT_EQ(count_hidden_empty_rooms(sidebar), 0u);
    // A search narrows the demonstration like any other list.
    refresh_visible_rooms(sidebar, "design");
    EXPECT_EQ(visible_names(sidebar), (Names{"Design desktop"}));
}

TEST(SidebarDeathTest, RevisionAtItsEndStopsTheProgram) {
    auto sidebar = new_sidebar(account);
    // At the maximum one more step would wrap to 0, and an old revision could then be taken for a
    // current one.
    sidebar.navigation_revision = std::numeric_limits<std::uint64_t>::max();
    // The new query needs a step even though the list is empty. The call runs in a child process,
    // so its end is observed by the test without stopping the other tests.
    EXPECT_DEATH(refresh_visible_rooms(sidebar, "x"), "navigation revision exhausted");
}

} // namespace
} // namespace pomeli

namespace pomeli {
namespace {

TEST(Sidebar, SessionEventsReachTheModel) {
    namespace ev = engine::session_event;
    auto sidebar = new_sidebar(account);
    EXPECT_TRUE(apply_room_update(sidebar, ev::RoomUpdated{room("!a:x", "a")}));
    // A connection state says nothing about rooms, so it is reported as not applied, just like the
    // removal for another account below.
    EXPECT_FALSE(apply_room_update(sidebar, ev::SyncState{engine::SyncState::connected}));
    EXPECT_FALSE(apply_room_update(sidebar, ev::RoomRemoved{"!a:x", account + 1}));
    // The same removal with the right account goes through, which shows that the account was the
    // reason for the refusal.
    EXPECT_TRUE(apply_room_update(sidebar, ev::RoomRemoved{"!a:x", account}));
    EXPECT_TRUE(sidebar.rooms.empty());
}

} // namespace
} // namespace pomeli
