// Screenshots of the room edit dialog, written to $POMELI_SCREENSHOT_DIR for a person to look
// at: just opened on a room, filled in with a chosen image and a refused save, and busy in the
// dark theme.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/app/shell_room_edit.hpp"
#include "dezazo-rurodir/src/panels/room_edit_view.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

void shoot(MainWindow& window, const QString& name) {
    testshots::shoot(window, 1120, 760, name, [&] {
        QApplication::processEvents();
        window.render();
        QApplication::processEvents();
    });
}

// The offline demonstration's window with the dialog open on its first listed room.
void open_on_first_room(MainWindow& window) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Sidebar& sidebar = window.navigation().sidebar;
    ASSERT_FALSE(sidebar.visible.empty());
    select_room(sidebar, sidebar.rooms[sidebar.visible.front()].key());
    window.open_room_edit();
    window.render();
    ASSERT_TRUE(window.room_edit_view().isVisible());
}

TEST(RoomEditScreenshot, OpenedFilledAndBusy) {
    MainWindow window(ShellLaunch{});
    window.shell().effective_theme = Theme::light;
    open_on_first_room(window);
    shoot(window, "room-edit-opened-1120x760.png");

    RoomEditView& view = window.room_edit_view();
    LoginField* name = view.name_field();
    QTest::keyClick(name, Qt::Key_End);
    while (!name->field_display_text().empty())
        QTest::keyClick(name, Qt::Key_Backspace);
    QTest::keyClicks(view.topic_field(), "Gite in montagna, ogni domenica");
    Shell& shell = window.shell();
    ASSERT_TRUE(set_room_edit_avatar(shell, shell.room_edit.dialog->opening,
                                     {"/home/anna/Immagini/rifugio al tramonto.png"}));
    shell.room_edit.dialog->status = engine::OperationFailure::invalid_input;
    shoot(window, "room-edit-filled-1120x760.png");
    EXPECT_EQ(view.findChild<QWidget*>("room-edit-failure")->accessibleName(), "Nome mancante");
    EXPECT_EQ(view.findChild<QWidget*>("room-edit-avatar")->accessibleName(),
              "rifugio al tramonto.png");

    window.set_theme(Theme::dark);
    QTest::keyClicks(name, "Escursioni");
    shell.room_edit.dialog->status.reset();
    shell.room_edit.dialog->busy = true;
    shell.room_edit.dialog->fields_enabled = false;
    shoot(window, "room-edit-busy-dark-1120x760.png");
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
