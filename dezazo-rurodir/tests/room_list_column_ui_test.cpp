// The room list column driven like a user would: clicks and keys on its elements, found by
// their element ids, in a window resized across the 800 px layout switch.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QPaintEvent>
#include <QRegion>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

constexpr AccountId account = 4;

RoomSummary summary(std::string id, std::string name) {
    return testrooms::joined_room(account, std::move(id), std::move(name), 3);
}

RoomKey key(std::string id) {
    return RoomKey{std::move(id), account};
}

QWidget* element(QWidget& root, const QString& id) {
    return root.findChild<QWidget*>(id);
}

// A shell around a prepared room list; the pump runs when the link carries session events.
Shell shell_of(NavigationState state, ActiveAccount active) {
    Shell shell;
    shell.nav = std::move(state);
    shell.active = std::move(active);
    shell.active.account_id = shell.nav.sidebar.account_id;
    shell.pump_runs = shell.active.link.events.has_value();
    return shell;
}

// A window of a given size, shown and drawn.
struct Window {
    explicit Window(NavigationState state, int width = 1120)
        : Window(std::move(state), ActiveAccount{}, width) {}
    Window(NavigationState state, ActiveAccount active, int width = 1120)
        : window(shell_of(std::move(state), std::move(active))) {
        window.resize(width, 760);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        settle();
    }
    void settle() {
        QApplication::processEvents();
        window.render();
    }
    void resize(int width) {
        window.resize(width, 760);
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.width() == width; }, 5000));
        settle();
    }
    QWidget* find(const QString& id) { return element(window, id); }
    void click(const QString& id, Qt::MouseButton button = Qt::LeftButton) {
        QWidget* target = find(id);
        ASSERT_NE(target, nullptr) << id.toStdString();
        QTest::mouseClick(target, button, {}, target->rect().center());
    }
    Sidebar& sidebar() { return window.navigation().sidebar; }
    MainWindow window;
};

NavigationState signed_in() {
    auto state = new_account_navigation(account);
    auto space = summary("!space:x", "Progetti");
    space.is_space = true;
    space.space_children = {"!a:x"};
    auto invite = summary("!inv:x", "Invito");
    invite.is_invite = true;
    auto a = summary("!a:x", "Alfa");
    a.tags = {"u.lavoro"};
    a.unread_count = 2;
    auto b = summary("!b:x", "Beta");
    auto empty = summary("!e:x", "Vuota");
    empty.joined_members = 1;
    for (auto s : {space, invite, a, b, empty})
        apply_room_updated(state.sidebar, s);
    return state;
}

// Keeps the regions of the paints a widget gets.
class PaintRegions : public QObject {
  public:
    explicit PaintRegions(QWidget* widget) { widget->installEventFilter(this); }
    QRegion painted;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent*>(event)->region();
        return false;
    }
};

TEST(RoomListColumn, DemonstrationRowClickOpensTheRoom) {
    Window w(new_demo_navigation());
    EXPECT_EQ(w.window.windowTitle(), "Pomeli");
    EXPECT_NE(w.find("room-row:0"), nullptr);
    EXPECT_EQ(w.find("unread-filter")->isVisible(), false);
    EXPECT_EQ(w.find("room-groups")->isVisible(), false);
    w.click("room-row:1");
    EXPECT_EQ(w.window.navigation().open_room.room_id, w.sidebar().rooms[1].summary.room_id);
    EXPECT_EQ(w.sidebar().selected_index, 1u);
    EXPECT_TRUE(w.find("rooms")->hasFocus());
}

TEST(RoomListColumn, ARowWhoseRoomChangedIsPaintedAgain) {
    Window w(signed_in());
    QWidget* beta = w.find("room-row:3");
    ASSERT_NE(beta, nullptr);
    PaintRegions regions(beta);
    // An unread count arrives for the room: its row is painted again to show it.
    w.settle();
    regions.painted = QRegion();
    auto changed = summary("!b:x", "Beta");
    changed.unread_count = 5;
    apply_room_updated(w.sidebar(), changed);
    w.settle();
    QApplication::processEvents();
    ASSERT_EQ(w.find("room-row:3"), beta);
    EXPECT_TRUE(regions.painted.contains(beta->rect()));
}

TEST(RoomListColumn, StaleRowClickIsDropped) {
    Window w(signed_in());
    ASSERT_NE(w.find("room-row:3"), nullptr); // Beta, drawn with the current revision
    // The list changes after the drawing: a new room moves the revision on.
    apply_room_updated(w.sidebar(), summary("!c:x", "Gamma"));
    const auto before = w.sidebar().selected_index;
    w.click("room-row:3");
    EXPECT_EQ(w.sidebar().selected_index, before);
    // Drawn again, the same row answers.
    w.settle();
    w.click("room-row:3");
    EXPECT_EQ(w.sidebar().rooms[*w.sidebar().selected_index].summary.room_id, "!b:x");
    EXPECT_EQ(w.window.navigation().open_room, key("!b:x"));
}

TEST(RoomListColumn, NarrowLayoutShowsOneColumnAtATime) {
    Window w(signed_in());
    EXPECT_TRUE(w.find("room-list")->isVisible());
    EXPECT_TRUE(w.find("chat-column")->isVisible());
    EXPECT_FALSE(w.find("spaces-toggle")->isVisible()); // never in the wide layout
    EXPECT_FALSE(w.find("menu-button")->isVisible());

    w.resize(600);
    EXPECT_FALSE(w.sidebar().layout_wide);
    EXPECT_TRUE(w.find("room-list")->isVisible());
    EXPECT_FALSE(w.find("chat-column")->isVisible());
    EXPECT_TRUE(w.find("spaces-toggle")->isVisible());
    EXPECT_TRUE(w.find("menu-button")->isVisible());

    w.click("room-row:2");
    w.settle();
    EXPECT_TRUE(w.window.navigation().chat_open);
    EXPECT_FALSE(w.find("room-list")->isVisible());
    EXPECT_TRUE(w.find("chat-column")->isVisible());
    EXPECT_FALSE(w.sidebar().list_interactive);

    QTest::keyClick(w.find("chat-column"), Qt::Key_Left, Qt::AltModifier);
    w.settle();
    EXPECT_FALSE(w.window.navigation().chat_open);
    EXPECT_TRUE(w.find("room-list")->isVisible());

    w.click("room-row:2");
    w.settle();
    w.click("back-to-rooms");
    w.settle();
    EXPECT_TRUE(w.find("room-list")->isVisible());

    w.resize(900);
    EXPECT_TRUE(w.sidebar().layout_wide);
    EXPECT_TRUE(w.find("chat-column")->isVisible());
}

TEST(RoomListColumn, ResizeBeforeAClickMakesItStale) {
    Window w(signed_in());
    w.window.navigation().chat_open = true;
    sync_open_room(w.window.navigation());
    w.settle();
    QWidget* row = w.find("room-row:3");
    ASSERT_NE(row, nullptr);
    const auto before = w.sidebar().selected_index;
    // The layout switches under the drawn list; the click's guard refreshes the layout first.
    w.window.navigation().wide = false;
    w.window.setFixedWidth(600);
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    EXPECT_EQ(w.sidebar().selected_index, before);
}

TEST(RoomListColumn, SearchTypingFiltersAndEscapeClears) {
    Window w(new_demo_navigation());
    w.click("room-search");
    EXPECT_TRUE(w.find("room-search")->hasFocus());
    QTest::keyClicks(w.find("room-search"), "DESIGN");
    w.settle();
    EXPECT_EQ(w.sidebar().query, "DESIGN");
    ASSERT_EQ(w.sidebar().visible.size(), 1u);
    EXPECT_NE(w.find("room-row:1"), nullptr);
    QTest::keyClick(w.find("room-search"), Qt::Key_Backspace);
    EXPECT_EQ(w.sidebar().query, "DESIG");
    QTest::keyClick(w.find("room-search"), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(w.sidebar().query, "DESIG");
    QTest::keyClick(w.find("room-search"), Qt::Key_Escape);
    EXPECT_EQ(w.sidebar().query, "");
    EXPECT_EQ(w.sidebar().visible.size(), 300u);
}

TEST(RoomListColumn, ArrowKeysMoveAndOpenAndTabGoesOnToTheChat) {
    Window w(new_demo_navigation());
    w.click("room-row:0");
    QWidget* rooms = w.find("rooms");
    ASSERT_TRUE(rooms->hasFocus());
    const auto first = w.sidebar().visible[0];
    const auto second = w.sidebar().visible[1];
    ASSERT_EQ(w.sidebar().selected_index, 0u);
    w.settle();
    // After the click the list is sorted by name; the selection keeps its room.
    QTest::keyClick(rooms, Qt::Key_Home);
    EXPECT_EQ(w.sidebar().selected_index, first);
    QTest::keyClick(rooms, Qt::Key_Down);
    EXPECT_EQ(w.sidebar().selected_index, second);
    EXPECT_EQ(w.window.navigation().open_room, w.sidebar().rooms[second].key());
    QTest::keyClick(rooms, Qt::Key_End);
    w.settle();
    const auto last = w.sidebar().visible.back();
    EXPECT_NE(w.find(QStringLiteral("room-row:%1").arg(last)), nullptr); // scrolled into view
    // Tab goes from the search to the list and, in the wide layout, on from the list into the
    // chat column; Shift+Tab comes back.
    w.find("room-search")->setFocus();
    QTest::keyClick(w.find("room-search"), Qt::Key_Tab);
    EXPECT_TRUE(rooms->hasFocus());
    QTest::keyClick(rooms, Qt::Key_Tab);
    EXPECT_TRUE(w.find("timeline-text")->hasFocus());
    QTest::keyClick(w.find("timeline-text"), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(rooms->hasFocus());
    QTest::keyClick(rooms, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(w.find("room-search")->hasFocus());
}

TEST(RoomListColumn, TabOrderOfTheFilters) {
    Window w(signed_in());
    w.click("unread-filter");
    w.settle();
    QWidget* filter = w.find("unread-filter");
    ASSERT_TRUE(filter->hasFocus());
    QTest::keyClick(filter, Qt::Key_Tab);
    EXPECT_TRUE(w.find("room-search")->hasFocus());
    QTest::keyClick(w.find("room-search"), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(filter->hasFocus());
    // Enter on the focused filter flips it like a click.
    const bool before = w.sidebar().unread_only;
    QTest::keyClick(filter, Qt::Key_Return);
    EXPECT_NE(w.sidebar().unread_only, before);
}

TEST(RoomListColumn, FooterFilters) {
    Window w(signed_in());
    auto* empty = w.find("empty-rooms-filter");
    ASSERT_TRUE(empty->isVisible());
    EXPECT_EQ(w.sidebar().visible.size(), 3u); // invite, Alfa, Beta
    w.click("empty-rooms-filter");
    w.settle();
    EXPECT_TRUE(w.sidebar().show_empty);
    EXPECT_EQ(w.sidebar().visible.size(), 4u);

    w.click("unread-filter");
    w.settle();
    EXPECT_TRUE(w.sidebar().unread_only);
    EXPECT_EQ(w.sidebar().visible.size(), 2u); // the invite and Alfa
    // A click drawn before the flag changed is stale.
    auto* filter = w.find("unread-filter");
    set_unread_only(w.sidebar(), false);
    QTest::mouseClick(filter, Qt::LeftButton, {}, filter->rect().center());
    EXPECT_FALSE(w.sidebar().unread_only);
}

TEST(RoomListColumn, GroupChipsAndSpaceChoices) {
    Window w(signed_in(), 600);
    ASSERT_TRUE(w.find("room-groups")->isVisible());
    w.click("room-group:1"); // lavoro
    w.settle();
    EXPECT_EQ(w.sidebar().group_filter, "u.lavoro");
    w.click("room-group:0");
    w.settle();
    EXPECT_FALSE(w.sidebar().group_filter);

    EXPECT_FALSE(w.find("space-choices")->isVisible());
    w.click("spaces-toggle");
    w.settle();
    ASSERT_TRUE(w.find("space-choices")->isVisible());
    w.click("space-choice:1");
    w.settle();
    EXPECT_EQ(w.sidebar().space_filter, key("!space:x"));
    EXPECT_FALSE(w.window.navigation().spaces_open);
    EXPECT_FALSE(w.find("space-choices")->isVisible());
}

TEST(RoomListColumn, InviteButtonsArmThenAnswer) {
    // A worker's command channel: the window's pump may pass the pending command on at any
    // 16 ms tick, so the test reads the command where it ends up, on the worker's side.
    ActiveAccount active;
    auto [commands_tx, commands_rx] = engine::make_channel<engine::Command>(8);
    auto [results_tx, results_rx] = engine::make_channel<engine::CommandResult>(8);
    active.link.commands.emplace(
        engine::CommandPair{std::move(commands_tx), std::move(results_rx)});
    // A worker's link always carries session events; without them the window runs no pump.
    auto [events_tx, events_rx] = engine::make_channel<engine::SessionEvent>(8);
    active.link.events.emplace(std::move(events_rx));
    Window w(signed_in(), std::move(active));
    const auto take_sent = [&]() -> std::optional<engine::Command> {
        if (auto sent = commands_rx.try_recv())
            return std::move(*sent);
        return std::nullopt;
    };

    w.click("invite-reject:!inv:x");
    w.settle();
    EXPECT_EQ(invite_state(w.sidebar(), key("!inv:x")), InviteState::armed);
    // Armed only: no command waits and none was sent.
    EXPECT_FALSE(w.window.pending_command());
    EXPECT_FALSE(take_sent());
    // The invite's row is untouched by the click on its button.
    EXPECT_EQ(w.window.navigation().open_room.room_id, std::string(not_selected_room));
    w.click("invite-reject:!inv:x");
    w.settle();
    EXPECT_EQ(invite_state(w.sidebar(), key("!inv:x")), InviteState::in_flight);
    std::optional<engine::Command> sent;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (sent = take_sent()).has_value(); }, 5000));
    EXPECT_FALSE(w.window.pending_command());
    const auto* command = std::get_if<engine::command::RespondToInvite>(&*sent);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->room, key("!inv:x"));
    EXPECT_EQ(command->accept, 0);
    // In flight: no buttons.
    EXPECT_EQ(w.find("invite-accept:!inv:x"), nullptr);
    EXPECT_EQ(w.find("invite-reject:!inv:x"), nullptr);
}

TEST(RoomListColumn, RightPressOpensTheRoomMenuWithoutSelecting) {
    Window w(signed_in());
    w.sidebar().room_notice = RoomNotice{key("!b:x"), "Stanza non trovata"};
    const auto before = w.sidebar().selected_index;
    w.click("room-row:3", Qt::RightButton);
    ASSERT_TRUE(w.window.room_menu());
    EXPECT_EQ(w.window.room_menu()->key, key("!b:x"));
    EXPECT_EQ(w.sidebar().selected_index, before);
    EXPECT_FALSE(w.sidebar().room_notice);
}

TEST(RoomListColumn, WheelAndScrollbarScrollTheRows) {
    Window w(new_demo_navigation());
    QWidget* rooms = w.find("rooms");
    EXPECT_NE(w.find("room-row:0"), nullptr);
    QWheelEvent wheel(QPointF(50, 50), rooms->mapToGlobal(QPointF(50, 50)), QPoint(),
                      QPoint(0, -120 * 10), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(rooms, &wheel);
    w.settle();
    EXPECT_EQ(w.find("room-row:0"), nullptr);

    QWidget* bar = w.find("room-scrollbar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->width(), 14);
    // A press at the bottom of the track takes the list to its end.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(7, bar->height() - 1));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(7, bar->height() - 1));
    w.settle();
    EXPECT_NE(w.find("room-row:299"), nullptr);
}

TEST(RoomListColumn, ThePumpFeedsTheListAndOutlivesAClosedSession) {
    ActiveAccount active;
    auto [events_tx, events_rx] = engine::make_channel<engine::SessionEvent>(64);
    active.link.events.emplace(std::move(events_rx));
    Window w(new_account_navigation(account), std::move(active));
    ASSERT_TRUE(events_tx.try_send(engine::session_event::RoomUpdated{summary("!a:x", "Alfa")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.find("room-row:0") != nullptr; }, 5000));
    events_tx = {};
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.window.active_account().session_ended; }, 5000));
    EXPECT_EQ(w.window.status_label(), "sync interrotta");
    // The pump keeps serving: a background account's update still arrives.
    auto& other = w.window.background()[account + 1] =
        new_account_state(account + 1, {}, engine::new_worker_link());
    auto [other_tx, other_rx] = engine::make_channel<engine::SessionEvent>(64);
    other.link.events.emplace(std::move(other_rx));
    auto room = summary("!b:x", "Beta");
    room.account_id = account + 1;
    ASSERT_TRUE(other_tx.try_send(engine::session_event::RoomUpdated{room}));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !w.window.background().at(account + 1).sidebar.rooms.empty(); }, 5000));
}

TEST(RoomListColumn, UpdatesAboveTheFirstShownRoomKeepItInPlace) {
    auto state = new_account_navigation(account);
    for (int i = 10; i < 60; ++i)
        apply_room_updated(state.sidebar,
                           summary("!r" + std::to_string(i) + ":x", "Stanza " + std::to_string(i)));
    ActiveAccount active;
    auto [events_tx, events_rx] = engine::make_channel<engine::SessionEvent>(64);
    active.link.events.emplace(std::move(events_rx));
    Window w(std::move(state), std::move(active));
    QWidget* rooms = w.find("rooms");
    QWheelEvent wheel(QPointF(50, 50), rooms->mapToGlobal(QPointF(50, 50)), QPoint(),
                      QPoint(0, -120 * 4), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(rooms, &wheel);
    w.settle();
    // The room at the top of the view and where it is drawn.
    QWidget* top = nullptr;
    for (auto* row : rooms->findChildren<QWidget*>())
        if (row->objectName().startsWith("room-row:") && row->isVisible() && row->y() <= 0 &&
            row->y() + room_row_height > 0)
            top = row;
    ASSERT_NE(top, nullptr);
    const QString id = top->objectName();
    const int y = top->y();

    // A room that sorts first arrives: every row moves down one place in the list.
    ASSERT_TRUE(events_tx.try_send(engine::session_event::RoomUpdated{summary("!a:x", "Aaa")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.sidebar().rooms.size() == 51; }, 5000));
    w.settle();
    QWidget* again = w.find(id);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->isVisible());
    EXPECT_EQ(again->y(), y);
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
