// What a timeline row shows: sender headers, delivery and read marks, status lines, the
// demonstration's delivery controls, event ID copies and the timeline text's keys.
#include "dezazo-rurodir/src/composer/offline_controls.hpp"
#include "dezazo-rurodir/src/timeline/event_id_copy.hpp"
#include "dezazo-rurodir/src/timeline/event_row.hpp"
#include "dezazo-rurodir/src/timeline/timeline_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli {
namespace {

// Builds timeline rows in memory and checks what the row functions make of them. message gives
// another user's row with fixed text and time label, own turns it into the user's own row, and the
// tests then change single fields. The header, mark and text tests compare plain results. The
// control, copy and key tests keep state between calls, so their order matters: a number or
// generation taken earlier must be accepted or refused later, depending on what changed in the
// meantime.
TimelineRow message(std::string user, std::uint64_t time, std::string id = "$e:x") {
    TimelineRow row;
    row.identity = RowIdentity{RowKind::event, std::move(id), "!r:x", 1};
    row.text = "ciao";
    row.meta_line = "10:00";
    row.sender = RowSender{std::move(user), std::nullopt, std::nullopt};
    row.server_time = time;
    return row;
}

// The delivery state keeps its default, which the meta text below shows as the single check of a
// message on the server.
TimelineRow own(std::string id) {
    TimelineRow row = message("", 0, std::move(id));
    row.sender.reset();
    row.own_message = true;
    return row;
}

TEST(SenderHeader, ShowsOnANewSenderAfterStatusRowsAndPauses) {
    // The gaps are 300000 - 0 = 300000 ms, exactly five minutes, and 600001 - 300000 = 300001 ms,
    // one over the limit.
    std::vector<TimelineRow> rows{message("@anna:x", 0), message("@anna:x", 300000),
                                  message("@anna:x", 600001)};
    // The first row has no row before it to continue, so it shows its sender.
    EXPECT_EQ(sender_header_name(rows, 0, 3), "@anna:x");
    EXPECT_EQ(sender_header_name(rows, 1, 3), std::nullopt) << "exactly five minutes later";
    EXPECT_EQ(sender_header_name(rows, 2, 3), "@anna:x") << "a moment more than five minutes";

    // A previous row with a later time counts as no gap at all.
    rows[1].server_time = 900000;
    // The times are unsigned: 600001 - 900000 would wrap round to a huge gap and bring the header
    // back if subtracted directly.
    EXPECT_EQ(sender_header_name(rows, 2, 3), std::nullopt);

    TimelineRow status = message("@bruno:x", 600001);
    status.status_event = true;
    // The insertion moves the last row from index 2 to index 3, which the checks below use.
    rows.insert(rows.begin() + 2, status);
    // One millisecond after the status row, so the header cannot come from a pause.
    rows[3].server_time = 600002;
    EXPECT_EQ(sender_header_name(rows, 3, 3), "@anna:x") << "after a status row";

    // Display names are shown but never compared.
    rows[3].sender->display_name = "Anna";
    EXPECT_EQ(sender_header_name(rows, 3, 3), "Anna");
}

TEST(SenderHeader, NoneInSmallRoomsInvitesAndForOwnMessages) {
    const std::vector<TimelineRow> rows{message("@anna:x", 0), own("$o:x")};
    // Headers begin at three members; with two or fewer the count alone suppresses them, even for
    // a first row.
    for (std::uint64_t members : {0u, 1u, 2u})
        EXPECT_EQ(sender_header_name(rows, 0, members), std::nullopt) << members;
    EXPECT_EQ(sender_header_name(rows, 1, 5), std::nullopt);
    // Index 2 equals the number of rows, and the function must answer with nothing instead of
    // reading there.
    EXPECT_EQ(sender_header_name(rows, 2, 5), std::nullopt) << "index past the rows";
    const auto badge = sender_badge(rows, 0, 3);
    ASSERT_TRUE(badge.has_value());
    // With no display name the initials come from the user ID: the leading @ is skipped and "an"
    // becomes "AN".
    EXPECT_EQ(badge->initials, "AN");
}

TEST(DeliveryMark, FollowsTheStateAndWhoSent) {
    struct Case {
        std::string_view name;
        bool own;
        DeliveryState state;
        std::string_view want;
    };
    // Who sent the message matters for the on_server state, where another user's row gets no mark.
    // The value 7 is outside the named states and falls back to the failure mark.
    constexpr Case cases[] = {
        {"pending", true, DeliveryState::pending, "10:00 \u25F7"},
        {"own on the server", true, DeliveryState::on_server, "10:00 \u2713"},
        {"someone else's", false, DeliveryState::on_server, "10:00"},
        {"failed", true, DeliveryState::failed, "10:00 !"},
        {"unknown state", false, static_cast<DeliveryState>(7), "10:00 !"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(delivery_mark("10:00", c.own, c.state), c.want);
    }
}

TEST(StatusLine, CollapsesWhiteSpaceAndAddsTheMetaLine) {
    // Tab, newline, no-break space and runs of blanks each become one space, and blanks at the
    // ends go. The separator is added afterwards.
    EXPECT_EQ(status_line_text("  Anna\tè\n entrata\u00A0ora ", "10:00"),
              "Anna è entrata ora \u00B7 10:00");
    // An empty meta line must not leave a dangling separator.
    EXPECT_EQ(status_line_text("Anna è uscita", ""), "Anna è uscita");
    EXPECT_EQ(status_line_text("", ""), "");
    // An overlong space is two broken bytes, not a place to break the line at.
    EXPECT_EQ(status_line_text("Anna\xC0\xA0\xE0\x80\xA0uscita  ora", ""),
              "Anna\xC0\xA0\xE0\x80\xA0uscita ora");
}

TEST(MetaText, TwoMemberRoomsMarkOwnRowsUpToTheNewestRead) {
    std::vector<TimelineRow> rows{own("$1:x"), message("@b:x", 1, "$2:x"), own("$3:x"),
                                  own("$4:x")};
    // Each pair is an event ID and its number of readers. The newest row that counts as read is
    // $3, at index 2.
    const std::vector<std::pair<std::string, std::uint64_t>> receipts{{"$3:x", 1}, {"$4:x", 0}};
    // Row 0 has no receipt of its own; it counts as read because it lies before $3.
    EXPECT_EQ(row_meta_text(rows, 0, 2, true, receipts), "10:00 \u2713\u2713");
    EXPECT_EQ(row_meta_text(rows, 2, 2, true, receipts), "10:00 \u2713\u2713");
    EXPECT_EQ(row_meta_text(rows, 3, 2, true, receipts), "10:00 \u2713")
        << "a receipt with no readers counts as absent";
    // Same row and receipts as the double check above; the third member alone takes it back to
    // one.
    EXPECT_EQ(row_meta_text(rows, 2, 3, true, receipts), "10:00 \u2713") << "group room";
    EXPECT_EQ(row_meta_text(rows, 2, 2, true, {}), "10:00 \u2713");
    // The demonstration marks every fixture row, own or not.
    EXPECT_EQ(row_meta_text(rows, 1, 3, false, {}), "10:00 \u00B7 demo locale");
}

TEST(OfflineControls, KeepTheirNumberWhileTheRowStaysTheSame) {
    OfflineControls controls;
    TimelineRow row = own("demo-local-1");
    row.identity.kind = RowKind::local;
    row.delivery_state = DeliveryState::pending;

    const auto first = offline_control(controls, row);
    ASSERT_TRUE(first.has_value());
    // Asking again for an unchanged row must give the same number, or a redraw would invalidate
    // the button already on screen.
    EXPECT_EQ(offline_control(controls, row)->number, first->number);

    row.delivery_state = DeliveryState::failed;
    const auto failed = offline_control(controls, row);
    ASSERT_TRUE(failed.has_value());
    EXPECT_GT(failed->number, first->number);
    row.delivery_state = DeliveryState::pending;
    const auto again = offline_control(controls, row);
    EXPECT_GT(again->number, failed->number) << "never the first number again";
    // Three numbers were handed out for this row, but each replaced the one before, so the
    // registry does not grow with every change.
    EXPECT_EQ(controls.size(), 1u);

    TimelineRow twin = row;
    twin.identity.id = "demo-local-2";
    // Equal in all but the ID, and still a separate control.
    EXPECT_NE(offline_control(controls, twin)->number, again->number);

    TimelineRow server = row;
    server.delivery_state = DeliveryState::on_server;
    TimelineRow event = row;
    event.identity.kind = RowKind::event;
    // The two rows below each differ from an accepted row in one field, and a refused row must
    // leave no entry behind.
    const std::size_t before = controls.size();
    EXPECT_FALSE(offline_control(controls, server).has_value());
    EXPECT_FALSE(offline_control(controls, event).has_value());
    EXPECT_EQ(controls.size(), before);
}

TEST(OfflineControls, AClickTogglesOnlyTheRowItWasDrawnFor) {
    OfflineControls controls;
    std::vector<TimelineRow> rows{own("demo-local-1")};
    rows[0].identity.kind = RowKind::local;
    rows[0].delivery_state = DeliveryState::pending;
    // A copy of the control as it was drawn; the clicks below present it against the row's state
    // at that moment.
    const OfflineControl drawn = *offline_control(controls, rows[0]);

    // The result is the index of the toggled row, so 0 means success here, while a refused click
    // gives no value.
    EXPECT_EQ(apply_offline_control(controls, drawn, rows), 0u);
    EXPECT_EQ(rows[0].delivery_state, DeliveryState::failed);
    // The same drawing clicked again is stale: the row is failed now.
    EXPECT_EQ(apply_offline_control(controls, drawn, rows), std::nullopt);
    EXPECT_EQ(rows[0].delivery_state, DeliveryState::failed);

    // The row has changed since the first drawing, so it needs a fresh control before another
    // click can count.
    const OfflineControl redrawn = *offline_control(controls, rows[0]);
    EXPECT_EQ(apply_offline_control(controls, redrawn, rows), 0u);
    EXPECT_EQ(rows[0].delivery_state, DeliveryState::pending);

    rows[0].text = "modificato";
    EXPECT_EQ(apply_offline_control(controls, redrawn, rows), std::nullopt);
}

TEST(EventIdCopy, OnlyRowsOnTheServerAndOnlyTheCurrentInstance) {
    EventCopyRegistry registry;
    const TimelineRow row = message("@a:x", 0, "$uno:x");
    const auto instance = copy_event_id(registry, row.identity, row.text, row.identity.id);
    ASSERT_TRUE(instance.has_value());
    // Repeating the request for unchanged content returns the same instance instead of issuing a
    // new one.
    EXPECT_EQ(copy_event_id(registry, row.identity, row.text, row.identity.id), instance);
    EXPECT_EQ(event_copy_lookup(registry, row.identity, row.text, *instance), "$uno:x");
    // The identity and text match, so the wrong instance number alone is enough to refuse the
    // lookup.
    EXPECT_EQ(event_copy_lookup(registry, row.identity, row.text, *instance + 1), std::nullopt);
    EXPECT_EQ(event_copy_lookup(registry, row.identity, "altro", *instance), std::nullopt);

    TimelineRow local = row;
    local.identity.kind = RowKind::local;
    EXPECT_EQ(copy_event_id(registry, local.identity, local.text, local.identity.id), std::nullopt);
    // The ID, text and instance are those that worked above; the row kind is part of the match
    // too.
    EXPECT_EQ(event_copy_lookup(registry, local.identity, local.text, *instance), std::nullopt);
}

// Two short messages with nothing selected yet; a test sets the selection itself before pressing
// keys.
struct KeyFixture {
    KeyFixture() : state(new_timeline_state(RoomHistory{}, true)) {
        state.history.rows = {message("@a:x", 0, "$1:x"), message("@a:x", 0, "$2:x")};
        state.history.rows[1].text = "caffè";
        // The list's count must match the two rows put into the history above.
        state.list = ListState(2);
    }
    // Passes the current generation, so these presses are not refused as stale. The two trailing
    // flags are alt and super; tests that need them call timeline_key_down directly.
    KeyOutcome press(std::string_view name, bool ctrl = false, bool shift = false) {
        return timeline_key_down(state, state.selection.generation,
                                 TimelineKey{name, ctrl, shift, false, false});
    }
    TimelineState state;
};

TEST(TimelineKeys, CaretKeysSelectAndCtrlCCopiesTheSelectedBytes) {
    KeyFixture f;
    const TimelineRow& row = f.state.history.rows[1];
    // Offsets count bytes: four for "caff" and two for "è" put the end at 6.
    set_selection(f.state.selection, row.identity, row.text, 6); // after "caffè"
    // Shift+left moves by a whole character, from 6 to 4, so the selection covers both bytes of
    // "è" and the copy is valid UTF-8.
    EXPECT_TRUE(f.press("left", false, true).handled);
    auto copy = f.press("c", true);
    EXPECT_TRUE(copy.handled);
    EXPECT_EQ(copy.clipboard, "è");
    // Without shift the selection collapses to its right edge, and copying then yields no text.
    EXPECT_TRUE(f.press("right").handled);
    EXPECT_EQ(f.press("c", true).clipboard, std::nullopt) << "collapsed to the end";
    EXPECT_FALSE(f.press("a", true, true).handled) << "ctrl+shift+a does nothing";
    // Selects all of the row that holds the caret, not the whole timeline: "ciao" from the other
    // row is absent from the copy.
    EXPECT_TRUE(f.press("a", true).handled);
    EXPECT_EQ(f.press("c", true).clipboard, "caffè");
}

TEST(TimelineKeys, StaleListenersModifiersAndEscape) {
    KeyFixture f;
    const TimelineRow& row = f.state.history.rows[0];
    set_selection(f.state.selection, row.identity, row.text, 0);
    const std::uint64_t old = f.state.selection.generation;
    // Selects "ciao", so the refused copy below cannot be explained by an empty selection.
    f.press("end", false, true);
    // A generation that is not the current one is turned away before the key is looked at, even
    // for ctrl+c, which is otherwise handled with nothing to copy.
    EXPECT_FALSE(timeline_key_down(f.state, old + 1000, TimelineKey{"c", true, false, false, false})
                     .handled);
    EXPECT_FALSE(f.press("x").handled);
    EXPECT_FALSE(timeline_key_down(f.state, f.state.selection.generation,
                                   TimelineKey{"left", false, false, true, false})
                     .handled)
        << "alt";
    EXPECT_FALSE(timeline_key_down(f.state, f.state.selection.generation,
                                   TimelineKey{"left", false, false, false, true})
                     .handled)
        << "super";

    // A link menu, a link question and a text selection are all present, and one escape must clear
    // the three together.
    f.state.interaction.link_menu = LinkInstance{};
    f.state.interaction.link_confirmation = LinkConfirmation{};
    const auto escape = f.press("escape");
    EXPECT_TRUE(escape.handled);
    EXPECT_TRUE(escape.redraw);
    EXPECT_FALSE(f.state.interaction.link_menu.has_value());
    EXPECT_FALSE(f.state.interaction.link_confirmation.has_value());
    EXPECT_EQ(f.state.selection.owner.kind, RowKind::none);
    const auto nothing = f.press("c", true);
    // Handled and copied are separate answers: the key is consumed here while the clipboard stays
    // untouched.
    EXPECT_TRUE(nothing.handled) << "ctrl+c always stops the event";
    EXPECT_EQ(nothing.clipboard, std::nullopt);
}

TEST(TimelineKeys, AnEditedRowNoLongerTakesTheOldSelection) {
    KeyFixture f;
    TimelineRow& row = f.state.history.rows[0];
    set_selection(f.state.selection, row.identity, row.text, 0);
    f.press("end", false, true);
    // The old range, bytes 0 to 4, would still fit the longer text, so the refusal must come from
    // comparing the text, not from checking bounds.
    row.text = "ciao a tutti";
    // press sends the current generation, so this refusal is not the stale listener case.
    EXPECT_FALSE(f.press("left").handled);
    EXPECT_EQ(f.press("c", true).clipboard, std::nullopt);
}

} // namespace
} // namespace pomeli
