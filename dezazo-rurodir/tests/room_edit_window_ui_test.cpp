// The room edit dialog in the window over a real session against the fixture homeserver: the
// user edits a room's topic, name and image through the dialog's fields, buttons, keys and the
// platform's file chooser, and the server ends up with exactly those state events: a topic edit
// sends no name. Refusals keep the dialog with its line; the layer and Escape close it.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/room_details_actions.hpp"
#include "dezazo-rurodir/src/panels/room_edit_view.hpp"
#include "dezazo-rurodir/src/room_list/room_list_column.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/history_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pomeli {
namespace {

constexpr AccountId account = 7;
constexpr int wait_ms = 30'000;

class RoomEditWindow : public testwidgets::SignedInWindow {
  protected:
    RoomEditWindow() : SignedInWindow(account) {
        sign_in();
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            // A room of one member counts as empty and is not listed.
            room = anna.named_room("Gita", {anna.other_user("bruno", "Bruno")}, 1);
            testing::HistoryBuilder(state, room).set_topic(h.user_id, "Montagna");
        });
    }

    // The content of the room's current state event of `type` on the server, and how many such
    // events the room has had.
    nlohmann::json state_of(const std::string& type) {
        nlohmann::json content;
        h.server.with_state([&](testing::HomeserverState& state) {
            if (const auto* event = state.data.rooms.at(room).state_event(type, ""))
                content = (*event)["content"];
        });
        return content;
    }
    std::size_t events_of(const std::string& type) {
        std::size_t count = 0;
        h.server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room).events)
                count += stored.event.value("type", "") == type ? 1 : 0;
        });
        return count;
    }

    // Waits for the room list to show the room with `topic`, selects it and opens the dialog from
    // the room's details.
    void open_dialog(MainWindow& window, std::string_view topic) {
        Shell& shell = window.shell();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto& rooms = shell.nav.sidebar.rooms;
                return std::ranges::any_of(rooms,
                                           [&](const RoomEntry& e) {
                                               return e.summary.room_id == room &&
                                                      e.summary.topic == topic;
                                           }) &&
                       select_room(shell.nav.sidebar, RoomKey{room, account});
            },
            wait_ms))
            << [&] {
                   std::string seen;
                   for (const auto& e : shell.nav.sidebar.rooms)
                       seen += e.summary.room_id + " " + e.summary.name + " [" +
                               e.summary.topic.value_or("-") + "] ";
                   return seen + std::to_string(shell.nav.sidebar.visible.size());
               }();
        open_selected_room(shell.nav);
        // The room shows in the chat column first: opening another room closes the details.
        window.render();
        // "Modifica" in the room's details, as the user opens it.
        set_details_open(shell, true);
        QWidget* opener = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                window.render();
                opener = window.findChild<QWidget*>("room-edit-open");
                return opener && opener->isVisible();
            },
            wait_ms));
        QTest::mouseClick(opener, Qt::LeftButton, {}, opener->rect().center());
        opened_from = QApplication::focusWidget();
        ASSERT_TRUE(shell.room_edit.dialog);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.room_edit_view().isVisible(); }, wait_ms));
    }

    static QWidget* element(MainWindow& window, const char* id) {
        return window.room_edit_view().findChild<QWidget*>(id);
    }
    // "Salva" once the command slot is free (a save that finds it taken does nothing), and the
    // dialog busy with it.
    static void save(MainWindow& window) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.pending_command(); }, wait_ms));
        click(window, "room-edit-submit");
        ASSERT_TRUE(window.shell().room_edit.dialog && window.shell().room_edit.dialog->busy);
        EXPECT_FALSE(window.room_edit_view().name_field()->field_enabled())
            << "a busy dialog's fields are read-only";
    }
    static void click(MainWindow& window, const char* id) {
        QWidget* button = element(window, id);
        ASSERT_TRUE(button && button->isVisible()) << id;
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }
    // Empties a field from the keyboard, as the user would.
    static void clear(LoginField* field) {
        QTest::keyClick(field, Qt::Key_End);
        while (!field->field_display_text().empty())
            QTest::keyClick(field, Qt::Key_Backspace);
    }
    // The chooser was a window of its own; the desktop gives the keyboard back to the main window
    // once it closes, which the offscreen platform leaves to the test.
    static void take_keyboard_back(MainWindow& window) {
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // A closed dialog gives the keyboard back to where it was when the dialog opened, else to
    // the window's root, whose keys the details panel's are.
    bool keyboard_given_back(MainWindow& window) const {
        QWidget* expected = opened_from && opened_from->isVisible() ? opened_from.data() : &window;
        return QApplication::focusWidget() == expected;
    }
    std::string focus_names() const {
        const QWidget* now = QApplication::focusWidget();
        return (now ? now->objectName().toStdString() : "-") + " / " +
               (opened_from ? opened_from->objectName().toStdString() : "-");
    }
    static bool closed(MainWindow& window) {
        return !window.shell().room_edit.dialog && !window.room_edit_view().isVisible();
    }
    static std::string failure_line(MainWindow& window) {
        window.render();
        QWidget* line = element(window, "room-edit-failure");
        return line && line->isVisible() ? line->accessibleName().toStdString() : std::string();
    }

    std::string room;
    QPointer<QWidget> opened_from;
};

TEST_F(RoomEditWindow, TopicNameAndImageEachReachTheServerAndNothingElse) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // The dialog opens filled with the room's name and topic, the keyboard on the name.
    open_dialog(window, "Montagna");
    RoomEditView& view = window.room_edit_view();
    ASSERT_TRUE(view.name_field() && view.topic_field());
    EXPECT_EQ(view.name_text(), "Gita");
    EXPECT_EQ(view.topic_text(), "Montagna");
    EXPECT_TRUE(view.name_field()->hasFocus());
    EXPECT_EQ(element(window, "room-edit-avatar")->accessibleName(), "Immagine");

    // Only the topic: Tab to its field, type, Enter saves. No name goes to the server.
    const std::size_t names_before = events_of("m.room.name");
    QTest::keyClick(view.name_field(), Qt::Key_Tab);
    ASSERT_TRUE(view.topic_field()->hasFocus());
    QTest::keyClicks(view.topic_field(), " al lago");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.pending_command(); }, wait_ms));
    QTest::keyClick(view.topic_field(), Qt::Key_Return);
    ASSERT_TRUE(window.shell().room_edit.dialog && window.shell().room_edit.dialog->busy);
    EXPECT_FALSE(view.topic_field()->field_enabled()) << "a busy dialog's fields are read-only";
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed(window); }, wait_ms));
    EXPECT_EQ(state_of("m.room.topic")["topic"], "Montagna al lago");
    EXPECT_EQ(events_of("m.room.name"), names_before) << "a topic edit renamed the room";
    EXPECT_TRUE(keyboard_given_back(window)) << focus_names();

    // The name, saved with the button.
    open_dialog(window, "Montagna al lago");
    clear(view.name_field());
    QTest::keyClicks(view.name_field(), "Lago");
    save(window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed(window); }, wait_ms));
    EXPECT_EQ(state_of("m.room.name")["name"], "Lago");
    EXPECT_EQ(state_of("m.room.topic")["topic"], "Montagna al lago");

    // The image, chosen through the platform's file chooser.
    const auto picture = h.temp / "foto.png";
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string()), "PNG"));
    open_dialog(window, "Montagna al lago");
    click(window, "room-edit-avatar");
    QFileDialog* chooser = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (chooser = window.findChild<QFileDialog*>("room-edit-avatar-chooser")); },
        wait_ms));
    EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFile);
    chooser->selectFile(QString::fromStdString(picture.string()));
    static_cast<QDialog*>(chooser)->accept();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return element(window, "room-edit-avatar")->accessibleName() == "foto.png"; },
        wait_ms));
    take_keyboard_back(window);
    const std::size_t names_now = events_of("m.room.name");
    save(window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed(window); }, wait_ms));
    EXPECT_TRUE(state_of("m.room.avatar")["url"].get<std::string>().starts_with("mxc://"));
    EXPECT_EQ(events_of("m.room.name"), names_now);
}

TEST_F(RoomEditWindow, ARefusedSaveKeepsTheDialogAndItsLine) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    open_dialog(window, "Montagna");
    RoomEditView& view = window.room_edit_view();

    // Saving without a change sends nothing and shows nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.pending_command(); }, wait_ms));
    click(window, "room-edit-submit");
    EXPECT_FALSE(window.shell().room_edit.dialog->busy);
    EXPECT_EQ(failure_line(window), "");

    // An emptied name: the engine refuses it, the line says why, the fields are editable again.
    clear(view.name_field());
    save(window);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& dialog = window.shell().room_edit.dialog;
            return dialog && !dialog->busy && dialog->status;
        },
        wait_ms));
    EXPECT_EQ(failure_line(window), "Nome mancante");
    EXPECT_TRUE(view.name_field()->field_enabled());
    EXPECT_EQ(state_of("m.room.name")["name"], "Gita");

    // A file that is not an image, with the name back as it was.
    const auto document = h.temp / "carta.pdf";
    testing::write_file(document, "%PDF-1.4");
    QTest::keyClicks(view.name_field(), "Gita");
    click(window, "room-edit-avatar");
    QFileDialog* chooser = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (chooser = window.findChild<QFileDialog*>("room-edit-avatar-chooser")); },
        wait_ms));
    chooser->selectFile(QString::fromStdString(document.string()));
    static_cast<QDialog*>(chooser)->accept();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.shell().room_edit.dialog->avatar.has_value(); },
                                wait_ms));
    take_keyboard_back(window);
    save(window);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& dialog = window.shell().room_edit.dialog;
            return dialog && !dialog->busy && dialog->status;
        },
        wait_ms));
    EXPECT_EQ(failure_line(window), "Immagine non valida");

    // A click inside the dialog stays there; one on the layer closes it.
    QTest::mouseClick(&view.dialog_box(), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_TRUE(window.shell().room_edit.dialog);
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_TRUE(closed(window));
    EXPECT_TRUE(keyboard_given_back(window)) << focus_names();

    // Escape anywhere in the dialog closes it too; Space in a field types a space.
    open_dialog(window, "Montagna");
    QTest::keyClick(view.name_field(), Qt::Key_Space);
    EXPECT_EQ(view.name_text(), "Gita ");
    EXPECT_TRUE(window.shell().room_edit.dialog);
    QTest::keyClick(view.topic_field(), Qt::Key_Escape);
    EXPECT_TRUE(closed(window));
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
