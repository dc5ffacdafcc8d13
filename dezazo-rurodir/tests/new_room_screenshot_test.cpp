// Screenshots of the new-chat, new-room and join dialog, written to $POMELI_SCREENSHOT_DIR for a
// person to look at: each mode just opened, and filled: users found with the typed ID first and
// the scope choice, a public room with a failure line, public rooms found, nothing found; and one
// in the night theme.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/new_room_actions.hpp"
#include "dezazo-rurodir/src/panels/new_room_view.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include "testing/temp_dir.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace pomeli {
namespace {

namespace st = engine::user_search_status;

// Fills a Shell by hand, with no session behind it. The navigation has to be assigned before the
// rooms are applied, because assigning it later would replace the sidebar that holds them. The
// active account uses the same ID, 1, as the navigation.
Shell signed_in() {
    Shell shell;
    shell.nav = new_account_navigation(1);
    shell.active.account_id = 1;
    shell.active.identity = SessionIdentity{"@anna.rossi:example.org", "Anna Rossi"};
    apply_room_updated(shell.nav.sidebar, testrooms::joined_room(1, "!a:x", "Orto condiviso"));
    apply_room_updated(shell.nav.sidebar, testrooms::joined_room(1, "!c:x", "Famiglia"));
    return shell;
}

// One window with one dialog open in the given mode. The tests write straight into the dialog's
// state, and the changes reach the widgets at the next render, which shoot() runs before the
// picture is taken.
struct Shot {
    explicit Shot(NewRoomMode mode) : window(signed_in()) {
        window.resize(1120, 760);
        window.show();
        window.activateWindow();
        // EXPECT rather than ASSERT: a fatal assertion returns from its function, which googletest
        // does not allow in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        open_new_room_dialog(window.shell(), mode);
        window.render();
    }
    // Valid only while the dialog is open, since new_room is dereferenced without a check.
    NewRoomDialog& dialog() { return *window.shell().new_room; }
    void type(std::size_t field, const char* text) {
        // A failed ASSERT leaves only this helper; the calling test goes on and still takes its
        // picture.
        ASSERT_TRUE(window.new_room_view().field(field)->set_initial_text(text));
    }
    void shoot(const QString& name) {
        testshots::shoot(window, 1120, 760, name, [&] {
            // Handles the events already queued, then renders the changed state, then handles the
            // events that rendering itself has posted.
            QApplication::processEvents();
            window.render();
            QApplication::processEvents();
        });
    }
    MainWindow window;
};

TEST(NewRoomScreenshot, NewChatEmptyAndWithUsersFound) {
    Shot s(NewRoomMode::chat);
    s.shoot("new-room-chat-empty-1120x760.png");
    s.type(0, "@bruno:example.org");
    // The results are put in directly, so no search has to answer. The entries differ on purpose:
    // a display name, none at all, and one starting with a lower-case accented letter.
    replace_pending_lookup(s.dialog().lookup,
                           st::Results{{{"@bruno.verdi:example.org", "Bruno Verdi", std::nullopt},
                                        {"@bea:example.net", std::nullopt, std::nullopt},
                                        {"@Élodie:example.org", "élodie", std::nullopt}},
                                       "@bruno:example.org"},
                           true);
    s.dialog().lookup.selected = 1;
    s.shoot("new-room-chat-filled-1120x760.png");
}

TEST(NewRoomScreenshot, NewRoomEmptyAndFilledWithAFailure) {
    Shot s(NewRoomMode::room);
    s.shoot("new-room-room-empty-1120x760.png");
    s.type(0, "Orto condiviso del quartiere con un nome molto lungo");
    s.type(1, "Piante, semi e turni");
    s.dialog().is_public = true;
    s.dialog().error = engine::OperationFailure::forbidden;
    s.window.new_room_view().focus({NewRoomFocus::Kind::public_switch, 0});
    s.shoot("new-room-room-filled-1120x760.png");
}

TEST(NewRoomScreenshot, JoinEmptyWithRoomsFoundAndWithNothingFound) {
    Shot s(NewRoomMode::join);
    s.shoot("new-room-join-empty-1120x760.png");
    s.type(0, "gita");
    std::vector<engine::DirectoryEntry> rooms;
    // Three kinds of entry: a name with an alias, a name equal to its alias, and a bare room ID as
    // name without an alias. The loop adds five long titles, which makes eight rows.
    rooms.push_back({"!g:x", "Gita in montagna", "#gita:example.org", 42});
    rooms.push_back({"!h:x", "#hobby:example.org", "#hobby:example.org", 7});
    rooms.push_back({"!s:x", "!s:x", std::nullopt, 1});
    for (int i = 0; i < 5; ++i)
        rooms.push_back({"!r" + std::to_string(i) + ":x",
                         "Stanza pubblica dal titolo lungo numero " + std::to_string(i),
                         std::nullopt, 1000 + std::uint64_t(i)});
    s.dialog().directory = rooms;
    // The directory rows must be rendered before one can take the focus; row 1 is the second
    // entry, "#hobby:example.org".
    s.window.render();
    s.window.new_room_view().focus({NewRoomFocus::Kind::directory_row, 1});
    s.shoot("new-room-join-filled-1120x760.png");
    // An empty list is not the same as no list: it stands for a search that found nothing and
    // brings up the empty-result line.
    s.dialog().directory = std::vector<engine::DirectoryEntry>{};
    s.dialog().error = engine::OperationFailure::not_found;
    s.dialog().busy = true;
    s.shoot("new-room-join-nothing-busy-1120x760.png");
    // The dialog's state stays as it was, so this picture differs from the one before only by the
    // theme.
    s.window.set_theme(Theme::night);
    s.shoot("new-room-join-nothing-busy-night-1120x760.png");
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    // Static, so the directory lasts until the program exits. The variables are set before the
    // tests start, and the final 1 makes setenv replace values inherited from the environment.
    static pomeli::testing::TempDir home;
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
