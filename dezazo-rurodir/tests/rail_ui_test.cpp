// The navigation rail and its edit panel in the window, driven like a user would: clicks on the
// rail's entries, the edit drawer opened and closed by pointer and keys, rows reordered by drops
// and by keys, and what each edit leaves in rail-layout.json.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/room_list/rail_edit_panel.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/shown_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "testing/temp_dir.hpp"

#include <QApplication>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

constexpr AccountId account = 2;

// Signed in with the spaces A, B and C (each with one child room) and a configuration
// directory for the layouts.
Shell three_spaces(const std::filesystem::path& config) {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    launch.config_dir = config;
    Shell shell = new_shell(launch, {});
    for (std::string name : {"A", "B", "C"}) {
        RoomSummary space = testrooms::joined_room(account, "!" + name + ":x", "Spazio " + name);
        space.is_space = true;
        space.space_children = {"!room" + name + ":x"};
        apply_room_updated(shell.nav.sidebar, space);
        RoomSummary child =
            testrooms::joined_room(account, "!room" + name + ":x", "Stanza " + name);
        child.unread_count = name == "C" ? 120 : 1;
        apply_room_updated(shell.nav.sidebar, child);
    }
    return shell;
}

// The settings directory exists before the window that reads it.
struct RailDirs {
    pomeli::testing::TempDir temp;
};

struct Window : RailDirs, testwidgets::ShownWindow {
    Window() : ShownWindow(three_spaces(temp.path() / "config")) {}
    void click(QWidget* target, QPoint at) {
        QTest::mouseClick(target, Qt::LeftButton, {}, at);
        settle();
    }
    void click_entry(std::size_t position) {
        click(&window.rail().list(), window.rail().entry_rect(position).center());
    }
    void drop(std::size_t row, QPoint at) {
        std::unique_ptr<QMimeData> data(rail_drag_payload(row, Theme::light, "x"));
        QWidget& list = window.rail_edit_panel().list();
        QDragEnterEvent enter(at, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&list, &enter);
        QDropEvent drop(QPointF(at), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&list, &drop);
        settle();
    }
    // The rail's spaces as the rail shows them.
    std::vector<std::string> rail() {
        std::vector<std::string> names;
        for (const auto& e :
             visible_rail_entries(window.shell().rail, window.navigation().sidebar, account))
            if (e.key)
                names.push_back(e.key->room_id.substr(1, 1));
        return names;
    }
    std::string saved() {
        return serialize_rail_layouts(load_rail_layouts(temp.path() / "config"));
    }
};

TEST(RailUi, EntriesFilterTheRoomListAndAStaleClickDoesNothing) {
    Window w;
    Sidebar& sidebar = w.window.navigation().sidebar;
    EXPECT_TRUE(w.find("navigation-rail")->isVisible());
    EXPECT_EQ(w.find("room-list")->x(), 72) << "the room list stands beside the rail";
    w.click_entry(2);
    EXPECT_EQ(sidebar.space_filter, (RoomKey{"!B:x", account}));
    EXPECT_EQ(w.window.shell().rail.focused, sidebar.space_filter);
    EXPECT_EQ(w.focused(), "navigation-rail");
    // The same entry again keeps the filter; the all-conversations entry clears it.
    w.click_entry(2);
    EXPECT_EQ(sidebar.space_filter, (RoomKey{"!B:x", account}));
    w.click_entry(0);
    EXPECT_FALSE(sidebar.space_filter);

    // A click on a picture of the list older than its last change is dropped.
    const QPoint entry = w.window.rail().entry_rect(1).center();
    bump_navigation_revision(sidebar);
    QTest::mouseClick(&w.window.rail().list(), Qt::LeftButton, {}, entry);
    EXPECT_FALSE(sidebar.space_filter);
}

TEST(RailUi, TheEditButtonOpensTheDrawerAndEveryWayOutGivesTheButtonTheKeys) {
    Window w;
    w.click(w.find("rail-edit"), w.find("rail-edit")->rect().center());
    ASSERT_TRUE(w.find("rail-edit-scrim")->isVisible());
    EXPECT_EQ(w.focused(), "rail-edit-panel");
    w.click(w.find("rail-edit"), w.find("rail-edit")->rect().center());
    EXPECT_FALSE(w.window.shell().rail.edit_open);
    EXPECT_EQ(w.focused(), "rail-edit");

    // By keys: enter opens, tab stays inside (between the list and its "Crea"), escape closes.
    w.press(Qt::Key_Return);
    EXPECT_EQ(w.focused(), "rail-edit-panel");
    w.press(Qt::Key_Tab);
    EXPECT_EQ(w.focused(), "rail-edit-groups");
    w.press(Qt::Key_Tab);
    EXPECT_EQ(w.focused(), "rail-edit-panel");
    w.press(Qt::Key_Escape);
    EXPECT_FALSE(w.find("rail-edit-scrim")->isVisible());
    EXPECT_EQ(w.focused(), "rail-edit");
    // Escape from the filters closes an open panel, and does nothing to a closed one.
    w.press(Qt::Key_Space);
    w.window.room_list().focus_filters();
    w.press(Qt::Key_Escape);
    EXPECT_FALSE(w.window.shell().rail.edit_open);
    EXPECT_EQ(w.focused(), "rail-edit");

    w.press(Qt::Key_Return);
    w.click(w.find("rail-edit-close"), w.find("rail-edit-close")->rect().center());
    EXPECT_FALSE(w.window.shell().rail.edit_open);
    w.press(Qt::Key_Return);
    // A press on the scrim, outside the panel, closes it too.
    w.click(w.find("rail-edit-scrim"), QPoint(w.window.width() - 10, 300));
    EXPECT_FALSE(w.window.shell().rail.edit_open);
    EXPECT_EQ(w.focused(), "rail-edit");
}

TEST(RailUi, RowsDroppedOnSlotsReorderTheRailAndAreSaved) {
    Window w;
    w.window.rail().focus_edit();
    w.press(Qt::Key_Return);
    RailEditPanel& panel = w.window.rail_edit_panel();
    // A on the end slot, then (rows B, C, A) C on the upper half of B: the slot above it.
    w.drop(0, panel.end_slot_rect().center());
    EXPECT_EQ(w.rail(), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(w.window.shell().rail.edit_cursor, 2u);
    w.drop(1, panel.row_rect(0).topLeft() + QPoint(20, 5));
    EXPECT_EQ(w.rail(), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(w.saved(), R"({"2":{"order":["!C:x","!B:x","!A:x"],"hidden":[]}})");
    // A drop of something that is no row changes nothing.
    QMimeData text;
    text.setText("!A:x");
    QDropEvent foreign(QPointF(20, 5), Qt::MoveAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&panel.list(), &foreign);
    EXPECT_EQ(w.rail(), (std::vector<std::string>{"C", "B", "A"}));
}

TEST(RailUi, RowsReorderedAndHiddenFromTheKeyboardAndByTheirButtons) {
    Window w;
    w.window.rail().focus_edit();
    w.press(Qt::Key_Return);
    ASSERT_EQ(w.focused(), "rail-edit-panel");
    w.press(Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(w.rail(), (std::vector<std::string>{"B", "A", "C"}));
    w.press(Qt::Key_Down);
    w.press(Qt::Key_Up, Qt::AltModifier);
    EXPECT_EQ(w.rail(), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(w.window.shell().rail.edit_cursor, 1u);

    // Enter hides the row under the cursor; its button shows it again.
    ASSERT_TRUE(set_space_filter(w.window.navigation().sidebar, RoomKey{"!C:x", account}));
    w.press(Qt::Key_Return);
    EXPECT_EQ(w.rail(), (std::vector<std::string>{"B", "A"}));
    EXPECT_FALSE(w.window.navigation().sidebar.space_filter) << "the hidden space filtered";
    EXPECT_EQ(w.saved(), R"({"2":{"order":["!B:x","!C:x","!A:x"],"hidden":["!C:x"]}})");
    RailEditPanel& panel = w.window.rail_edit_panel();
    w.click(&panel.list(), panel.hide_button_rect(1).center());
    EXPECT_EQ(w.rail(), (std::vector<std::string>{"B", "C", "A"}));
    // A click on a row moves the cursor there.
    w.click(&panel.list(), panel.row_rect(2).center());
    EXPECT_EQ(w.window.shell().rail.edit_cursor, 2u);
}

TEST(RailUi, ADragNearTheListsEdgesScrollsItUntilThePointerLeavesTheEdge) {
    Window w;
    for (int i = 0; i < 20; ++i) {
        RoomSummary space = testrooms::joined_room(account, "!more" + std::to_string(i) + ":x",
                                                   "Altro " + std::to_string(i));
        space.is_space = true;
        apply_room_updated(w.window.navigation().sidebar, space);
    }
    w.window.rail().focus_edit();
    w.press(Qt::Key_Return);
    RailEditPanel& panel = w.window.rail_edit_panel();
    QWidget& list = panel.list();
    std::unique_ptr<QMimeData> data(rail_drag_payload(0, Theme::light, "Spazio A"));
    const auto move_to = [&](int y) {
        QDragMoveEvent move(QPoint(40, y), Qt::MoveAction, data.get(), Qt::LeftButton,
                            Qt::NoModifier);
        QApplication::sendEvent(&list, &move);
    };
    QDragEnterEvent enter(QPoint(40, 100), Qt::MoveAction, data.get(), Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(&list, &enter);
    move_to(list.height() - 10);
    EXPECT_EQ(panel.autoscroll_speed(), -8.0f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.scroll_offset() >= 40; }, 2000));
    move_to(list.height() / 2);
    EXPECT_EQ(panel.autoscroll_speed(), 0.0f);
    QTest::qWait(50);
    const int stopped = panel.scroll_offset();
    QTest::qWait(50);
    EXPECT_EQ(panel.scroll_offset(), stopped);
    // Towards the top edge it scrolls back, and never above the first row.
    move_to(10);
    EXPECT_EQ(panel.autoscroll_speed(), 8.0f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.scroll_offset() == 0; }, 2000));
    QDragLeaveEvent leave;
    QApplication::sendEvent(&list, &leave);
}

TEST(RailUi, ASpaceAvatarTheStoreHoldsIsDrawnInPlaceOfItsInitials) {
    Window w;
    RoomSummary space = testrooms::joined_room(account, "!A:x", "Spazio A");
    space.is_space = true;
    space.space_children = {"!roomA:x"};
    space.avatar_url = "mxc://example.org/a";
    apply_room_updated(w.window.navigation().sidebar, space);
    auto red = std::make_shared<QImage>(34, 34, QImage::Format_RGB32);
    red->fill(QColor(255, 0, 0));
    w.window.shell().avatars.ready["mxc://example.org/a"] = red;
    w.settle();
    const QImage rail = w.window.rail().list().grab().toImage();
    const auto has_red = [&](const QRect& box) {
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (rail.pixelColor(x, y) == QColor(255, 0, 0))
                    return true;
        return false;
    };
    EXPECT_TRUE(has_red(w.window.rail().entry_rect(1)));
    EXPECT_FALSE(has_red(w.window.rail().entry_rect(2))) << "B has no picture: its disc stays";
}

TEST(RailUi, TheSavedLayoutOrdersTheRailOfTheNextWindow) {
    pomeli::testing::TempDir temp;
    const auto config = temp.path() / "config";
    RailLayouts layouts;
    layouts[account] = RailLayout{{"!C:x", "!A:x"}, {"!A:x"}};
    ASSERT_TRUE(save_rail_layouts(layouts, config));
    MainWindow window(three_spaces(config));
    const auto entries =
        visible_rail_entries(window.shell().rail, window.navigation().sidebar, account);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].key->room_id, "!C:x");
    EXPECT_EQ(entries[2].key->room_id, "!B:x");
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
