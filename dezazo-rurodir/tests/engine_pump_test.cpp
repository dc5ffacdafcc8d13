// Pump passes over real engine channels: room list updates, sync states, the pending command,
// and a session channel that closes without ending the pump.
#include "dezazo-rurodir/src/app/engine_pump.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

namespace ev = engine::session_event;
namespace result = engine::command_result;
using engine::OperationFailure;

constexpr AccountId account = 9;

// Makes a joined room of the active account. Tests that need an invite or another account's room
// change the field afterwards.
RoomSummary summary(std::string id, std::string name) {
    return testrooms::joined_room(account, std::move(id), std::move(name));
}

// A key pairs the room ID with the account, so the same room ID under two accounts gives two
// different keys.
RoomKey key(std::string id) {
    return RoomKey{std::move(id), account};
}

// The worker's ends of a link the test holds.
struct Worker {
    // Assigning an empty value to one of these ends destroys it and closes that channel alone,
    // which is how the tests let a worker disappear bit by bit.
    engine::ChannelSender<engine::SessionEvent> events;
    engine::ChannelReceiver<engine::Command> commands;
    engine::ChannelSender<engine::CommandResult> results;
};

// Fills the link with the pump's ends and returns the opposite ones. The returned worker must be
// kept alive, since destroying it closes the channels. Only the command capacity can be chosen, so
// that a test can fill that channel.
Worker attach(engine::WorkerLink& link, std::uint64_t command_capacity = 8) {
    Worker worker;
    auto [events_tx, events_rx] = engine::make_channel<engine::SessionEvent>(64);
    link.events.emplace(std::move(events_rx));
    worker.events = std::move(events_tx);
    auto [commands_tx, commands_rx] = engine::make_channel<engine::Command>(command_capacity);
    auto [results_tx, results_rx] = engine::make_channel<engine::CommandResult>(8);
    // The command sender and the result receiver go into the link as one pair, whereas events have
    // a channel of their own and can close separately.
    link.commands.emplace(engine::CommandPair{std::move(commands_tx), std::move(results_rx)});
    worker.commands = std::move(commands_rx);
    worker.results = std::move(results_tx);
    return worker;
}

struct Pump {
    // The active account's sidebar lives in this navigation state, while each background account
    // carries its own sidebar.
    NavigationState state = new_account_navigation(account);
    ActiveAccount active = [] {
        ActiveAccount active;
        active.account_id = account;
        return active;
    }();
    BackgroundAccounts background;
    // Requests pile up here over successive passes; a test that counts anew has to clear the list
    // first.
    std::vector<NotificationRequest> notifications;

    // Draining collects what the channels hold, and applying then changes the navigation state.
    // The result tells whether the pass changed anything.
    bool pass() {
        auto batch = drain_engine(background, active, notifications);
        return apply_engine_batch(state, active, std::move(batch), {}, notifications);
    }
};

TEST(EnginePump, RoomUpdatesReachTheRoomListAndAnEmptyPassChangesNothing) {
    Pump pump;
    Worker worker = attach(pump.active.link);
    // Open but empty channels count as no change.
    EXPECT_FALSE(pump.pass());
    ASSERT_TRUE(worker.events.try_send(ev::RoomUpdated{summary("!a:x", "Alfa")}));
    ASSERT_TRUE(worker.events.try_send(ev::RoomUpdated{summary("!b:x", "Beta")}));
    // The order names Beta first although Alfa arrived first, so the check below can tell the sent
    // order from the order of arrival.
    ASSERT_TRUE(worker.events.try_send(ev::RoomOrder{{key("!b:x"), key("!a:x")}}));
    EXPECT_TRUE(pump.pass());
    ASSERT_EQ(pump.state.sidebar.visible.size(), 2u);
    // The visible list holds indexes into rooms, not the rooms themselves, so the name has to be
    // looked up through it.
    EXPECT_EQ(pump.state.sidebar.rooms[pump.state.sidebar.visible[0]].summary.name, "Beta");
    // The first room was selected on arrival and opened once the pass changed something.
    EXPECT_EQ(pump.state.open_room, key("!a:x"));
    ASSERT_TRUE(worker.events.try_send(ev::RoomRemoved{"!a:x", account}));
    EXPECT_TRUE(pump.pass());
    EXPECT_EQ(pump.state.sidebar.rooms.size(), 1u);
}

TEST(EnginePump, SyncStates) {
    Pump pump;
    Worker worker = attach(pump.active.link);
    pump.active.notify_on = 1;
    // Both states are drained in one pass and the later one stays. Notifications, switched on just
    // before, are off afterwards.
    ASSERT_TRUE(worker.events.try_send(ev::SyncState{engine::SyncState::unlock_failed}));
    ASSERT_TRUE(worker.events.try_send(ev::SyncState{engine::SyncState::connected}));
    pump.pass();
    EXPECT_EQ(pump.active.sync_state, engine::SyncState::connected);
    EXPECT_EQ(pump.active.notify_on, 0);
}

TEST(EnginePump, AClosedSessionChannelEndsTheSessionNotThePump) {
    Pump pump;
    Worker worker = attach(pump.active.link);
    // A second account, still connected, runs in the background to show that the end of one
    // session does not stop the others.
    auto& other = pump.background[account + 1] =
        new_account_state(account + 1, {}, engine::new_worker_link());
    Worker other_worker = attach(other.link);

    // The event sent before the closing is still delivered, but the closed channel is noticed in
    // the same pass, so the final state is interrupted and not connected.
    ASSERT_TRUE(worker.events.try_send(ev::SyncState{engine::SyncState::connected}));
    worker.events = {}; // the worker's session is gone
    EXPECT_TRUE(pump.pass());
    EXPECT_EQ(pump.active.sync_state, engine::SyncState::interrupted);
    EXPECT_TRUE(pump.active.session_ended);
    // Later passes are quiet and still serve the other account.
    EXPECT_FALSE(pump.pass());
    auto room = summary("!c:x", "Gamma");
    // The helper always fills in the active account, so the ID has to be replaced for the
    // background account to take the room.
    room.account_id = account + 1;
    ASSERT_TRUE(other_worker.events.try_send(ev::RoomUpdated{room}));
    pump.pass();
    EXPECT_EQ(pump.background.at(account + 1).sidebar.rooms.size(), 1u);
    // Replies still in flight for the ended session are applied.
    ASSERT_TRUE(
        worker.results.try_send(result::RoomLeft{key("!a:x"), OperationFailure::forbidden}));
    // Results travel in a channel of their own that is still open, so an answer to an earlier
    // command gets through after the session's end.
    EXPECT_TRUE(pump.pass());
    ASSERT_TRUE(pump.state.sidebar.room_notice);
    EXPECT_EQ(pump.state.sidebar.room_notice->message, "Non consentito dal server");
}

TEST(EnginePump, UnlockFailureSurvivesAClosedChannel) {
    Pump pump;
    Worker worker = attach(pump.active.link);
    // A closed channel would normally turn the state into interrupted. Here it must not, or the
    // reason for the session's end would be lost to the user.
    ASSERT_TRUE(worker.events.try_send(ev::SyncState{engine::SyncState::unlock_failed}));
    worker.events = {};
    pump.pass();
    EXPECT_EQ(pump.active.sync_state, engine::SyncState::unlock_failed);

    // Background accounts must keep the failure too, so the same sequence is repeated on one of
    // them.
    auto& background = pump.background[2] = new_account_state(2, {}, engine::new_worker_link());
    Worker background_worker = attach(background.link);
    ASSERT_TRUE(background_worker.events.try_send(ev::SyncState{engine::SyncState::unlock_failed}));
    background_worker.events = {};
    pump.pass();
    EXPECT_EQ(pump.background.at(2).sync_state, engine::SyncState::unlock_failed);
}

TEST(EnginePump, LeaveResultsSetOrClearTheRoomNotice) {
    struct Case {
        OperationFailure outcome;
        // No value means that the notice is expected to be gone.
        std::optional<std::string_view> want;
    };
    // The first two failures have their own text; the next two share the general connection
    // message. Success shows nothing.
    const Case cases[] = {{OperationFailure::not_found, "Stanza non trovata"},
                          {OperationFailure::forbidden, "Non consentito dal server"},
                          {OperationFailure::other, "Connessione non riuscita"},
                          {OperationFailure::wrong_account, "Connessione non riuscita"},
                          {OperationFailure::done, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        Pump pump;
        Worker worker = attach(pump.active.link);
        // The notice already there belongs to another room. A failure replaces its key as well as
        // its text, and a success clears it even though the rooms differ.
        pump.state.sidebar.room_notice = RoomNotice{key("!other:x"), "Stanza non trovata"};
        ASSERT_TRUE(worker.results.try_send(result::RoomLeft{key("!a:x"), c.outcome}));
        pump.pass();
        if (c.want) {
            ASSERT_TRUE(pump.state.sidebar.room_notice);
            EXPECT_EQ(pump.state.sidebar.room_notice->key, key("!a:x"));
            EXPECT_EQ(pump.state.sidebar.room_notice->message, *c.want);
        } else {
            EXPECT_FALSE(pump.state.sidebar.room_notice);
        }
    }
}

TEST(EnginePump, PendingCommandGoesOutOnceAndWaitsWhileTheChannelIsFull) {
    Pump pump;
    // With room for one command, the second has to wait until the worker reads the first.
    Worker worker = attach(pump.active.link, 1);
    auto invite = summary("!i:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(pump.state.sidebar, invite);
    // Checks for empty and not just for failure, since a closed channel would also give an error.
    // The arrival of the invite by itself sends nothing.
    ASSERT_TRUE(worker.commands.try_recv().error() == engine::TryRecvError::empty);

    pump.active.pending_command = engine::command::RespondToInvite{key("!i:x"), 1};
    pump.pass();
    EXPECT_FALSE(pump.active.pending_command);
    pump.active.pending_command = engine::command::LeaveRoom{key("!i:x")};
    pump.pass(); // the channel holds one command already
    // A command that finds the channel full stays in its slot. Clearing it here would lose the
    // leave without any message.
    EXPECT_TRUE(pump.active.pending_command);
    auto first = worker.commands.try_recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<engine::command::RespondToInvite>(*first));
    pump.pass();
    EXPECT_FALSE(pump.active.pending_command);
    EXPECT_TRUE(worker.commands.try_recv());
    // Emptying the slot on sending is what keeps the same command from going out again on the next
    // pass.
    EXPECT_FALSE(worker.commands.try_recv());
}

TEST(EnginePump, AClosedCommandChannelFailsTheInviteAnswer) {
    Pump pump;
    Worker worker = attach(pump.active.link);
    auto invite = summary("!i:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(pump.state.sidebar, invite);
    // This records the answer in the sidebar and returns what should be sent; the command itself
    // is put into the slot by the caller, as the next statement does.
    ASSERT_EQ(respond_to_invite(pump.state.sidebar, key("!i:x"), true),
              InviteAnswer::send_acceptance);
    pump.active.pending_command = engine::command::RespondToInvite{key("!i:x"), 1};
    // Only the command channel closes. The event channel stays open, so the failure comes from the
    // undeliverable command and not from an ended session.
    worker.commands = {};
    EXPECT_TRUE(pump.pass());
    EXPECT_EQ(invite_state(pump.state.sidebar, key("!i:x")), InviteState::failed);
}

TEST(EnginePump, ALeaveTheGoneWorkerCannotTakeShowsTheConnectionFailure) {
    Pump pump;
    Worker worker = attach(pump.active.link);
    apply_room_updated(pump.state.sidebar, summary("!a:x", "Alfa"));
    // A leave has no invite state to mark as failed, so its failure appears as a room notice
    // instead. The command is dropped and not kept for another attempt.
    pump.active.pending_command = engine::command::LeaveRoom{key("!a:x")};
    worker.commands = {};
    EXPECT_TRUE(pump.pass());
    ASSERT_TRUE(pump.state.sidebar.room_notice);
    EXPECT_EQ(pump.state.sidebar.room_notice->key, key("!a:x"));
    EXPECT_EQ(pump.state.sidebar.room_notice->message, "Connessione non riuscita");
    EXPECT_FALSE(pump.active.pending_command);
}

TEST(EnginePump, AcceptedInviteOpensWhenTheRoomArrivesJoined) {
    Pump pump;
    Worker worker = attach(pump.active.link);
    auto invite = summary("!i:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(pump.state.sidebar, invite);
    respond_to_invite(pump.state.sidebar, key("!i:x"), true);
    ASSERT_TRUE(
        worker.results.try_send(result::InviteAnswered{key("!i:x"), 1, OperationFailure::done}));
    pump.pass();
    // The acceptance has succeeded, but the list still holds the room as an invite, so opening is
    // only remembered. The later update with is_invite false opens it and clears the reminder.
    EXPECT_EQ(pump.state.pending_open_room, key("!i:x"));
    auto joined = invite;
    joined.is_invite = false;
    ASSERT_TRUE(worker.events.try_send(ev::RoomUpdated{joined}));
    pump.pass();
    EXPECT_EQ(pump.state.open_room, key("!i:x"));
    EXPECT_FALSE(pump.state.pending_open_room);
}

TEST(EnginePump, NotificationsOnlyForTheAccountsOwnRoomsWhileSwitchedOn) {
    Pump pump;
    Worker worker = attach(pump.active.link);
    // Notifications are still off, so this event is read and discarded. It is not kept for later:
    // after switching on, the next pass yields one request, not two.
    ASSERT_TRUE(worker.events.try_send(ev::NotifyRoom{"!a:x", account}));
    pump.pass();
    EXPECT_TRUE(pump.notifications.empty());
    pump.active.notify_on = 1;
    // The flag is copied into each request, so the value 2 must come out again below.
    pump.active.notify_flag = 2;
    // An event naming another account is ignored even though it came through this session's
    // channel.
    ASSERT_TRUE(worker.events.try_send(ev::NotifyRoom{"!a:x", account + 1}));
    ASSERT_TRUE(worker.events.try_send(ev::NotifyRoom{"!a:x", account}));
    pump.pass();
    ASSERT_EQ(pump.notifications.size(), 1u);
    EXPECT_EQ(pump.notifications[0].room, key("!a:x"));
    EXPECT_EQ(pump.notifications[0].flag, 2);

    // The same filter holds in the background, where the account is compared with the background
    // account's own ID: 5 passes and 6 does not.
    auto& background = pump.background[5] = new_account_state(5, {}, engine::new_worker_link());
    background.notify_on = 1;
    Worker background_worker = attach(background.link);
    ASSERT_TRUE(background_worker.events.try_send(ev::NotifyRoom{"!b:x", 5}));
    ASSERT_TRUE(background_worker.events.try_send(ev::NotifyRoom{"!b:x", 6}));
    pump.notifications.clear();
    pump.pass();
    ASSERT_EQ(pump.notifications.size(), 1u);
    EXPECT_EQ(pump.notifications[0].room, (RoomKey{"!b:x", 5}));
}

TEST(EnginePump, TheSessionsProfileNamesTheAccountAndKeepsItsAvatar) {
    Pump pump;
    // The profile arrives over the device channels, which the attach helper does not set up, so
    // the test makes this pair itself.
    auto [requests_tx, requests_rx] = engine::make_channel<engine::DeviceRequest>(8);
    auto [replies_tx, replies_rx] = engine::make_channel<engine::DeviceReply>(8);
    pump.active.link.devices.emplace(
        engine::VerificationPair{std::move(requests_tx), std::move(replies_rx)});
    auto profile = [](std::optional<std::string> name, AccountId id,
                      std::optional<std::string> avatar = std::nullopt) {
        return engine::device_reply::Profile{"@ada:example.org", std::move(name), "DEV",
                                             std::move(avatar), id};
    };
    // With no identity yet, the title falls back to the application's name.
    EXPECT_EQ(display_title(nullptr), "Pomeli");
    ASSERT_TRUE(replies_tx.try_send(profile("Ada", account, "mxc://example.org/ada")));
    EXPECT_TRUE(pump.pass());
    ASSERT_TRUE(pump.active.identity);
    EXPECT_EQ(display_title(&*pump.active.identity), "Ada (@ada:example.org)");
    EXPECT_EQ(pump.active.identity->avatar_url, "mxc://example.org/ada") << "for the menu drawer";
    // Another account's profile changes nothing; a later one of this account replaces it.
    ASSERT_TRUE(replies_tx.try_send(profile("Bob", account + 1)));
    // This later profile has neither name nor avatar, and it replaces the whole identity: the
    // title shrinks to the user ID and the old avatar is gone.
    ASSERT_TRUE(replies_tx.try_send(profile(std::nullopt, account)));
    pump.pass();
    EXPECT_EQ(display_title(&*pump.active.identity), "@ada:example.org");
    EXPECT_FALSE(pump.active.identity->avatar_url);

    // A background account reads its own device channels, so its profile is stored there and not
    // on the active account.
    auto& other = pump.background[account + 1] =
        new_account_state(account + 1, {}, engine::new_worker_link());
    auto [other_requests_tx, other_requests_rx] = engine::make_channel<engine::DeviceRequest>(8);
    auto [other_replies_tx, other_replies_rx] = engine::make_channel<engine::DeviceReply>(8);
    other.link.devices.emplace(
        engine::VerificationPair{std::move(other_requests_tx), std::move(other_replies_rx)});
    ASSERT_TRUE(other_replies_tx.try_send(profile("Bob", account + 1)));
    pump.pass();
    ASSERT_TRUE(pump.background.at(account + 1).identity);
    EXPECT_EQ(pump.background.at(account + 1).identity->display_name, "Bob");
}

TEST(AccountState, AnEmptyLinkTicksWithoutEffect) {
    auto state = new_account_state(3, {}, engine::new_worker_link());
    // A link without channels is not taken for a closed one: the state stays connecting and does
    // not become interrupted.
    EXPECT_TRUE(tick_account_state(state).empty());
    EXPECT_EQ(state.sync_state, engine::SyncState::connecting);
    EXPECT_TRUE(state.sidebar.rooms.empty());
}

TEST(AccountState, UnreadTotalsOfTheAllRoomsChoice) {
    auto state = new_account_state(account, {}, engine::new_worker_link());
    auto a = summary("!a:x", "a");
    a.unread_count = 3;
    a.highlight_count = 1;
    auto b = summary("!b:x", "b");
    b.unread_count = 4;
    apply_room_updated(state.sidebar, a);
    apply_room_updated(state.sidebar, b);
    // Unread messages come first in the pair, 3 + 4 = 7, and highlights second, where only the
    // first room contributes its 1.
    EXPECT_EQ(account_unread_totals(state.sidebar),
              (std::pair<std::uint64_t, std::uint64_t>{7, 1}));
}

} // namespace
} // namespace pomeli
