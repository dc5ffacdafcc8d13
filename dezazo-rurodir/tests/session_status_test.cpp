// An account's sync state and status text as session events and a closed channel move it,
// notifications after a failed unlock, and what room activity refreshes.
#include "dezazo-rurodir/src/app/session_status.hpp"

#include "dezazo-rurodir/src/app/account_state.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

namespace se = engine::session_event;

using engine::SyncState;

TEST(SyncStatusTest, TextsOfEveryCode) {
    EXPECT_EQ(sync_state_text(SyncState::connecting), "connessione");
    EXPECT_EQ(sync_state_text(SyncState::connected), "connesso");
    EXPECT_EQ(sync_state_text(SyncState::unlock_failed), "sblocco fallito");
    EXPECT_EQ(sync_state_text(SyncState::interrupted), "sync interrotta");
    // A value outside the four named states gives an empty text instead of failing, so a caller
    // can show the result as it is.
    EXPECT_EQ(sync_state_text(static_cast<SyncState>(4)), "");
    EXPECT_EQ(offline_demo_status_text, "demo offline");
}

TEST(SyncStatusTest, AClosedChannelInterruptsOnlyAConnectingOrConnectedSession) {
    struct Case {
        SyncState before;
        SyncState after;
    };
    // A closed channel interrupts a session that was starting or running. A failed unlock stays as
    // it is, so the status text keeps naming the real cause, and a second close changes nothing.
    const Case cases[] = {{SyncState::connecting, SyncState::interrupted},
                          {SyncState::connected, SyncState::interrupted},
                          {SyncState::unlock_failed, SyncState::unlock_failed},
                          {SyncState::interrupted, SyncState::interrupted}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.before));
        EXPECT_EQ(sync_state_after_channel_closed(c.before), c.after);
    }
}

TEST(SyncStatusTest, AFailedUnlockSilencesNotificationsAndLaterNotifyRoomIsDropped) {
    // The account has id 7 and notifications switched on, so the events below are dropped for
    // their account or for the sync state and not because of that switch.
    AccountState account = new_account_state(7, {}, engine::new_worker_link());
    account.notify_on = 1;
    // The same list goes into each call and is only appended to, so a count that stays at 1 means
    // that the event added no request.
    std::vector<NotificationRequest> requests;
    apply_session_event(account, nullptr, se::NotifyRoom{"!r:x", 7}, requests);
    EXPECT_EQ(requests.size(), 1u);
    apply_session_event(account, nullptr, se::NotifyRoom{"!r:x", 8}, requests);
    EXPECT_EQ(requests.size(), 1u) << "another account's event is never a notification here";

    apply_session_event(account, nullptr, se::SyncState{SyncState::unlock_failed}, requests);
    EXPECT_EQ(account.sync_state, SyncState::unlock_failed);
    // The very event that produced a request above now produces none; the sync state is what
    // changed in between.
    apply_session_event(account, nullptr, se::NotifyRoom{"!r:x", 7}, requests);
    EXPECT_EQ(requests.size(), 1u);
}

TEST(RoomActivityTest, RefreshesOnlyTheOpenRoomAndTheLiveHistoryRoom) {
    // The current time is passed in, not read inside the function, so the deadline can be compared
    // exactly.
    const auto now = std::chrono::steady_clock::now();
    const domain::RoomKey open{"!open:x", 1};
    const domain::RoomKey history{"!hist:x", 1};

    auto other = room_activity_effect({"!other:x", 1}, open, history, now);
    EXPECT_FALSE(other.refresh_open_room);
    EXPECT_FALSE(other.live_history_deadline.has_value());

    // The open room is passed as the history room too, so this one call shows that both
    // comparisons look at the account and not just the room id.
    auto same_id_other_account = room_activity_effect({"!open:x", 2}, open, open, now);
    EXPECT_FALSE(same_id_other_account.refresh_open_room);
    EXPECT_FALSE(same_id_other_account.live_history_deadline.has_value());

    auto on_open = room_activity_effect({"!open:x", 1}, open, history, now);
    EXPECT_TRUE(on_open.refresh_open_room);
    EXPECT_FALSE(on_open.live_history_deadline.has_value());

    auto on_history = room_activity_effect({"!hist:x", 1}, open, history, now);
    EXPECT_FALSE(on_history.refresh_open_room);
    ASSERT_TRUE(on_history.live_history_deadline.has_value());
    // The history refresh is given as a deadline 1500 ms after the activity, while the open room
    // is refreshed through a plain flag.
    EXPECT_EQ(*on_history.live_history_deadline, now + std::chrono::milliseconds(1500));
}

} // namespace
} // namespace pomeli
