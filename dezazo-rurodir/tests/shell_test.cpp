// Building the shell from a launch record, its night-theme step and its pump pass over real
// engine channels.
#include "dezazo-rurodir/src/app/shell.hpp"

#include "dezazo-rurodir/src/theme/palette.hpp"

#include "dezazo-rurodir/src/timeline/event_row.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/timeline_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pomeli {
namespace {

namespace ev = engine::session_event;

constexpr AccountId account = 7;

// Every summary made here belongs to the test's own account; a test that wants a room of another
// account has to overwrite account_id afterwards.
RoomSummary summary(std::string id, std::string name) {
    return testrooms::joined_room(account, std::move(id), std::move(name));
}

// Puts the receiving end into the link and hands back the sending end, which the caller must keep:
// once the sender is gone the channel is closed, and a pass takes that as the end of the session.
engine::ChannelSender<engine::SessionEvent> attach_events(engine::WorkerLink& link) {
    auto [tx, rx] = engine::make_channel<engine::SessionEvent>(64);
    link.events.emplace(std::move(rx));
    // The move is needed because a structured binding is not moved implicitly on return.
    return std::move(tx);
}

TEST(NewShell, WithoutAnAccountTheDemonstrationOpensItsSelectedRoom) {
    ShellLaunch launch;
    Shell shell = new_shell(launch, {});
    EXPECT_FALSE(shell.nav.has_account);
    ASSERT_FALSE(shell.nav.sidebar.rooms.empty());
    const RoomEntry* selected = selected_room(shell.nav.sidebar);
    ASSERT_NE(selected, nullptr);
    // The list's selection, the open room and the timeline's room have to name the same key, or
    // the history on show would belong to a room other than the selected one.
    EXPECT_EQ(shell.nav.open_room, selected->key());
    ASSERT_TRUE(shell.timeline);
    EXPECT_EQ(shell.timeline_room, selected->key());
    EXPECT_FALSE(shell.timeline->history.rows.empty());
    // No worker: no pump, and the status line says so.
    EXPECT_FALSE(shell.pump_runs);
    EXPECT_EQ(shell_status_text(shell), "demo offline");
}

// With nothing to select, open_room still gets a key: the placeholder's ID together with the real
// account's, and no timeline is built for it.
TEST(NewShell, AnAccountWithAnEmptyListOpensThePlaceholderRoom) {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    EXPECT_TRUE(shell.nav.sidebar.rooms.empty());
    EXPECT_EQ(shell.nav.open_room, (RoomKey{std::string(not_selected_room), account}));
    EXPECT_EQ(shell.active.account_id, account);
    EXPECT_FALSE(shell.timeline);
    EXPECT_EQ(shell_status_text(shell), "connessione");
}

TEST(NewShell, TakesTheLinkFlagsAndBackgroundAccountsAndCopiesTheProfile) {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    // Differs from the account ID 7, so a mix-up of the two numbers would fail the check below.
    launch.active_catalog_id = 3;
    launch.profile_location = ProfileLocation{"/profiles/a", "/ca.pem"};
    auto events = attach_events(launch.link);
    launch.worker_flags = WorkerFlags{};
    launch.background.emplace(account + 1,
                              new_account_state(account + 1, {}, engine::new_worker_link()));

    Shell shell = new_shell(launch, {});
    EXPECT_TRUE(shell.pump_runs);
    EXPECT_TRUE(shell.active.link.events);
    EXPECT_TRUE(shell.active.worker_flags);
    EXPECT_EQ(shell.background.count(account + 1), 1u);
    EXPECT_EQ(shell.active_catalog_id, 3u);
    EXPECT_EQ(shell.active.profile_location.profile_root, "/profiles/a");
    // The launch record keeps emptied values in place of what was taken, and its copy.
    EXPECT_FALSE(launch.link.events);
    // Moving out of a std::optional leaves it engaged, so a plain move would not do: new_shell has
    // to empty the member as well.
    EXPECT_FALSE(launch.worker_flags);
    EXPECT_TRUE(launch.background.empty());
    EXPECT_EQ(launch.profile_location.trust_root, "/ca.pem");
}

TEST(NewShell, ThemeFromSettingsAndAppearanceAndTheAccentCell) {
    // The theme cells are shared by the whole process. Starting from 5 makes the final 0 prove
    // that new_shell wrote the accent, and not that it was 0 already.
    theme_cells().accent.store(5);
    ShellLaunch launch;
    EXPECT_EQ(new_shell(launch, {12, false}).effective_theme, Theme::light);
    EXPECT_EQ(new_shell(launch, {12, true}).effective_theme, Theme::dark);
    // The settings' accent (0 without a settings file) is what every palette reads.
    EXPECT_EQ(theme_cells().accent.load(), 0);
}

TEST(NightThemeTick, FollowsTheScheduleAndReportsOnlyChanges) {
    ShellLaunch launch;
    Shell shell = new_shell(launch, {12, false});
    shell.settings.auto_night = AutoNight::schedule;
    struct Case {
        int hour;
        Theme theme;
        bool changed;
    };
    using enum Theme;
    // The order matters, since each row starts from the theme the row before it left. The shell
    // begins light, so hour 6 changes it to night and a second 6 reports nothing; hour 0 after
    // hour 20 is still the same night, so midnight is no change either.
    constexpr Case cases[] = {
        {6, night, true},   {6, night, false}, {7, light, true},
        {19, light, false}, {20, night, true}, {0, night, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hour);
        EXPECT_EQ(night_theme_tick(shell, c.hour), c.changed);
        EXPECT_EQ(shell.effective_theme, c.theme);
    }
    // Following the system: the remembered appearance decides.
    shell.settings.auto_night = AutoNight::system;
    // Hour 0 would be night by the schedule; light comes out because system_dark is still the
    // false given to new_shell.
    EXPECT_TRUE(night_theme_tick(shell, 0));
    EXPECT_EQ(shell.effective_theme, Theme::light);
    shell.system_dark = true;
    EXPECT_TRUE(night_theme_tick(shell, 12));
    // A dark desktop gives night here, not dark, although dark is what new_shell picks for it
    // while auto night is off.
    EXPECT_EQ(shell.effective_theme, Theme::night);
}

// A shell whose active account is fed by the test. The events are attached to the launch record
// before new_shell runs, because new_shell takes the link out of it.
struct PumpedShell {
    ShellLaunch launch;
    engine::ChannelSender<engine::SessionEvent> events;
    Shell shell;

    PumpedShell() {
        launch.has_account = true;
        launch.account_id = account;
        events = attach_events(launch.link);
        shell = new_shell(launch, {});
    }
    bool send(engine::SessionEvent event) { return events.try_send(std::move(event)).has_value(); }
};

TEST(ShellPump, ActivityOnlyForTheSelectedJoinedRoom) {
    PumpedShell p;
    ASSERT_TRUE(p.send(ev::RoomUpdated{summary("!a:x", "Alfa")}));
    ASSERT_TRUE(p.send(ev::RoomUpdated{summary("!b:x", "Beta")}));
    // The rooms must have passed through the pump before one can be selected, as select_room looks
    // in the list the pass fills.
    EXPECT_TRUE(pump_pass(p.shell, {}));
    ASSERT_TRUE(select_room(p.shell.nav.sidebar, RoomKey{"!a:x", account}));

    ASSERT_TRUE(p.send(ev::RoomActivity{"!b:x", account}));
    // The same room ID under another account: the match has to be on the whole key, not on the ID
    // alone. One pass takes both events, so the single check after it covers both.
    ASSERT_TRUE(p.send(ev::RoomActivity{"!a:x", account + 1}));
    pump_pass(p.shell, {});
    EXPECT_FALSE(p.shell.active.room_activity);

    ASSERT_TRUE(p.send(ev::RoomActivity{"!a:x", account}));
    EXPECT_TRUE(pump_pass(p.shell, {}));
    EXPECT_TRUE(p.shell.active.room_activity);
}

// A new direct chat or an accepted invitation opens with two members; the names and avatars of
// the others' messages are due as soon as a third one joins, without leaving the room.
TEST(ShellPump, TheOpenRoomFollowsItsMemberCountAsItGrows) {
    PumpedShell p;
    ASSERT_TRUE(p.send(ev::RoomUpdated{testrooms::joined_room(account, "!a:x", "Alfa", 2)}));
    EXPECT_TRUE(pump_pass(p.shell, {}));
    ASSERT_TRUE(select_room(p.shell.nav.sidebar, RoomKey{"!a:x", account}));
    sync_timeline(p.shell);
    ASSERT_TRUE(p.shell.timeline);
    auto* timeline = p.shell.timeline.get();
    (void)apply_live_rows(timeline->history, {testrows::item("$1", 1000)});
    // A reference into the timeline's own history, read again after later passes; it holds only as
    // long as the timeline object is not replaced.
    const auto& rows = timeline->history.rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(sender_header_name(rows, 0, timeline->member_count), std::nullopt);

    ASSERT_TRUE(p.send(ev::RoomUpdated{testrooms::joined_room(account, "!a:x", "Alfa", 3)}));
    EXPECT_TRUE(pump_pass(p.shell, {}));
    sync_timeline(p.shell);
    // Must stay an ASSERT: were the timeline rebuilt, the pointer and rows would dangle, and the
    // test has to stop before reading them.
    ASSERT_EQ(p.shell.timeline.get(), timeline) << "the same timeline, not a reopened room";
    EXPECT_EQ(timeline->member_count, 3u);
    EXPECT_EQ(sender_header_name(rows, 0, timeline->member_count), "Anna");

    ASSERT_TRUE(p.send(ev::RoomUpdated{testrooms::joined_room(account, "!a:x", "Alfa", 2)}));
    EXPECT_TRUE(pump_pass(p.shell, {}));
    sync_timeline(p.shell);
    EXPECT_EQ(timeline->member_count, 2u) << "and back when one leaves";
}

TEST(ShellPump, AClosedSessionEndsTheSessionAndTheNextPassesStillServeBackgroundAccounts) {
    PumpedShell p;
    auto& other = p.shell.background[account + 1] =
        new_account_state(account + 1, {}, engine::new_worker_link());
    auto other_events = attach_events(other.link);
    ASSERT_TRUE(p.send(ev::RoomUpdated{summary("!a:x", "Alfa")}));
    // Dropping the sender closes the channel while the room update is still queued, so the next
    // pass meets both the update and the end.
    p.events = {};
    EXPECT_TRUE(pump_pass(p.shell, {}));
    // The messages of the closing pass are applied, then the session is over.
    EXPECT_EQ(p.shell.nav.sidebar.rooms.size(), 1u);
    EXPECT_TRUE(p.shell.active.session_ended);
    EXPECT_EQ(shell_status_text(p.shell), "sync interrotta");

    auto room = summary("!b:x", "Beta");
    // The helper stamped the active account's ID; the room has to carry the ID of the account
    // whose channel delivers it.
    room.account_id = account + 1;
    ASSERT_TRUE(other_events.try_send(ev::RoomUpdated{room}));
    pump_pass(p.shell, {});
    EXPECT_EQ(p.shell.background.at(account + 1).sidebar.rooms.size(), 1u);
}

// A pass's own time and the timer's lateness do not add to the period; a pass that overran is
// followed at once, with no burst to make up for it.
TEST(ShellPump, ThePumpKeepsItsPaceFromWhenEachPassWasDue) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const SteadyTime zero{};
    struct Pass {
        microseconds late; // after the moment the pass was due
        microseconds took;
        milliseconds wait; // before the next one
    };
    // The waits add up to a period of 16 ms, in whole milliseconds rounded to the nearest: 16 -
    // 0.9 = 15.1 gives 15, and 16 - 15.4 = 0.6 gives 1, not 0. After the 40 ms overrun the wait is
    // 0, and the next pass counts from its own due moment, so 1 ms of work is followed by 15
    // again.
    const struct {
        const char* what;
        std::vector<Pass> passes;
    } cases[] = {
        {"quick passes", {{{}, microseconds(900), milliseconds(15)}}},
        {"a slower pass", {{{}, microseconds(5'000), milliseconds(11)}}},
        {"a pass just short of the pace", {{{}, microseconds(15'400), milliseconds(1)}}},
        {"a pass of the whole pace", {{{}, microseconds(16'000), milliseconds(0)}}},
        {"an overrun",
         {{{}, microseconds(40'000), milliseconds(0)},
          {{}, microseconds(1'000), milliseconds(15)}}},
    };
    for (const auto& c : cases) {
        // A new pace for each case, since it remembers the due moment between calls and an overrun
        // would otherwise carry into the next row.
        PumpPace pace;
        SteadyTime due = zero;
        for (const Pass& pass : c.passes) {
            const SteadyTime started = due + pass.late;
            const SteadyTime now = started + pass.took;
            const milliseconds wait = pace.next(started, now);
            EXPECT_EQ(wait, pass.wait) << c.what;
            // The timer is set once the pass is done, so the next due moment is the end of this
            // pass plus the wait, not its start plus 16 ms.
            due = now + wait;
        }
    }
    // A timer that fires late every time: the passes stay on the pace's grid.
    PumpPace pace;
    SteadyTime due = zero;
    SteadyTime started = zero;
    for (int pass = 0; pass < 50; ++pass) {
        started = due + microseconds(600);
        const SteadyTime now = started + microseconds(900);
        due = now + pace.next(started, now);
    }
    // Counting from each start would fail here: a wait of 15 ms, 0.6 ms of lateness and 0.9 ms of
    // work make 16.5 ms, and 49 such periods put the last start near 809 ms, past the limit of
    // 785.5 ms. The extra 1.5 ms allows for one pass's lateness and the rounding, not for drift.
    EXPECT_LT(started - zero, milliseconds(49 * 16) + microseconds(1'500));
}

} // namespace
} // namespace pomeli
