// The notifications panel over the real window on the offscreen platform: its three lines for
// each kind of selection, the clicks and keys that change the settings, the keys it takes
// without effect, the ways in (its key and the menu's entry) and out, the service note, and how
// it stands in for everything else the window shows.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/panels/notifications_panel_view.hpp"
#include "dezazo-rurodir/src/signin/device_dialogs_view.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/shown_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace pomeli {
namespace {

constexpr AccountId account = 5;
const RoomKey alfa{"!a:x", account};
const RoomKey quiet{"!q:x", account};
// An invitation sits in the sidebar and can be selected like a room, yet the panel must treat it
// as no selection.
const RoomKey invite{"!inv:x", account};

// Signed in with a joined room, a muted one and an invitation; Alfa open in the chat column.
Shell signed_in() {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    // Switch 2 is expected to start off as well, which rests on notify_flag being 0 in a new
    // shell.
    Shell shell = new_shell(launch, {});
    // The switches start off here, whatever a new account's defaults are.
    shell.active.notify_on = 0;
    apply_room_updated(shell.nav.sidebar, testrooms::joined_room(account, alfa.room_id, "Alfa"));
    RoomSummary muted = testrooms::joined_room(account, quiet.room_id, "Quiete");
    muted.muted = true;
    apply_room_updated(shell.nav.sidebar, muted);
    RoomSummary invited = testrooms::joined_room(account, invite.room_id, "Invito");
    invited.is_invite = true;
    apply_room_updated(shell.nav.sidebar, invited);
    // Selecting comes before opening, since open_selected_room works on the current selection.
    // Tests that select another room later therefore still have Alfa open.
    EXPECT_TRUE(select_room(shell.nav.sidebar, alfa));
    open_selected_room(shell.nav);
    // With no display name the window title is the bare user ID, which the last test here relies
    // on.
    shell.active.identity = SessionIdentity{"@anna:x", std::nullopt};
    return shell;
}

struct Window : testwidgets::ShownWindow {
    using ShownWindow::ShownWindow;
    QWidget* row(int value) { return find(QStringLiteral("notification-setting:%1").arg(value)); }
    // A missing row gives an empty string, so a comparison fails with a readable message instead
    // of crashing.
    QString line(int value) { return row(value) ? row(value)->accessibleName() : QString(); }
    // The pointing hand is the visible sign of a row that can change. The row must exist, as it is
    // dereferenced without a check.
    bool row_enabled(int value) { return row(value)->cursor().shape() == Qt::PointingHandCursor; }
    // Opens through the window's own call, not a key, so it works wherever the focus is; settling
    // lets the panel be drawn before anything is checked.
    void open() {
        window.set_notifications_panel_open(true);
        settle();
    }
    bool panel_shown() { return window.notifications_panel().isVisible(); }
};

constexpr auto control_shift = Qt::ControlModifier | Qt::ShiftModifier;

TEST(NotificationsPanel, TheRoomLineFollowsTheSelectedRoom) {
    struct Case {
        std::string_view name;
        // Empty means that nothing at all is selected in the sidebar.
        std::optional<RoomKey> selected;
        QString room_line;
        bool enabled;
    };
    const Case cases[] = {
        {"no selection", std::nullopt, "Stanza: nessuna selezione · M", false},
        {"an invitation counts as none", invite, "Stanza: nessuna selezione · M", false},
        {"a muted room", quiet, "Stanza: silenziata · M", true},
        {"a room that notifies", alfa, "Stanza: attiva · M", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell = signed_in();
        // signed_in leaves Alfa selected, so the case without a selection has to clear the index
        // itself.
        if (c.selected)
            ASSERT_TRUE(select_room(shell.nav.sidebar, *c.selected));
        else
            shell.nav.sidebar.selected_index.reset();
        Window w(std::move(shell));
        w.open();
        ASSERT_TRUE(w.panel_shown());
        EXPECT_EQ(w.line(0), "Notifiche: disattivate · N");
        EXPECT_EQ(w.line(1), c.room_line);
        EXPECT_EQ(w.line(2), "Conteggio: disattivato · P");
        EXPECT_TRUE(w.row_enabled(0));
        // Only the room row depends on the selection; the two switches beside it stay enabled in
        // all four cases.
        EXPECT_EQ(w.row_enabled(1), c.enabled);
        EXPECT_TRUE(w.row_enabled(2));
    }
}

TEST(NotificationsPanel, RowsAndLettersToggleTheSettings) {
    struct Case {
        std::string_view name;
        // Both ways of acting take the row's value, so one sequence of checks serves the mouse and
        // the keyboard.
        std::function<void(Window&, int value)> act;
    };
    const Case cases[] = {
        {"a click on the row", [](Window& w, int value) { w.click(w.row(value)); }},
        {"its letter",
         [](Window& w, int value) {
             // Values 0, 1 and 2 go with N, M and P, the letters printed at the end of each line.
             w.press(value == 0 ? Qt::Key_N : value == 1 ? Qt::Key_M : Qt::Key_P);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window w(signed_in());
        w.open();
        c.act(w, 0);
        EXPECT_EQ(w.shell().active.notify_on, 1);
        EXPECT_EQ(w.line(0), "Notifiche: attive · N");
        c.act(w, 2);
        EXPECT_EQ(w.shell().active.notify_flag, 1);
        EXPECT_EQ(w.line(2), "Conteggio: attivo · P");
        // Alfa is selected and heard, so the command must ask for mute 1. The two switches change
        // the shell directly, while this row queues a command.
        c.act(w, 1);
        const auto* mode =
            w.window.pending_command()
                ? std::get_if<engine::command::SetNotificationMode>(&*w.window.pending_command())
                : nullptr;
        ASSERT_NE(mode, nullptr) << "the selected room is muted";
        EXPECT_EQ(mode->room, alfa);
        EXPECT_EQ(mode->mute, 1);
        // Toggled again after the room command was queued, so a waiting command must not block the
        // switches.
        c.act(w, 0);
        EXPECT_EQ(w.shell().active.notify_on, 0) << "a second time switches it off";
        EXPECT_TRUE(w.panel_shown());
    }
}

TEST(NotificationsPanel, ADisabledRoomRowDoesNothing) {
    Shell shell = signed_in();
    // Without a selection the room row is disabled, and both the click and its letter are tried
    // against it.
    shell.nav.sidebar.selected_index.reset();
    Window w(std::move(shell));
    w.open();
    w.click(w.row(1));
    w.press(Qt::Key_M);
    EXPECT_FALSE(w.window.pending_command().has_value());
}

// The keyboard goes back to where it was when the panel opened, the window's root when that
// was the root.
TEST(NotificationsPanel, EscapeAndTheCloseButtonGiveTheWindowBack) {
    // The third way is the same shortcut that opens the panel, so it has to work as a toggle.
    const std::function<void(Window&)> closers[] = {
        [](Window& w) { w.press(Qt::Key_Escape); },
        [](Window& w) { w.click(w.find("notifications-close")); },
        [](Window& w) { w.press(Qt::Key_N, control_shift); },
    };
    // Two starting points and three ways to close give six runs, each in a fresh window so that no
    // focus is left over from the run before.
    for (const char* opener_id : {"rooms", "main-window"}) {
        const QString opener(opener_id);
        for (const auto& close : closers) {
            SCOPED_TRACE(opener.toStdString());
            Window w(signed_in());
            if (opener == "main-window")
                w.window.setFocus(Qt::OtherFocusReason);
            else
                w.focus(opener);
            // The focus is placed before this call because the panel has to give back whatever
            // held it at the moment of opening.
            w.open();
            // The panel itself takes the keyboard, not one of its rows; that is how the letters
            // and Escape reach it.
            EXPECT_EQ(QApplication::focusWidget(), &w.window.notifications_panel());
            close(w);
            EXPECT_FALSE(w.nav().notifications_open);
            EXPECT_FALSE(w.panel_shown());
            EXPECT_TRUE(w.window.room_list().isVisible());
            EXPECT_TRUE(w.window.chat_column().isVisible());
            // Compared as standard strings so that a failure prints readable names.
            EXPECT_EQ(w.focused().toStdString(), opener.toStdString());
        }
    }
}

TEST(NotificationsPanel, EveryOtherKeyIsTakenWithoutEffect) {
    Window w(signed_in());
    w.open();
    // Remembered before the keys, since Down must not move the selection in the room list under
    // the panel.
    const auto selected = w.nav().sidebar.selected_index;
    w.press(Qt::Key_S, control_shift);
    w.press(Qt::Key_V, control_shift);
    w.press(Qt::Key_I, control_shift);
    w.press(Qt::Key_M, control_shift);
    w.press(Qt::Key_Tab);
    w.press(Qt::Key_Down);
    w.press(Qt::Key_X);
    // N with Control alone must count neither as the letter that flips the first switch nor as the
    // shortcut that closes the panel.
    w.press(Qt::Key_N, Qt::ControlModifier);
    EXPECT_TRUE(w.nav().notifications_open);
    EXPECT_FALSE(w.nav().spaces_open);
    EXPECT_FALSE(w.nav().devices_open);
    EXPECT_FALSE(w.nav().details_open);
    EXPECT_FALSE(w.window.menu_open()) << "no menu is drawn under the panel";
    EXPECT_EQ(w.nav().sidebar.selected_index, selected);
    EXPECT_EQ(w.shell().active.notify_on, 0) << "ctrl+n is not n";
    EXPECT_EQ(QApplication::focusWidget(), &w.window.notifications_panel());
}

TEST(NotificationsPanel, ItsKeyOpensItOverTheDevicePageButNotOverTheDetails) {
    {
        Window w(signed_in());
        w.window.set_device_page_open(true);
        w.press(Qt::Key_N, control_shift);
        EXPECT_TRUE(w.nav().notifications_open);
        EXPECT_FALSE(w.nav().devices_open) << "the device page closes";
        EXPECT_TRUE(w.panel_shown());
        EXPECT_FALSE(w.window.device_page().isVisible());
    }
    {
        Window w(signed_in());
        // Starts from the window's root so that the first shortcut is not taken by a child that
        // holds the focus.
        w.window.setFocus();
        w.press(Qt::Key_I, control_shift);
        // An ASSERT, because if the details never opened, the refusal checked next would prove
        // nothing.
        ASSERT_TRUE(w.nav().details_open);
        w.press(Qt::Key_N, control_shift);
        EXPECT_FALSE(w.nav().notifications_open) << "the details panel keeps the key";
        EXPECT_TRUE(w.nav().details_open);
    }
    {
        // A default launch has no account, so this window has no session.
        ShellLaunch offline;
        Window w(new_shell(offline, {}));
        w.press(Qt::Key_N, control_shift);
        EXPECT_FALSE(w.nav().notifications_open) << "only with a session";
    }
}

TEST(NotificationsPanel, TheMenusEntryClosesTheMenuAndOpensThePanel) {
    Window w(signed_in());
    w.press(Qt::Key_M, control_shift);
    ASSERT_TRUE(w.window.menu_open());
    // No account rows: "Impostazioni", "Dispositivi", then "Notifiche".
    w.press(Qt::Key_Down);
    // The first entry is current when the menu opens, so two steps down reach the third.
    w.press(Qt::Key_Down);
    w.press(Qt::Key_Return);
    EXPECT_FALSE(w.window.menu_open());
    EXPECT_TRUE(w.panel_shown());
    EXPECT_EQ(QApplication::focusWidget(), &w.window.notifications_panel());
    EXPECT_EQ(w.nav().open_room, alfa) << "the opened room stays";
}

TEST(NotificationsPanel, TheServiceNoteShowsOnlyWhileTheServiceIsMissing) {
    Window w(signed_in());
    w.open();
    // The pointer is kept over the redraw below, so the note must be hidden and shown in place,
    // not deleted and built again.
    QWidget* note = w.find("notifications-service-note");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible()) << "the window was built without a notification worker";
    EXPECT_EQ(note->accessibleName(),
              "Servizio OS non disponibile o richiesta scaduta. Gli avvisi sono best effort.");
    // Written straight into the shell, which draws nothing by itself; settling brings the change
    // to the screen.
    w.shell().notification_service_down = false;
    w.settle();
    EXPECT_FALSE(note->isVisible());
}

TEST(NotificationsPanel, ThePanelStandsInForTheRailTheColumnsAndEveryOverlay) {
    Window w(signed_in());
    // Three overlays are raised through the shell's state before the panel opens. Opening closes
    // the menu, but it must leave the rail editor and the room menu set so that they can come
    // back.
    w.shell().rail.edit_open = true;
    w.shell().room_menu = RoomMenuRequest{alfa, QPoint(400, 200)};
    (void)set_menu_open(w.shell(), true);
    w.settle();
    // These three checks give the later ones their meaning: an overlay that never showed would
    // also count as hidden.
    ASSERT_TRUE(w.find("room-menu")->isVisible());
    ASSERT_TRUE(w.find("menu-scrim")->isVisible());
    ASSERT_TRUE(w.find("rail-edit-scrim")->isVisible());

    w.open();
    EXPECT_FALSE(w.window.menu_open()) << "nothing under the panel may take its keys";
    // The panel covers the whole window rectangle, with no margin for the rail or the columns.
    EXPECT_EQ(w.window.notifications_panel().geometry(), w.window.rect());
    for (const char* id : {"rail", "room-list", "chat-column", "room-menu", "menu-scrim",
                           "rail-edit-scrim", "room-details", "device-page"}) {
        SCOPED_TRACE(id);
        QWidget* hidden = w.find(id);
        // Separates a widget that does not exist from one that is hidden. The details and the
        // device page were not opened here; they must exist and stay hidden.
        ASSERT_NE(hidden, nullptr);
        EXPECT_FALSE(hidden->isVisible());
    }
    // A resize across the layout switch brings none of it back.
    for (const int width : {700, 1120}) {
        w.window.resize(width, 760);
        // The resize has to be delivered and laid out before the geometry is compared.
        QApplication::processEvents();
        EXPECT_EQ(w.window.notifications_panel().geometry(), w.window.rect());
        EXPECT_FALSE(w.find("rail")->isVisible());
        EXPECT_FALSE(w.find("room-list")->isVisible());
    }
    EXPECT_EQ(w.window.windowTitle(), "@anna:x") << "the title still follows the profile";
    // Only the display name is new, so the title goes from the bare ID to the name with the ID in
    // brackets.
    w.shell().active.identity = SessionIdentity{"@anna:x", "Anna"};
    w.settle();
    EXPECT_EQ(w.window.windowTitle(), "Anna (@anna:x)");

    // Closed, the window is back as it was, overlays and all.
    w.press(Qt::Key_Escape);
    // The menu's scrim is not in this list because opening the panel closed the menu for good; the
    // details and the device page were never open.
    for (const char* id : {"rail", "room-list", "chat-column", "room-menu", "rail-edit-scrim"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(w.find(id)->isVisible());
    }
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
