// The room details panel of a window over a real session against the fixture homeserver: the
// member list of a large room arrives from the engine and only the rows in view are built, a
// member's profile loads or fails, and the panel's key, buttons and escape.
#include "dezazo-rurodir/src/app/room_details_actions.hpp"
#include "dezazo-rurodir/src/panels/room_details_view.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "matrix-client/src/http/url.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pomeli {
namespace {

constexpr AccountId account = 7;
// Large enough that building a widget for each member would show clearly in the row count. The
// room ends up with these, Bruno and the signed-in user: 1500 + 2 = 1502 members.
constexpr std::size_t others = 1500;

class RoomDetailsWindow : public testwidgets::SignedInWindow {
  protected:
    // Signs in and fills the homeserver before any window exists, so the room and its members are
    // already there when open_window starts the session.
    RoomDetailsWindow() : SignedInWindow(account) {
        sign_in();
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            std::vector<std::string> members;
            for (std::size_t i = 0; i < others; ++i)
                members.push_back(
                    anna.other_user("m" + std::to_string(i), "Membro " + std::to_string(i)));
            // The two spaces are deliberate: the row and the profile are expected to show the name
            // with a single one.
            bruno = anna.other_user("bruno", "Bruno  Bianchi");
            members.push_back(bruno);
            room = anna.named_room("Assemblea", members, 1);
        });
    }

    // Gives null for a widget that does not exist, which the tests use to tell a row that was
    // never built, or was removed, from one that is merely hidden.
    QWidget* find(const QString& id) const { return window->findChild<QWidget*>(id); }
    bool shown(const QString& id) const {
        QWidget* w = find(id);
        return w && w->isVisible();
    }
    // Returns the list's size when the user is absent, since the search then stops at the end;
    // callers must check the result against the size before using it as a row.
    std::size_t index_of(const std::string& user_id) {
        const auto& list = window->shell().members;
        return static_cast<std::size_t>(std::ranges::find(list, user_id, &RoomMember::user_id) -
                                        list.begin());
    }
    // The member rows built now, by their ids.
    int built_rows() {
        int n = 0;
        for (QWidget* w : window->room_details().findChildren<QWidget*>())
            if (w->objectName().startsWith("member:") && w->isVisible())
                ++n;
        return n;
    }
    // A missing widget ends only this helper, because the assertion returns from the function it
    // stands in; the calling test records the failure and goes on.
    void click(const QString& id) {
        QWidget* w = find(id);
        ASSERT_TRUE(w) << id.toStdString();
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }
    // Repeats the check for up to 30 seconds, handling Qt events before each try. The condition
    // may run many times, so one with side effects must tolerate repetition.
    bool settle(const std::function<bool()>& done) {
        return QTest::qWaitFor(
            [&] {
                QApplication::processEvents();
                return done();
            },
            30000);
    }

    void open_window() {
        window.emplace(launch());
        window->resize(1120, 760);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&*window));
        // The selection is itself the condition: it fails until the first sync has put the room in
        // the sidebar, and is tried again until it takes hold.
        ASSERT_TRUE(settle([&] {
            return select_room(window->shell().nav.sidebar, RoomKey{room, account});
        }));
        window->render();
        ASSERT_TRUE(settle([&] { return window->shell().members.size() == others + 2; }))
            << "the open room's members come from the engine";
    }

    std::string bruno, room;
    // Empty until open_window, because the window needs the server's state ready. As a member of
    // the derived class it is destroyed before anything held by SignedInWindow.
    std::optional<MainWindow> window;
};

TEST_F(RoomDetailsWindow, TheKeyOpensTheMembersOfALargeRoomBuiltOnlyForTheRowsInView) {
    open_window();
    EXPECT_FALSE(shown("room-details"));
    QTest::keyClick(&*window, Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(settle([&] { return shown("room-details"); }));
    EXPECT_EQ(window->room_details().width(), 360);
    EXPECT_EQ(find("room-details-name")->accessibleName(), "Assemblea");
    EXPECT_EQ(find("room-details-count")->accessibleName(), QString("%1 membri").arg(others + 2));
    EXPECT_TRUE(shown("member:0"));
    EXPECT_LT(built_rows(), 30) << "a row for each member in view, not for every member";
    EXPECT_FALSE(find("member:1000"));

    // The distance is in pixels, so a thousand row heights bring row 1000 to the top. The next
    // checks run without a wait or a render: scrolling itself has to build the new rows and remove
    // the old ones.
    window->room_details().member_rows().scroll_by(1000.0f * member_row_height);
    EXPECT_TRUE(shown("member:1000"));
    EXPECT_FALSE(find("member:0"));
    EXPECT_LT(built_rows(), 30);
    // Far beyond the list's height, so the scroll must stop at the end. The last row is 1501,
    // being others + 1, as rows count from 0.
    window->room_details().member_rows().scroll_by(1e9f);
    EXPECT_TRUE(shown(QString("member:%1").arg(others + 1))) << "the end is reachable";

    // The same key closes it, and escape closes it too.
    QTest::keyClick(&*window, Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(settle([&] { return !shown("room-details"); }));
    QTest::keyClick(&*window, Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(settle([&] { return shown("room-details"); }));
    QTest::keyClick(&*window, Qt::Key_Escape);
    ASSERT_TRUE(settle([&] { return !shown("room-details"); }));
    EXPECT_FALSE(window->shell().nav.details_open);
}

TEST_F(RoomDetailsWindow, AMembersProfileLoadsOrFailsAndTheBackLinkReturnsToTheList) {
    open_window();
    set_details_open(window->shell(), true);
    window->render();
    ASSERT_TRUE(shown("room-details"));
    // The order of the members is the engine's, so Bruno's row is looked up. He also has to be
    // scrolled into view first, or his row would not exist to be clicked.
    const std::size_t b = index_of(bruno);
    ASSERT_LT(b, window->shell().members.size());
    window->room_details().member_rows().scroll_by(static_cast<float>(b) * member_row_height);
    EXPECT_EQ(find(QString("member:%1").arg(b))->accessibleName(), "Bruno Bianchi");

    click(QString("member:%1").arg(b));
    window->render();
    EXPECT_TRUE(shown("profile-panel"));
    EXPECT_FALSE(shown("member-list")) << "the profile stands in for the room and its members";
    EXPECT_FALSE(shown("room-details-info"));
    // The panel appears on the click, while the profile is still loading; its body is checked only
    // after the server's answer has come and been drawn.
    ASSERT_TRUE(settle([&] {
        return window->shell().member_profile.kind == MemberProfile::Kind::loaded &&
               shown("profile-body");
    }));
    window->render();
    EXPECT_EQ(find("profile-body")->accessibleName(),
              QString::fromStdString("Bruno Bianchi\n" + bruno));

    click("profile-back");
    window->render();
    EXPECT_TRUE(shown("member-list"));
    EXPECT_FALSE(shown("profile-panel"));

    EXPECT_TRUE(shown(QString("member:%1").arg(b))) << "the list keeps its place";

    // A profile the server will not give.
    window->room_details().member_rows().scroll_by(-1e9f);
    // The list is back at the top, so the first entry is the one behind "member:0". Its ID is
    // percent-encoded below because the fault has to match the path as the client requests it.
    const std::string carla = window->shell().members[0].user_id;
    h.server.add_fault({.fault = testing::fault::ServerError{500},
                        .path = "/_matrix/client/v3/profile/" + mx::percent_encode_component(carla),
                        .times = std::nullopt});
    click("member:0");
    ASSERT_TRUE(settle([&] {
        // Rendering inside the wait keeps the body in step with the state, so its text can be read
        // as soon as the wait ends. With no name loaded, the user ID takes the name's place.
        window->render();
        return window->shell().member_profile.kind == MemberProfile::Kind::failed;
    }));
    EXPECT_EQ(find("profile-body")->accessibleName(),
              QString::fromStdString(carla + "\nProfilo non disponibile"));
    click("profile-back");
    window->render();

    // While another command waits for the channel, a member click does nothing.
    window->shell().active.pending_command =
        engine::command::FetchProfile{std::string("@someone:localhost")};
    // The waiting command asks for a different user, so a profile that opened here could only come
    // from the click. With the slot taken the request is refused and the list stays.
    click("member:1");
    window->render();
    EXPECT_EQ(window->shell().member_profile.kind, MemberProfile::Kind::none);
    EXPECT_TRUE(shown("member-list"));
}

TEST_F(RoomDetailsWindow, TheRoomButtonsCopyTheIdAndFlipTheRoomsViewChoices) {
    open_window();
    set_details_open(window->shell(), true);
    window->render();
    // Text left from before, even from an earlier run, could otherwise pass for the copied ID.
    QApplication::clipboard()->clear();
    click("copy-room-id");
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), room);

    EXPECT_EQ(find("room-hide-status")->accessibleName(), "Nascondi messaggi di stato");
    click("room-hide-status");
    window->render();
    EXPECT_EQ(find("room-hide-status")->accessibleName(), "Mostra messaggi di stato");
    // The first label depends on the setting for deleted messages, so the test compares before and
    // after instead of fixing the words.
    const QString before = find("room-hide-redacted")->accessibleName();
    click("room-hide-redacted");
    window->render();
    EXPECT_NE(find("room-hide-redacted")->accessibleName(), before);

    click("room-details-close");
    window->render();
    EXPECT_FALSE(shown("room-details"));
}

} // namespace
} // namespace pomeli

// Qt needs an application object before the first widget is constructed, and GoogleTest's stock
// main does not create one, so the widget tests bring their own entry point.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
