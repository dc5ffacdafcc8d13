// The window's side of desktop notifications over the real notification worker and a stand-in
// for the desktop's command: what each account's requests become on their way to the worker,
// the service flag, and where the room of a clicked notification is opened.
#include "dezazo-rurodir/src/app/shell_notifications.hpp"

#include "dezazo-rurodir/src/app/shell.hpp"

#include "dezazo-rurodir/tests/support/notify_stand_in.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pomeli {
namespace {

namespace ev = engine::session_event;
using testnotify::StandInNotifier;
using testnotify::wait_until;

constexpr AccountId anna = 1;
constexpr AccountId bob = 2;

AccountCatalog two_accounts() {
    AccountCatalog catalog;
    catalog.accounts = {
        AccountEntry{"", "profile", "@anna:x", std::nullopt, anna},
        AccountEntry{"Bob", "accounts/2", "@bob:x", std::nullopt, bob},
    };
    catalog.next_id = 3;
    return catalog;
}

TEST(LabelNotification, TheTitleNamesTheAccountOnlyAmongSeveral) {
    AccountCatalog one;
    one.accounts = {AccountEntry{"Anna", "profile", "@anna:x", std::nullopt, anna}};
    AccountCatalog nameless = two_accounts();
    nameless.accounts[0].user_id.reset();
    struct Case {
        std::string_view name;
        const AccountCatalog& catalog;
        std::optional<AccountId> account;
        std::optional<std::string> title; // the account tag's label; none: no tag
    };
    const AccountCatalog several = two_accounts();
    const Case cases[] = {
        {"one account keeps the program's name", one, anna, std::nullopt},
        {"several accounts: the label", several, bob, "Bob"},
        {"an empty label: the user ID", several, anna, "@anna:x"},
        {"neither label nor user ID: empty", nameless, anna, ""},
        {"an account the catalog does not know", several, 9, std::nullopt},
        {"no account", several, std::nullopt, std::nullopt},
    };
    const RoomKey room{"!r:x", bob};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto labelled = label_notification(c.catalog, c.account, {1, 4, room, "Stanza"});
        EXPECT_EQ(labelled.room, room);
        ASSERT_EQ(labelled.account.has_value(), c.title.has_value());
        if (c.title) {
            EXPECT_EQ(labelled.account->id, *c.account);
            EXPECT_EQ(labelled.account->label, *c.title);
        }
    }
}

TEST(LabelNotification, TheCountGoesWithItOnlyWhileTheCountSwitchIsOn) {
    const AccountCatalog catalog = two_accounts();
    EXPECT_EQ(label_notification(catalog, bob, {1, 4, {"!r:x", bob}, {}}).unread, 4u);
    EXPECT_EQ(label_notification(catalog, bob, {0, 4, {"!r:x", bob}, {}}).unread, std::nullopt);
}

struct Accounts {
    explicit Accounts(
        notifications::WaiterStarter start_waiter = notifications::start_detached_waiter)
        : notifier(std::move(start_waiter)) {
        ShellLaunch launch;
        launch.has_account = true;
        launch.account_id = anna;
        launch.notifier = notifier.handle();
        AccountState& other = launch.background[bob] =
            new_account_state(bob, {}, engine::new_worker_link());
        bob_events = attach(other.link);
        apply_room_updated(other.sidebar, testrooms::joined_room(bob, "!b:x", "Cantina"));
        shell = new_shell(launch, {});
        anna_events = attach(shell.active.link);
        apply_room_updated(shell.nav.sidebar, testrooms::joined_room(anna, "!a:x", "Orto"));
        apply_room_updated(shell.nav.sidebar, testrooms::joined_room(anna, "!c:x", "Serra"));
        shell.catalog = two_accounts();
    }
    static engine::ChannelSender<engine::SessionEvent> attach(engine::WorkerLink& link) {
        auto [tx, rx] = engine::make_channel<engine::SessionEvent>(64);
        link.events.emplace(std::move(rx));
        return std::move(tx);
    }
    // Passes until a click on a shown notification left its room, which is then opened.
    NotifiedRoom next_click() {
        NotifiedRoom notified;
        EXPECT_TRUE(wait_until([&] {
            (void)pump_pass(shell, {});
            notified = open_notified_room(shell);
            return notified.outcome != NotifiedOpen::nothing;
        }));
        return notified;
    }
    // A click on a notification the worker was handed directly, as if an account had made it.
    NotifiedRoom click(RoomKey room, std::optional<AccountId> tag) {
        notifications::NotificationRequest request{std::nullopt, std::move(room), std::nullopt};
        if (tag)
            request.account = notifications::AccountTag{*tag, "x"};
        EXPECT_TRUE(wait_until([&] { return notifier_send(*shell.notifier, request); }));
        return next_click();
    }

    StandInNotifier notifier;
    Shell shell;
    engine::ChannelSender<engine::SessionEvent> anna_events;
    engine::ChannelSender<engine::SessionEvent> bob_events;
};

TEST(ShellNotifications, EveryAccountsRequestsReachTheWorkerTitledByTheirAccount) {
    Accounts a;
    ASSERT_TRUE(a.notifier.running());
    AccountState& other = a.shell.background.at(bob);
    other.notify_on = 1;
    other.notify_flag = 1;
    ASSERT_TRUE(a.bob_events.try_send(ev::NotifyRoom{"!b:x", bob}));
    const NotifiedRoom from_bob = a.next_click();
    ASSERT_TRUE(a.notifier.wait_for_calls(1));
    EXPECT_EQ(a.notifier.calls().back(), "Bob|1 nuovo messaggio");
    // The click names Bob's account: his list selects the room, and the window is to switch.
    EXPECT_EQ(from_bob.outcome, NotifiedOpen::switched);
    EXPECT_EQ(from_bob.account, bob);
    const RoomEntry* chosen = selected_room(a.shell.background.at(bob).sidebar);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->summary.room_id, "!b:x");
    EXPECT_EQ(a.shell.active.account_id, anna) << "the switch is the window's";

    a.shell.active.notify_on = 1;
    ASSERT_TRUE(a.anna_events.try_send(ev::NotifyRoom{"!c:x", anna}));
    const NotifiedRoom from_anna = a.next_click();
    ASSERT_TRUE(a.notifier.wait_for_calls(2));
    EXPECT_EQ(a.notifier.calls().back(), "@anna:x|Nuovi messaggi");
    EXPECT_EQ(from_anna.outcome, NotifiedOpen::opened);
    EXPECT_EQ(a.shell.nav.open_room, (RoomKey{"!c:x", anna}));
}

// A notification already waiting for the worker is for a room or a session that may be gone
// by the time it would show: a room left, or an account whose unlock failed, retires it.
TEST(ShellNotifications, ARoomLeftOrAFailedUnlockRetiresTheWaitingNotification) {
    struct Case {
        std::string_view name;
        AccountId account;
        std::function<engine::SessionEvent()> staling;
        std::string title;
    };
    const Case cases[] = {
        {"the active account leaves the room", anna,
         [] {
             return ev::RoomRemoved{"!c:x", anna};
         },
         "@anna:x"},
        {"the active account's unlock fails", anna,
         [] { return ev::SyncState{engine::SyncState::unlock_failed}; }, "@anna:x"},
        {"a background account leaves the room", bob,
         [] {
             return ev::RoomRemoved{"!b:x", bob};
         },
         "Bob"},
        {"a background account's unlock fails", bob,
         [] { return ev::SyncState{engine::SyncState::unlock_failed}; }, "Bob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testnotify::Gate gate;
        testnotify::ReleaseOnExit release{gate};
        Accounts a(gate.starter());
        ASSERT_TRUE(a.notifier.running());
        const bool active = c.account == anna;
        AccountState& account =
            active ? static_cast<AccountState&>(a.shell.active) : a.shell.background.at(c.account);
        auto& events = active ? a.anna_events : a.bob_events;
        if (!active)
            apply_room_updated(account.sidebar, testrooms::joined_room(bob, "!d:x", "Dispensa"));
        // The waiting notification is for the room that goes; the later one for one that stays.
        const std::string room = active ? "!c:x" : "!d:x";
        const std::string later_room = active ? "!a:x" : "!b:x";
        account.notify_on = 1;
        account.notify_flag = 1;
        // The first keeps the worker busy; the second, without its count, waits behind it.
        ASSERT_TRUE(events.try_send(ev::NotifyRoom{room, c.account}));
        (void)pump_pass(a.shell, {});
        gate.wait_entered();
        account.notify_flag = 0;
        ASSERT_TRUE(events.try_send(ev::NotifyRoom{room, c.account}));
        (void)pump_pass(a.shell, {});
        ASSERT_TRUE(events.try_send(c.staling()));
        (void)pump_pass(a.shell, {});
        gate.release();
        // A later one, with its count again, shows once the queue is free.
        account.notify_on = 1;
        account.notify_flag = 1;
        ASSERT_TRUE(wait_until([&] {
            (void)events.try_send(ev::NotifyRoom{later_room, c.account});
            (void)pump_pass(a.shell, {});
            return a.notifier.calls().size() >= 2;
        }));
        for (const auto& call : a.notifier.calls())
            EXPECT_EQ(call, c.title + "|1 nuovo messaggio") << "the waiting one was shown";
    }
}

TEST(ShellNotifications, ARoomTheActiveListDoesNotShowOnlyBringsTheWindowForward) {
    Accounts a;
    ASSERT_TRUE(select_room(a.shell.nav.sidebar, {"!a:x", anna}));
    open_selected_room(a.shell.nav);
    // Serra is filtered out by the search; a room of another space, or one left, is the same.
    refresh_visible_rooms(a.shell.nav.sidebar, "Orto");
    const auto revision = a.shell.nav.sidebar.navigation_revision;
    struct Case {
        std::string_view name;
        RoomKey room;
        std::optional<AccountId> tag;
        NotifiedOpen outcome;
    };
    const Case cases[] = {
        {"filtered out, the active account named", {"!c:x", anna}, anna, NotifiedOpen::raised},
        {"filtered out, no account named", {"!c:x", anna}, std::nullopt, NotifiedOpen::raised},
        {"a room the list never had", {"!z:x", anna}, anna, NotifiedOpen::raised},
        {"an account that is not running", {"!c:x", 9}, 9, NotifiedOpen::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(a.click(c.room, c.tag).outcome, c.outcome);
        EXPECT_EQ(a.shell.nav.open_room, (RoomKey{"!a:x", anna}));
        EXPECT_EQ(selected_room(a.shell.nav.sidebar)->summary.room_id, "!a:x");
        EXPECT_EQ(a.shell.nav.sidebar.navigation_revision, revision);
        EXPECT_EQ(a.shell.active.account_id, anna);
    }
}

TEST(ShellNotifications, TheServiceFlagFollowsTheWorkersLastNotification) {
    ShellLaunch bare;
    bare.has_account = true;
    EXPECT_TRUE(new_shell(bare, {}).notification_service_down) << "no worker at all";

    Accounts a;
    EXPECT_FALSE(a.shell.notification_service_down);
    EXPECT_FALSE(refresh_notification_service(a.shell));
    notifications::NotificationRequest failing{std::nullopt, {"!a:x", anna}, {{anna, "fail"}}};
    ASSERT_TRUE(notifier_send(*a.shell.notifier, failing));
    ASSERT_TRUE(wait_until([&] { return notifications::notifier_failed(*a.shell.notifier); }));
    EXPECT_TRUE(pump_pass(a.shell, {})) << "a change of the flag redraws";
    EXPECT_TRUE(a.shell.notification_service_down);
    EXPECT_FALSE(refresh_notification_service(a.shell));
    // A notification shown again clears it.
    EXPECT_EQ(a.click({"!a:x", anna}, anna).outcome, NotifiedOpen::opened);
    EXPECT_FALSE(a.shell.notification_service_down);
}

} // namespace
} // namespace pomeli
