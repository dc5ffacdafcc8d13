// The room edit dialog's keyboard and chooser in the real window of the offline demonstration:
// Tab and Shift+Tab walk the dialog's five stops, Enter and Space act on the button that holds
// the keyboard, keys never leak to the room list under the modal layer, a chooser that answers
// after its dialog closed changes nothing, and a save without a worker fails at once.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/shell_room_edit.hpp"
#include "dezazo-rurodir/src/panels/room_edit_view.hpp"
#include "dezazo-rurodir/src/room_list/room_list_column.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

struct DemoWindow {
    DemoWindow() : window(ShellLaunch{}) {
        window.resize(1120, 760);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        Sidebar& sidebar = window.navigation().sidebar;
        EXPECT_FALSE(sidebar.visible.empty());
        select_room(sidebar, sidebar.rooms[sidebar.visible.front()].key());
        opened_from = QApplication::focusWidget();
        window.open_room_edit();
        window.render();
        settle();
    }
    void settle() {
        QApplication::processEvents();
        window.render();
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target ? target : &window, key, modifiers);
        settle();
    }
    // Where the keyboard was when the dialog opened.
    QPointer<QWidget> opened_from;
    QString focused() const {
        const QWidget* widget = QApplication::focusWidget();
        return widget ? widget->objectName() : QString();
    }
    QFileDialog* chooser() { return window.findChild<QFileDialog*>("room-edit-avatar-chooser"); }
    bool open() { return window.shell().room_edit.dialog.has_value(); }
    MainWindow window;
};

TEST(RoomEditView, TabAndShiftTabWalkTheFiveStopsAndWrap) {
    DemoWindow w;
    ASSERT_TRUE(w.open());
    ASSERT_EQ(w.focused(), "room-edit-name");
    const char* forward[] = {"room-edit-topic", "room-edit-avatar", "room-edit-cancel",
                             "room-edit-submit", "room-edit-name"};
    for (const char* want : forward) {
        w.press(Qt::Key_Tab);
        EXPECT_EQ(w.focused(), want);
    }
    w.press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(w.focused(), "room-edit-submit") << "Shift+Tab from the name wraps to save";
    EXPECT_TRUE(w.open());
}

TEST(RoomEditView, EnterAndSpaceActOnTheFocusedButton) {
    struct Case {
        const char* name;
        const char* stop;
        Qt::Key key;
        bool stays_open;
        bool chooser;
    };
    const Case cases[] = {
        {"enter on cancel", "room-edit-cancel", Qt::Key_Return, false, false},
        {"space on cancel", "room-edit-cancel", Qt::Key_Space, false, false},
        {"enter on the image", "room-edit-avatar", Qt::Key_Return, true, true},
        {"space on the image", "room-edit-avatar", Qt::Key_Space, true, true},
        {"escape on save", "room-edit-submit", Qt::Key_Escape, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DemoWindow w;
        QWidget* stop = w.window.room_edit_view().findChild<QWidget*>(c.stop);
        ASSERT_NE(stop, nullptr);
        stop->setFocus(Qt::OtherFocusReason);
        w.press(c.key);
        EXPECT_EQ(w.open(), c.stays_open);
        EXPECT_EQ(w.chooser() != nullptr, c.chooser);
        if (!c.stays_open) {
            QWidget* expected = w.opened_from ? w.opened_from.data() : &w.window;
            EXPECT_EQ(QApplication::focusWidget(), expected)
                << "a closed dialog gives the keyboard back to where it was";
        }
        if (QFileDialog* chooser = w.chooser())
            chooser->reject();
    }
}

TEST(RoomEditView, KeysTheDialogLeavesStayOutOfTheRoomListUnderIt) {
    DemoWindow w;
    const std::string query = w.window.navigation().sidebar.query;
    QWidget* submit = w.window.room_edit_view().findChild<QWidget*>("room-edit-submit");
    submit->setFocus(Qt::OtherFocusReason);
    w.press(Qt::Key_X);
    // The room search's own key would take the keyboard out of the dialog.
    w.press(Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(w.window.navigation().sidebar.query, query);
    EXPECT_EQ(w.focused(), "room-edit-submit");
    EXPECT_TRUE(w.open());
}

TEST(RoomEditView, AChooserAnsweringAfterItsDialogClosedChangesNothing) {
    DemoWindow w;
    w.window.room_edit_view().findChild<QWidget*>("room-edit-avatar")->setFocus();
    w.press(Qt::Key_Return);
    QFileDialog* chooser = w.chooser();
    ASSERT_NE(chooser, nullptr);
    // The dialog is closed and opened again while the chooser is still up (the chooser holds
    // the keyboard, so the shell is told directly).
    cancel_room_edit(w.window.shell());
    w.window.open_room_edit();
    w.settle();
    ASSERT_TRUE(w.open());
    emit chooser->filesSelected({QStringLiteral("/tmp/foto.png")});
    w.settle();
    EXPECT_FALSE(w.window.shell().room_edit.dialog->avatar);
    chooser->reject();
}

TEST(RoomEditView, ASaveWithoutAWorkerShowsTheConnectionFailure) {
    DemoWindow w;
    RoomEditView& view = w.window.room_edit_view();
    QTest::keyClicks(view.topic_field(), "nuovo");
    view.topic_field()->setFocus();
    w.press(Qt::Key_Return);
    ASSERT_TRUE(w.open());
    EXPECT_FALSE(w.window.shell().room_edit.dialog->busy);
    QWidget* line = view.findChild<QWidget*>("room-edit-failure");
    ASSERT_TRUE(line && line->isVisible());
    EXPECT_EQ(line->accessibleName(), "Connessione non riuscita");
    EXPECT_TRUE(view.topic_field()->field_enabled());
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
