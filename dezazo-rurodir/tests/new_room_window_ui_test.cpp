// The new-chat, new-room and join dialog in the window over a real session against the fixture
// homeserver, driven by clicks and keys: a room created from the menu with its topic and public
// switch, a direct chat opened with a user the directory found, and rooms joined from the
// public directory and by their alias, with the failure line of an alias that leads nowhere.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/panels/new_room_view.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QApplication>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pomeli {
namespace {

constexpr AccountId account = 8;
constexpr int wait_ms = 30'000;

class NewRoomWindow : public testwidgets::SignedInWindow {
  protected:
    NewRoomWindow() : SignedInWindow(account) {
        sign_in();
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            bruno = anna.other_user("bruno", "Bruno Verdi");
            anna.named_room("Gita", {bruno}, 1);
            const std::string carla = anna.other_user("carla", "Carla");
            server_name = state.server_name;
            for (const char* name : {"Piazza", "Mercato"}) {
                testing::RoomSpec spec{.creator = carla};
                spec.name = name;
                spec.alias_localpart = QString(name).toLower().toStdString();
                spec.preset = "public_chat";
                spec.published = true;
                ASSERT_TRUE(testing::create_room(state, spec));
            }
        });
    }

    // A window showing the account's rooms, active so that the dialog's fields take the keys.
    void open_window(MainWindow& window) {
        window.resize(1120, 760);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !window.shell().nav.sidebar.rooms.empty(); }, wait_ms));
    }

    // Opens the dialog from its menu item, as the user does.
    void open_from_menu(MainWindow& window, const char* item) {
        window.toggle_menu();
        ASSERT_TRUE(window.menu_open());
        QWidget* entry = window.findChild<QWidget*>(item);
        ASSERT_NE(entry, nullptr);
        QTest::mouseClick(entry, Qt::LeftButton);
        ASSERT_TRUE(window.shell().new_room);
        EXPECT_FALSE(window.menu_open()) << "the drawer closes first";
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return QApplication::focusWidget() == window.new_room_view().field(0); }, 5000))
            << "the first field takes the keyboard";
    }

    static void keys(const QString& text) { QTest::keyClicks(QApplication::focusWidget(), text); }
    static void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), k, modifiers);
    }
    // Enter submits only while no other command waits for the command channel (the user presses
    // again later); on a busy machine the window's own commands can still be waiting then.
    static void submit(MainWindow& window) {
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !window.shell().active.pending_command; }, wait_ms));
        key(Qt::Key_Return);
    }
    static QWidget* shown(MainWindow& window, const QString& id) {
        QWidget* w = window.findChild<QWidget*>(id);
        return w && w->isVisible() ? w : nullptr;
    }

    // The room the chat column shows, once it is `name`.
    static bool opened(MainWindow& window, std::string_view name) {
        const RoomEntry* entry = opened_entry(window.shell());
        return entry && entry->summary.name == name;
    }

    // The state event content of a room on the server.
    std::optional<nlohmann::json> state_content(const std::string& room_id, const char* type) {
        std::optional<nlohmann::json> content;
        h.server.with_state([&](testing::HomeserverState& state) {
            const auto& room = state.data.rooms.at(room_id);
            const auto found = room.state.find({type, ""});
            if (found != room.state.end())
                content = room.events[found->second].event["content"];
        });
        return content;
    }

    std::string bruno;
    std::string server_name;
};

TEST_F(NewRoomWindow, ARoomIsCreatedWithItsTopicAndPublicSwitchAndOpened) {
    MainWindow window(launch());
    open_window(window);
    open_from_menu(window, "menu-new-room");
    keys("Orto");
    key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), window.new_room_view().field(1));
    keys("Piante grasse");
    key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), shown(window, "new-room-public"));
    key(Qt::Key_Space);
    EXPECT_TRUE(window.shell().new_room->is_public);
    key(Qt::Key_Space);
    EXPECT_FALSE(window.shell().new_room->is_public);
    key(Qt::Key_Space);
    // Enter on the switch submits the room as the switch shows it.
    submit(window);
    EXPECT_TRUE(window.shell().new_room->is_public);
    EXPECT_TRUE(window.shell().new_room->busy);
    EXPECT_FALSE(window.new_room_view().field(0)->field_enabled()) << "read-only while busy";

    ASSERT_TRUE(QTest::qWaitFor([&] { return opened(window, "Orto"); }, wait_ms));
    EXPECT_FALSE(window.shell().new_room);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown(window, "new-room-layer"); }, 5000));
    const std::string room_id = opened_entry(window.shell())->summary.room_id;
    EXPECT_EQ(state_content(room_id, "m.room.topic").value_or(nlohmann::json{})["topic"],
              "Piante grasse");
    EXPECT_EQ(state_content(room_id, "m.room.join_rules").value_or(nlohmann::json{})["join_rule"],
              "public");
}

TEST_F(NewRoomWindow, ADirectChatOpensWithAUserTheDirectoryFound) {
    MainWindow window(launch());
    open_window(window);
    open_from_menu(window, "menu-new-chat");
    keys("bru");
    QWidget* row = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (row = shown(window, "new-chat-hit:0")); }, wait_ms));
    EXPECT_EQ(row->accessibleName(), "Bruno Verdi");
    EXPECT_FALSE(shown(window, "new-chat-hit:1"));
    QTest::mouseClick(row, Qt::LeftButton);

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const RoomEntry* entry = opened_entry(window.shell());
            return entry && !window.shell().new_room && entry->summary.name != "Gita";
        },
        wait_ms));
    const std::string room_id = opened_entry(window.shell())->summary.room_id;
    h.server.with_state([&](testing::HomeserverState& state) {
        EXPECT_EQ(state.data.rooms.at(room_id).membership_of(bruno), "invite");
    });
}

TEST_F(NewRoomWindow, RoomsAreJoinedFromTheDirectoryAndByAlias) {
    MainWindow window(launch());
    open_window(window);
    open_from_menu(window, "menu-join-room");

    // An alias nobody holds: the failure line, the field editable again.
    keys("#nessuno:" + QString::fromStdString(server_name));
    submit(window);
    QWidget* error = nullptr;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (error = shown(window, "new-room-error")); }, wait_ms));
    EXPECT_EQ(error->accessibleName(), "Stanza non trovata");
    EXPECT_TRUE(window.new_room_view().field(0)->field_enabled());

    // A name searches the public directory; its row joins the room.
    for (int i = 0; i < 20; ++i)
        key(Qt::Key_Backspace);
    keys("piaz");
    submit(window);
    QWidget* hit = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (hit = shown(window, "new-room-hit:0")); }, wait_ms));
    EXPECT_EQ(hit->accessibleName(), "Piazza");
    EXPECT_FALSE(shown(window, "new-room-error")) << "the new request cleared the failure";
    key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), hit) << "the rows follow the field in the cycle";
    submit(window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened(window, "Piazza"); }, wait_ms));
    EXPECT_FALSE(window.shell().new_room);

    // An alias is joined directly.
    open_from_menu(window, "menu-join-room");
    keys("#mercato:" + QString::fromStdString(server_name));
    submit(window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened(window, "Mercato"); }, wait_ms));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown(window, "new-room-layer"); }, 5000));
}

TEST_F(NewRoomWindow, TheLayerClosesTheDialogAndTheBoxKeepsItsClicks) {
    MainWindow window(launch());
    open_window(window);
    // The keyboard goes back to where it was when the menu opened, or with nothing focused then,
    // to the menu button.
    QPointer<QWidget> before = QApplication::focusWidget();
    const auto given_back = [&] {
        if (before && before != &window && before->isVisible())
            return QApplication::focusWidget() == before;
        return window.rail().menu_focused();
    };
    open_from_menu(window, "menu-new-room");
    QTest::mouseClick(shown(window, "new-room-dialog"), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(window.shell().new_room) << "a click in the box stays there";
    QTest::mouseClick(shown(window, "new-room-layer"), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(window.shell().new_room);
    EXPECT_FALSE(shown(window, "new-room-layer"));

    EXPECT_TRUE(given_back());

    open_from_menu(window, "menu-new-room");
    key(Qt::Key_Escape);
    EXPECT_FALSE(window.shell().new_room);
    EXPECT_FALSE(shown(window, "new-room-layer"));
    EXPECT_TRUE(given_back());
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
