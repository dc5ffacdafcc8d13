// A new user's first session with the keyboard alone, against the fixture homeserver with the
// real sign-in worker and a throwaway keyring: sign in, choose a room, write and send a message
// with an emoji and a mention, reply through a message's actions, open and close the details,
// the menu, its settings and back, create a public room, join one by its alias, open and close
// the groups dialog. Every key goes to what holds the keyboard; the walk stops at the first step
// that would need the mouse.

// First: glib names a member `signals`, which Qt's headers make a keyword.
#include "zidaru-zozado/tests/support/keyring_probe.hpp"

#include "dezazo-rurodir/src/app/account_switch.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/program_dirs.hpp"
#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/mentions.hpp"
#include "dezazo-rurodir/src/panels/new_room_view.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/signin/signin_view.hpp"
#include "dezazo-rurodir/src/signin/signin_widgets.hpp"
#include "dezazo-rurodir/src/timeline/event_actions_panel.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "zidaru-zozado/src/worker/signin_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pomeli {
namespace {

using engine::test::SignInHarness;

// Upper limit for a single wait, in milliseconds. Waits end as soon as their condition holds, so
// the full minute is spent only by one that fails.
constexpr int wait_ms = 60'000;

// The program directories and the default profile place, private as the program's entry makes
// them, and a sign-in worker on it with the launch record the window is built from.
struct StartedSignIn {
    // Empty until the worker has started. The test moves it into the fixture, whose destructor
    // stops the worker.
    std::optional<engine::WorkerHandle> handle;
    ShellLaunch launch;
};

// Prepares the directories, splits the launch state into the window's half and the worker's half,
// starts the worker and joins both halves in the launch record. Failures are reported with EXPECT
// because the function returns a value, which gtest's ASSERT macros don't allow.
StartedSignIn start_signin(const SignInHarness& h) {
    const auto dirs = profile_dirs();
    EXPECT_TRUE(dirs);
    for (const auto& dir : {dirs->config, dirs->data, dirs->data / "profile"}) {
        std::filesystem::create_directories(dir);
        // Replaces the mode instead of adding to it: the owner keeps full access, while group and
        // others lose theirs, whatever the umask left.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    }
    const std::filesystem::path root = dirs->data / "profile";
    // view_link goes to the window and params to the worker: two ends of one sign-in. The account
    // id set on params has to match the one in the launch record below.
    auto [view_link, params] = engine::backend_launch_state(
        root, h.trust_root(), std::make_shared<const engine::KeyringKeySource>());
    params.account_id = 1;
    auto spawned = engine::spawn_worker<engine::SignInKind>(std::move(params));
    EXPECT_TRUE(spawned);
    StartedSignIn started;
    ShellLaunch& launch = started.launch;
    launch.account_id = 1;
    launch.has_account = true;
    launch.profile_location = ProfileLocation{root.string(), std::nullopt};
    // Attaching and building the flags both read the handle, so it may be moved into the result
    // only after them, as the last step. The events are handed over to the link here.
    engine::attach_worker(launch.link, spawned->handle, std::move(spawned->events));
    launch.worker_flags =
        WorkerFlags{spawned->handle.stop, spawned->handle.sign_out, spawned->handle.exited};
    launch.signin_link = std::make_shared<engine::SignInLink>(std::move(view_link));
    launch.signin_keyring = 1;
    started.handle.emplace(std::move(spawned->handle));
    return started;
}

// The keyboard of the walk: every key goes to the widget holding the keyboard, which must be
// one of the window's.
struct Keyboard {
    // Held by reference, so the window has to outlive the Keyboard.
    MainWindow& window;

    // Null when nothing has the keyboard and also when another top-level window has it. Both count
    // as lost for the walk.
    QWidget* holder() const {
        QWidget* focused = QApplication::focusWidget();
        return focused && focused->window() == &window ? focused : nullptr;
    }
    // For comparisons and failure messages: a placeholder stands in when there is no holder, and a
    // widget without an object name gives an empty string.
    QString held() const { return holder() ? holder()->objectName() : QString("(nothing)"); }
    // The target is looked up at each press, so a key follows wherever the previous one moved the
    // focus. The events are processed before returning, to let that move happen. A failed ASSERT
    // leaves only this function, and the caller goes on unless it checks.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = holder();
        ASSERT_NE(target, nullptr) << "nothing of the window holds the keyboard";
        QTest::keyClick(target, key, modifiers);
        QApplication::processEvents();
    }
    void type(const QString& text) {
        QWidget* target = holder();
        ASSERT_NE(target, nullptr) << "nothing of the window holds the keyboard";
        // The holder is looked up once for the whole text, so all the characters go to the same
        // widget even if the focus moves halfway.
        QTest::keyClicks(target, text);
        QApplication::processEvents();
    }
    // Presses `key` until `done` holds, at most `limit` times: the way a user tabs to a stop.
    bool press_until(Qt::Key key, const std::function<bool()>& done, int limit = 24) {
        // The condition is tested before each press, so nothing is pressed when it already holds.
        // After the last allowed press it is tested once more by the return below.
        for (int i = 0; i < limit && !done(); ++i) {
            press(key);
            // press() can't stop this loop when it fails, because its ASSERT returns only from
            // press() itself. Without this check the loop would report the same lost keyboard
            // again and again.
            if (::testing::Test::HasFatalFailure())
                return false;
        }
        return done();
    }
};

// Runs the event loop while it waits, which lets the worker's events and focus changes reach the
// window. A plain sleep would block them.
bool wait_for(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, wait_ms);
}

class KeyboardWalk : public ::testing::Test {
  protected:
    KeyboardWalk() {
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            bruno = anna.other_user("bruno", "Bruno Verdi");
            trip = anna.named_room("Gita", {bruno}, 2);
            const std::string carla = anna.other_user("carla", "Carla");
            server_name = state.server_name;
            // A room the signed-in user doesn't own and hasn't been put in. It is public and has
            // an alias, so the walk can join it later as "#mercato:" followed by the server's
            // name.
            testing::RoomSpec spec{.creator = carla};
            spec.name = "Mercato";
            spec.alias_localpart = "mercato";
            spec.preset = "public_chat";
            spec.published = true;
            // Allowed here because the lambda returns void; directly in a constructor gtest's
            // ASSERT macros don't compile. A failure leaves the lambda only.
            ASSERT_TRUE(testing::create_room(state, spec));
        });
    }
    // Runs after the test body, so the window is already gone when the worker stops, while the
    // harness with its server is a member and still alive. The handle is empty if the test ended
    // before taking it, and then there is nothing to stop.
    ~KeyboardWalk() override {
        if (handle) {
            EXPECT_EQ(engine::stop_worker(std::move(*handle)), engine::SessionExitCode::clean);
        }
    }

    // The content of the newest message of `room` on the server whose body has `text`.
    std::optional<nlohmann::json> sent(const std::string& room, const std::string& text) {
        std::optional<nlohmann::json> found;
        h.server.with_state([&](testing::HomeserverState& state) {
            // Each match overwrites the one before, so the last stored event wins. Only events
            // sent by the signed-in user count. An unknown room id makes at() throw.
            for (const auto& stored : state.data.rooms.at(room).events)
                if (stored.event.value("sender", "") == h.user_id &&
                    stored.event.contains("content") &&
                    stored.event["content"].value("body", std::string()).find(text) !=
                        std::string::npos)
                    found = stored.event["content"];
        });
        return found;
    }

    SignInHarness h;
    std::optional<engine::WorkerHandle> handle;
    std::string bruno, trip, server_name;
};

TEST_F(KeyboardWalk, EveryStepOfAFirstSessionNeedsOnlyTheKeyboard) {
    StartedSignIn started = start_signin(h);
    ASSERT_TRUE(started.handle);
    // Handed to the fixture before anything else can fail: an ASSERT that leaves the test early
    // still gets the worker stopped by the destructor.
    handle.emplace(std::move(*started.handle));
    MainWindow window(std::move(started.launch));
    window.resize(1120, 760);
    window.show();
    window.activateWindow();
    // Qt gives keyboard focus only to a widget in the active window, so until then holder() would
    // be null.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    Keyboard keys{window};
    Shell& shell = window.shell();

    {
        SCOPED_TRACE("sign in");
        // Good only for this first page. Once the sign-in is through the window drops the view, so
        // the later steps ask the window for it each time.
        SignInView* view = window.signin_view();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(wait_for([&] {
            return keys.holder() == static_cast<QWidget*>(view->field(0));
        })) << "the first field takes the keyboard: "
            << keys.held().toStdString();
        keys.type(QString::fromStdString(h.homeserver()));
        keys.press(Qt::Key_Tab);
        keys.type(QString::fromStdString(h.user_id));
        keys.press(Qt::Key_Tab);
        keys.type(QString::fromStdString(std::string(engine::test::user_password)));
        keys.press(Qt::Key_Return);
        // Two outcomes end the wait: the sign-in is complete and the view is gone, or the title
        // shows the page about encrypted history, which the next block gets past.
        ASSERT_TRUE(wait_for([&] {
            return window.signin_view() == nullptr ||
                   window.windowTitle() == "Pomeli — Cronologia cifrata";
        }));
        if (window.signin_view()) {
            // Without recovery: its button is the last stop.
            ASSERT_TRUE(
                keys.press_until(Qt::Key_Tab, [&] { return keys.held() == "signin-submit"; }));
            // Reaching the button isn't enough: enter is pressed only once the button reports
            // itself enabled.
            ASSERT_TRUE(wait_for([&] {
                return window.signin_view()
                    ->findChild<SignInButton*>("signin-submit")
                    ->enabled_state();
            }));
            keys.press(Qt::Key_Return);
        }
        ASSERT_TRUE(wait_for([&] { return window.signin_view() == nullptr; }));
        // The view can go away before the first rooms have arrived, and the next step searches
        // among them.
        ASSERT_TRUE(wait_for([&] { return !shell.nav.sidebar.rooms.empty(); }));
    }
    {
        SCOPED_TRACE("choose a room");
        keys.press(Qt::Key_F, Qt::ControlModifier);
        ASSERT_EQ(keys.held(), "room-search");
        keys.type("Gita");
        keys.press(Qt::Key_Tab);
        ASSERT_EQ(keys.held(), "rooms");
        // With the list narrowed by the search, Home lands on its first room, which must be
        // "Gita". That opens the room but leaves the keyboard in the list, so the enter below is
        // still needed to reach the composer.
        keys.press(Qt::Key_Home);
        ASSERT_TRUE(wait_for([&] {
            return shell.nav.open_room.room_id == trip && shell.timeline &&
                   !shell.timeline->history.rows.empty();
        }));
        keys.press(Qt::Key_Return);
        ASSERT_EQ(keys.held(), "composer-editor") << "enter on the room leads to its composer";
    }
    // Index 0, because the walk accepts the palette's first choice without moving the cursor.
    const std::string emoji(composer_view::COMPOSER_EMOJI[0].emoji);
    {
        SCOPED_TRACE("write and send a message with an emoji and a mention");
        keys.type("Ciao ");
        keys.press(Qt::Key_Tab);
        ASSERT_EQ(keys.held(), "composer-emoji-toggle");
        keys.press(Qt::Key_Return);
        ASSERT_TRUE(shell.composer.emoji_open);
        ASSERT_EQ(keys.held(), "composer-editor");
        // With the palette open, enter picks the marked emoji and doesn't send the draft.
        keys.press(Qt::Key_Return);
        ASSERT_FALSE(shell.composer.emoji_open);
        // Suggestions are made from the member list, which arrives from the worker some time after
        // the room opens. Typing the mention earlier could find nobody to suggest.
        ASSERT_TRUE(wait_for([&] { return !shell.composer.members.empty(); }))
            << "the room's members, for the mention";
        keys.type(" @Bru");
        ASSERT_TRUE(
            wait_for([&] { return !composer_view::mention_suggestions(shell.composer).empty(); }));
        // The same key means two things in a row: this enter takes the suggestion and the next one
        // sends the message. Waiting for the suggestion above keeps this one from sending an
        // unfinished "@Bru".
        keys.press(Qt::Key_Return);
        ASSERT_FALSE(shell.composer.mentions.empty()) << "enter took the suggestion";
        keys.press(Qt::Key_Return);
        ASSERT_TRUE(wait_for([&] { return sent(trip, "Ciao").has_value(); }));
        const nlohmann::json content = *sent(trip, "Ciao");
        EXPECT_NE(content.value("body", std::string()).find(emoji), std::string::npos);
        // Compares the whole list: Bruno must be the only user mentioned, by his id and not just
        // by a name in the text.
        EXPECT_EQ(content["m.mentions"]["user_ids"], nlohmann::json::array({bruno}));
    }
    {
        SCOPED_TRACE("reply to a message through its actions");
        // The draft is written first; "Rispondi" sends it as the reply to the chosen message.
        keys.type("Risposta");
        keys.press(Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_EQ(keys.held(), "timeline-text");
        // sent() looked at the server, while this looks at the window's own row, which may still
        // be marked as on its way. The actions are opened only once the row counts as delivered.
        ASSERT_TRUE(wait_for([&] {
            return shell.timeline &&
                   std::ranges::any_of(shell.timeline->history.rows, [&](const TimelineRow& row) {
                       return row.text.find("Ciao") != std::string::npos &&
                              row.delivery_state == DeliveryState::on_server;
                   });
        }));
        keys.press(Qt::Key_F10, Qt::ShiftModifier);
        ASSERT_EQ(keys.held(), "event-actions");
        const auto* actions = window.findChild<EventActionsPanel*>("event-actions");
        ASSERT_NE(actions, nullptr);
        // The actions become available once the engine has said what the message allows.
        ASSERT_TRUE(wait_for([&] {
            // Looked up again at each poll, since the widget may not exist at first. Its
            // accessible name being exactly "Rispondi" is the sign that the action is available.
            const QWidget* reply = actions->findChild<QWidget*>("reply");
            return reply && reply->accessibleName() == "Rispondi";
        }));
        // Right moves the panel's own cursor between the actions while the keyboard focus stays on
        // the panel, so the test follows cursor_id() and not the holder.
        ASSERT_TRUE(
            keys.press_until(Qt::Key_Right, [&] { return actions->cursor_id() == "reply"; }))
            << "the actions' cursor reaches \"Rispondi\": at " << actions->cursor_id();
        keys.press(Qt::Key_Return);
        ASSERT_TRUE(wait_for([&] { return sent(trip, "Risposta").has_value(); }));
        // If the message was sent as a plain one, the missing key reads as null and contains()
        // gives false, so the check fails with the dumped content and doesn't throw.
        EXPECT_TRUE((*sent(trip, "Risposta"))["m.relates_to"].contains("m.in_reply_to"))
            << sent(trip, "Risposta")->dump();
        ASSERT_EQ(keys.held(), "composer-editor")
            << "the keyboard is back where messages are written";
        keys.press(Qt::Key_Escape);
        ASSERT_FALSE(shell.active.chat.action_target) << "escape closes the actions";
    }
    {
        SCOPED_TRACE("open and close the details");
        keys.press(Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(shell.nav.details_open);
        keys.press(Qt::Key_Escape);
        ASSERT_FALSE(shell.nav.details_open);
    }
    {
        SCOPED_TRACE("the menu, its settings and back");
        keys.press(Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(window.menu_open());
        // The account's row comes first and holds the cursor, then "Impostazioni".
        const auto rows = account_rows(shell);
        ASSERT_EQ(rows.size(), 1u) << "the signed-in account has its row";
        ASSERT_EQ(shell.menu.cursor, 0u);
        ASSERT_TRUE(menu_position(shell.menu.cursor, rows.size()).account_row);
        keys.press(Qt::Key_Down);
        keys.press(Qt::Key_Return);
        ASSERT_TRUE(window.settings_open());
        keys.press(Qt::Key_Escape);
        ASSERT_FALSE(window.settings_open());
        // The first escape only went back from the settings to the menu; this second one closes
        // the menu.
        keys.press(Qt::Key_Escape);
        ASSERT_FALSE(window.menu_open());
    }
    // Opens the new room dialog through the menu and waits until its first field has the keyboard,
    // so the caller can type at once. Its ASSERTs leave only the lambda, which is why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE. The number of Downs includes the account row: 6 is one
    // account row plus entry 5, "Nuova stanza", and 7 leads to joining.
    const auto from_menu = [&](int downs) {
        keys.press(Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(window.menu_open());
        for (int i = 0; i < downs; ++i)
            keys.press(Qt::Key_Down);
        keys.press(Qt::Key_Return);
        ASSERT_TRUE(shell.new_room);
        ASSERT_TRUE(wait_for([&] {
            return keys.holder() == static_cast<QWidget*>(window.new_room_view().field(0));
        })) << "the dialog's first field takes the keyboard";
    };
    {
        SCOPED_TRACE("create a room with \"Pubblica\" on");
        // The account, then "Impostazioni" … "Nuova stanza".
        ASSERT_NO_FATAL_FAILURE(from_menu(6));
        // The dialog serves several purposes, so the mode shows that the count of Downs landed on
        // the intended entry.
        ASSERT_EQ(shell.new_room->mode, NewRoomMode::room);
        keys.type("Orto");
        ASSERT_TRUE(
            keys.press_until(Qt::Key_Tab, [&] { return keys.held() == "new-room-public"; }));
        keys.press(Qt::Key_Space);
        ASSERT_TRUE(shell.new_room->is_public);
        // Enter waits until no earlier command is pending, for the reason given at the join below.
        ASSERT_TRUE(wait_for([&] { return !window.pending_command(); }));
        keys.press(Qt::Key_Return);
        // Both halves are needed: the dialog has to close and the open room has to be the new one,
        // because "Gita" stays open until then. The text streamed after the check is built only on
        // failure.
        ASSERT_TRUE(wait_for([&] {
            const RoomEntry* entry = opened_entry(shell);
            return !shell.new_room && entry && entry->summary.name == "Orto";
        })) << (shell.new_room ? (shell.new_room->busy ? "busy" : "not busy")
                               : (opened_entry(shell) ? opened_entry(shell)->summary.name : "-"))
            << " public " << (shell.new_room && shell.new_room->is_public) << " focus "
            << keys.held().toStdString() << [&] {
                   std::string names;
                   for (const RoomEntry& e : shell.nav.sidebar.rooms)
                       names += " [" + e.summary.name + "]";
                   return names;
               }();
        const std::string room_id = opened_entry(shell)->summary.room_id;
        // Stays empty if the room has no join rule event, and then the comparison below fails.
        // With several such events the last one stored counts.
        std::string rule;
        h.server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room_id).events)
                if (stored.event.value("type", "") == "m.room.join_rules")
                    rule = stored.event["content"].value("join_rule", "");
        });
        EXPECT_EQ(rule, "public");
        ASSERT_NE(keys.holder(), nullptr) << "the keyboard is somewhere after the dialog";
    }
    {
        SCOPED_TRACE("join a room by its alias");
        ASSERT_NO_FATAL_FAILURE(from_menu(7));
        ASSERT_EQ(shell.new_room->mode, NewRoomMode::join);
        // The alias is put together from the local part given in the fixture's constructor and the
        // name the server uses for itself.
        keys.type(QString::fromStdString("#mercato:" + server_name));
        // The window has one command slot, which the open room's own requests take now and
        // then: the dialog's enter waits for it, as a person would wait for a busy window.
        ASSERT_TRUE(wait_for([&] { return !window.pending_command(); }));
        keys.press(Qt::Key_Return);
        ASSERT_TRUE(wait_for([&] {
            const RoomEntry* entry = opened_entry(shell);
            return !shell.new_room && entry && entry->summary.name == "Mercato";
        })) << (shell.new_room ? (shell.new_room->busy ? "busy" : "not busy") : "closed")
            << " " << (opened_entry(shell) ? opened_entry(shell)->summary.name : "-") << " query ["
            << shell.nav.sidebar.query << "] " << keys.held().toStdString();
    }
    {
        SCOPED_TRACE("open the groups dialog and close it");
        // The way from the joined room round to the rail can take more stops than the default of
        // 24 presses, so the limit is raised.
        ASSERT_TRUE(keys.press_until(
            Qt::Key_Tab, [&] { return keys.held() == "rail-edit"; }, 40))
            << "the rail's edit button is a stop of the tab order";
        keys.press(Qt::Key_Return);
        ASSERT_TRUE(wait_for([&] { return window.rail_edit_shown(); }));
        ASSERT_TRUE(
            keys.press_until(Qt::Key_Tab, [&] { return keys.held() == "rail-edit-groups"; }))
            << "the groups entry of the edit panel is a stop: " << keys.held().toStdString();
        keys.press(Qt::Key_Return);
        ASSERT_TRUE(shell.groups_editor);
        keys.press(Qt::Key_Escape);
        ASSERT_FALSE(shell.groups_editor);
        // Which widget gets the keyboard doesn't matter here, only that the window hasn't lost it
        // and a user could go on.
        ASSERT_NE(keys.holder(), nullptr);
    }
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    // The keyring launcher gives no display: the window runs on the offscreen platform.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The variable has to be set by now, since Qt chooses its platform when the QApplication is
    // constructed and ignores later changes.
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
