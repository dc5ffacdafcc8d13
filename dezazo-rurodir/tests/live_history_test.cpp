// Which live-history updates the UI takes: only the pending request's, with its own clear
// flag; a missing or foreign page is a failure; a closed channel fails the request at once.
// Then the live history's requests: first and older pages, refreshes that page back to the
// rows already known, and the retry after a failure.
#include "dezazo-rurodir/src/timeline/live_history.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

using engine::LiveHistoryPage;
using engine::LiveHistoryUpdate;
using engine::RequestSlot;
using engine::RequestTicket;

const domain::RoomKey room{"!r:example.org", 1};

// The ticket of the update and the ticket of its page are separate arguments, so a test can make
// them disagree.
LiveHistoryUpdate with_page(const RequestTicket& key, const RequestTicket& page_key) {
    return LiveHistoryUpdate{key, LiveHistoryPage{page_key, {}, std::nullopt}};
}

TEST(LiveHistoryTest, AnUpdateForThePendingRequestWithItsPageSucceeds) {
    RequestSlot slot;
    const auto pending = slot.begin_request(room);
    ASSERT_TRUE(pending);
    EXPECT_EQ(judge_live_history_update(pending, with_page(*pending, *pending)),
              LiveHistoryVerdict::page);
    // The ticket matches, so an update without a page counts as the request's own failure and is
    // not dropped.
    EXPECT_EQ(judge_live_history_update(pending, LiveHistoryUpdate{*pending, std::nullopt}),
              LiveHistoryVerdict::failed);
}

TEST(LiveHistoryTest, AnAnswerToAReplacedRequestIsIgnoredEvenForTheSameRoom) {
    RequestSlot slot;
    const auto old_request = slot.begin_request(room);
    const auto pending = slot.begin_request(room);
    ASSERT_TRUE(old_request && pending);
    EXPECT_TRUE(old_request->cancelled()) << "a newer request sets the older one's flag";

    EXPECT_EQ(judge_live_history_update(pending, with_page(*old_request, *old_request)),
              LiveHistoryVerdict::dropped);
    // The right number with the old flag object is still not the pending request.
    RequestTicket forged = *old_request;
    forged.number = pending->number;
    EXPECT_EQ(judge_live_history_update(pending, with_page(forged, forged)),
              LiveHistoryVerdict::dropped);
}

TEST(LiveHistoryTest, KeyMismatchesAreDroppedAndAForeignPageIsAFailure) {
    RequestSlot slot;
    const auto pending = slot.begin_request(room);
    ASSERT_TRUE(pending);

    RequestTicket other_account = *pending;
    other_account.key.account_id = 2;
    RequestTicket other_room = *pending;
    other_room.key.room_id = "!s:example.org";
    RequestTicket other_number = *pending;
    other_number.number += 1;
    RequestTicket fresh_flag = *pending;
    // The new flag holds an ordinary value but is a different object, so it fails to match by
    // identity, not by content.
    fresh_flag.cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    // Each ticket differs from the pending one in a single part. On the update itself the mismatch
    // means it answers something else and is dropped. On the page inside an update that does
    // match, the pending request has received a wrong answer and fails.
    for (const auto& key : {other_account, other_room, other_number, fresh_flag}) {
        EXPECT_EQ(judge_live_history_update(pending, with_page(key, key)),
                  LiveHistoryVerdict::dropped);
        EXPECT_EQ(judge_live_history_update(pending, with_page(*pending, key)),
                  LiveHistoryVerdict::failed);
    }
    // With nothing pending even a consistent update is dropped.
    EXPECT_EQ(judge_live_history_update(std::nullopt, with_page(*pending, *pending)),
              LiveHistoryVerdict::dropped);
}

TEST(LiveHistoryTest, AClosedChannelTurnsThePendingRequestIntoAFailureAtOnce) {
    RequestSlot slot;
    const auto pending = slot.begin_request(room);
    ASSERT_TRUE(pending);
    const engine::LiveHistoryRequest request{*pending, std::string("anchor-1"), false};
    // The failure made locally carries the request's own ticket and no page, so it goes through
    // the same judgement as an answer from the engine and needs no separate path.
    const LiveHistoryUpdate local = local_live_history_failure(request);
    EXPECT_FALSE(local.page.has_value());
    EXPECT_EQ(judge_live_history_update(pending, local), LiveHistoryVerdict::failed);
}

using engine::HistoryRow;
using engine::LiveHistoryRequest;
using Rows = std::vector<HistoryRow>;

// Rows made with the same id and the default text are equal, so a refresh treats them as unchanged
// unless a test alters a field.
HistoryRow row(std::string id, std::string text = "x") {
    HistoryRow r;
    r.event_id = std::move(id);
    r.text = std::move(text);
    return r;
}

// No result and an empty result both become an empty list. Where the difference matters, the tests
// check the optional itself.
std::vector<std::string> ids(const std::optional<Rows>& rows) {
    std::vector<std::string> out;
    if (rows)
        for (const auto& r : *rows)
            out.push_back(r.event_id);
    return out;
}

// Builds a well-formed answer, with the request's ticket on both the update and its page. An empty
// anchor says there is nothing older.
LiveHistoryUpdate answer(const LiveHistoryRequest& request, Rows rows,
                         std::optional<std::string> anchor) {
    return LiveHistoryUpdate{request.ticket,
                             LiveHistoryPage{request.ticket, std::move(rows), std::move(anchor)}};
}

// Time is passed in as an argument, so the tests move the clock by adding to this value and never
// have to sleep.
const SteadyTime t0{};

// A history opened on `room` with its first page applied.
LiveHistory opened(Rows first_page, std::optional<std::string> anchor) {
    // The first request for a room is marked as a room selection and carries no anchor, which asks
    // for the newest page. The checks are EXPECT because ASSERT can't be used in a function that
    // returns a value.
    LiveHistory history;
    auto first = live_history_select_room(history, room);
    EXPECT_TRUE(first && first->room_selected && !first->anchor);
    EXPECT_EQ(history.state, LiveHistoryState::loading);
    apply_live_history_update(history, answer(*first, std::move(first_page), std::move(anchor)));
    return history;
}

TEST(LiveHistoryModel, PagesGoOlderUntilTheStartAndNeverRepeatARow) {
    LiveHistory history = opened({row("$3"), row("$4")}, "$3");
    EXPECT_EQ(history.state, LiveHistoryState::more);
    EXPECT_FALSE(live_history_select_room(history, room)) << "the open room again asks nothing";

    auto older = request_live_history(history);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->anchor, "$3");
    EXPECT_FALSE(older->room_selected);
    EXPECT_FALSE(request_live_history(history)) << "one request at a time";
    const auto rows =
        apply_live_history_update(history, answer(*older, {row("$1"), row("$3")}, {}));
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"$1"}));
    EXPECT_EQ(history.state, LiveHistoryState::complete);
    EXPECT_FALSE(request_live_history(history));
    EXPECT_FALSE(live_history_at_top(history, 0));
}

TEST(LiveHistoryModel, AFailedPageIsRetriedOnlyWhenTheTopMovesNearIt) {
    LiveHistory history;
    auto first = live_history_select_room(history, room);
    ASSERT_TRUE(first);
    apply_live_history_update(history, LiveHistoryUpdate{first->ticket, std::nullopt});
    EXPECT_EQ(history.state, LiveHistoryState::failed);
    // A retry needs movement, not just a position near the top. The first look notes 3, the second
    // sees no change, 30 is too far away, and the step from 30 to 2 finally asks again. This keeps
    // a failing page from being requested over and over while the view stands still.
    EXPECT_FALSE(live_history_at_top(history, 3)) << "the first look only notes the position";
    EXPECT_FALSE(live_history_at_top(history, 3));
    EXPECT_FALSE(live_history_at_top(history, 30)) << "far from the top nothing happens";
    auto retry = live_history_at_top(history, 2);
    ASSERT_TRUE(retry);
    EXPECT_FALSE(retry->anchor) << "a failed first page asks for the newest page again";
    EXPECT_EQ(history.state, LiveHistoryState::loading);
}

TEST(LiveHistoryModel, ARoomSwitchCancelsWhatIsInFlightAndDropsItsLateAnswer) {
    LiveHistory history = opened({row("$1")}, "$1");
    live_history_tick(history, t0);
    // Activity only marks a refresh as due; the tick after it is what produces the request.
    live_history_room_activity(history, {room.room_id, room.account_id}, t0);
    auto refresh = live_history_tick(history, t0);
    ASSERT_TRUE(refresh);
    const domain::RoomKey other{"!s:example.org", 1};
    auto first = live_history_select_room(history, other);
    ASSERT_TRUE(first);
    EXPECT_TRUE(refresh->ticket.cancelled());
    // The late answer has to be turned away on both routes, as a refresh and as a history page.
    // Otherwise "$9" from the old room would show up in the new one, which must go on loading.
    EXPECT_FALSE(answers_refresh(history, answer(*refresh, {row("$9")}, {})));
    EXPECT_FALSE(apply_live_history_update(history, answer(*refresh, {row("$9")}, {})));
    EXPECT_EQ(history.state, LiveHistoryState::loading);
}

TEST(LiveHistoryModel, ActivityRefreshesNowAndAgainHalfASecondLater) {
    LiveHistory history;
    auto first = live_history_select_room(history, room);
    ASSERT_TRUE(first);
    live_history_room_activity(history, {"!elsewhere:example.org", room.account_id}, t0);
    live_history_room_activity(history, {room.room_id, room.account_id + 1}, t0);
    EXPECT_FALSE(history.refresh_due) << "another room or account changes nothing";
    live_history_room_activity(history, {room.room_id, room.account_id}, t0);
    // The refresh stays due while the page is in flight and starts on the first tick after that
    // page has been applied.
    EXPECT_FALSE(live_history_tick(history, t0)) << "the history page in flight goes first";
    apply_live_history_update(history, answer(*first, {row("$1")}, "$1"));
    auto refresh = live_history_tick(history, t0);
    ASSERT_TRUE(refresh);
    EXPECT_FALSE(refresh->anchor);
    EXPECT_FALSE(request_live_history(history)) << "a refresh blocks older pages";
    // "$1" is already known and unchanged, so only "$2" is delivered.
    EXPECT_EQ(
        ids(apply_live_history_page(history, answer(*refresh, {row("$1"), row("$2")}, "$1"), t0)),
        (std::vector<std::string>{"$2"}));
    // Everything so far happened at t0, so the follow-up refresh is due at exactly 500 ms and not
    // at 499. It needs no further activity.
    EXPECT_FALSE(live_history_tick(history, t0 + std::chrono::milliseconds(499)));
    EXPECT_TRUE(live_history_tick(history, t0 + std::chrono::milliseconds(500)));
}

TEST(LiveHistoryModel, ARefreshDeliversOnlyNewAndChangedRows) {
    struct Case {
        std::string_view name;
        Rows page;
        std::vector<std::string> want;
    };
    // Each variant differs from its known row in one field only: the unread count of a thread, a
    // reaction, or the edited flag with the text left the same. A comparison by id and text alone
    // would miss all three.
    HistoryRow threaded = row("$2");
    threaded.thread = engine::ThreadInfo{std::nullopt, 3, 1};
    HistoryRow read_thread = threaded;
    read_thread.thread->unread = 0;
    HistoryRow reacted = row("$1");
    reacted.reactions = {{"👍", 1, std::nullopt}};
    HistoryRow edited_same_text = row("$1");
    edited_same_text.is_edited = true;
    const Case cases[] = {
        {"nothing new", {row("$1"), threaded}, {}},
        {"an edited row", {row("$1", "modificato"), threaded}, {"$1"}},
        {"an edit that kept the text", {edited_same_text, threaded}, {"$1"}},
        {"a reaction given", {reacted, threaded}, {"$1"}},
        {"a thread read", {row("$1"), read_thread}, {"$2"}},
        {"a new row", {row("$1"), threaded, row("$3")}, {"$3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveHistory history = opened({row("$1"), threaded}, "$1");
        // Sets the flag that room activity would set, to start a refresh without the activity's
        // other effects.
        history.refresh_due = true;
        auto refresh = live_history_tick(history, t0);
        ASSERT_TRUE(refresh);
        EXPECT_EQ(ids(apply_live_history_page(history, answer(*refresh, c.page, "$1"), t0)),
                  c.want);
        // The refresh must end even when it delivers nothing, because a running one blocks
        // requests for older pages.
        EXPECT_FALSE(history.refreshing);
    }
}

TEST(LiveHistoryModel, ARefreshPagesBackUntilItMeetsKnownRows) {
    // The missing anchor means the older history is already complete. Refreshes look for newer
    // rows and still have to work then.
    LiveHistory history = opened({row("$1")}, std::nullopt);
    history.refresh_due = true;
    auto newest = live_history_tick(history, t0);
    ASSERT_TRUE(newest);
    // Neither row is known, so there may be more between "$1" and "$4". The page is held back and
    // nothing is delivered until that gap is closed.
    EXPECT_FALSE(
        apply_live_history_page(history, answer(*newest, {row("$4"), row("$5")}, "t4"), t0));
    auto further = live_history_tick(history, t0);
    ASSERT_TRUE(further) << "the next tick goes on at once";
    EXPECT_EQ(further->anchor, "t4");
    // Meeting "$1" ends the search, so the anchor "t1" isn't followed. The rows of this page go
    // before the ones held back, which gives oldest to newest, and "$1" itself is left out as
    // unchanged.
    const auto rows = apply_live_history_page(
        history, answer(*further, {row("$1"), row("$2"), row("$3")}, "t1"), t0);
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"$2", "$3", "$4", "$5"}));
    EXPECT_FALSE(history.refresh_token);
}

TEST(LiveHistoryModel, ARefreshThatMeetsATokenAgainGivesUpAndTheNextOlderPageRefreshesFirst) {
    LiveHistory history = opened({row("$1")}, "$1");
    history.refresh_due = true;
    auto newest = live_history_tick(history, t0);
    ASSERT_TRUE(newest);
    apply_live_history_page(history, answer(*newest, {row("$8")}, "loop"), t0);
    auto again = live_history_tick(history, t0);
    ASSERT_TRUE(again);
    // The page asked for with "loop" names "loop" again as the next step, so following it would
    // never end. No page reached "$1", so the rows collected so far are discarded instead of being
    // shown with a possible gap before them.
    EXPECT_FALSE(apply_live_history_page(history, answer(*again, {row("$7")}, "loop"), t0));
    EXPECT_TRUE(history.refresh_broken);
    EXPECT_TRUE(history.refresh_rows.empty());
    EXPECT_FALSE(live_history_tick(history, t0)) << "it does not go round again by itself";
    // The call returns no request but does have an effect: it marks a refresh as due again, and
    // the next tick starts it. Older pages can only follow once that refresh has run.
    EXPECT_FALSE(request_live_history(history));
    EXPECT_TRUE(history.refresh_due) << "older history waits for a fresh refresh";
    EXPECT_TRUE(live_history_tick(history, t0));
}

} // namespace
} // namespace pomeli
