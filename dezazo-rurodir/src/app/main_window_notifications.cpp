// The window's side of desktop notifications: the notifications panel that takes the whole
// window while it is open, its keys and its openers, and the 200 ms step that brings the window
// forward on a clicked notification and opens its room in its own account.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/pump_alarm.hpp"

#include "dezazo-rurodir/src/app/shell_commands.hpp"
#include "dezazo-rurodir/src/app/shell_notifications.hpp"
#include "dezazo-rurodir/src/menu/menu_drawer.hpp"
#include "dezazo-rurodir/src/menu/sliding_drawer.hpp"
#include "dezazo-rurodir/src/panels/new_room_view.hpp"
#include "dezazo-rurodir/src/panels/notifications_panel_view.hpp"
#include "dezazo-rurodir/src/panels/room_details_view.hpp"
#include "dezazo-rurodir/src/panels/room_edit_view.hpp"
#include "dezazo-rurodir/src/room_list/groups_dialog.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/room_list/room_menu.hpp"
#include "dezazo-rurodir/src/signin/device_dialogs_view.hpp"
#include "dezazo-rurodir/src/timeline/thread_panel_view.hpp"

#include <initializer_list>

namespace pomeli {

void MainWindow::build_notifications_panel() {
    notifications_view_ = new NotificationsPanelView(this);
    notifications_view_->hide();
    // Each listener only changes the shell and asks for a redraw: the row it came from is drawn
    // again, and must not be while its own click still runs.
    notifications_view_->set_listeners(NotificationsPanelListeners{
        .close =
            [this] {
                // The drawing that takes the panel away gives the keyboard back.
                if (set_notifications_open(shell_.nav, false))
                    notifications_closed_ = true;
                request_redraw();
            },
        .option =
            [this](std::uint8_t value, bool enabled) {
                if (click_notification_option(shell_, value, enabled))
                    request_redraw();
            },
    });
}

void MainWindow::set_notifications_panel_open(bool open) {
    if (open) {
        note_page_opener();
        close_menu_under_panel();
    }
    if (!set_notifications_open(shell_.nav, open))
        return;
    render();
    // The panel's root holds the keyboard while it is shown; once it went, where the keyboard
    // was before it opened, else the window's root.
    if (open)
        notifications_view_->setFocus(Qt::OtherFocusReason);
    else
        give_back_page_focus([this] { setFocus(Qt::OtherFocusReason); });
}

void MainWindow::close_menu_under_panel() {
    // The menu is not drawn under the panel, so it must not stay open to take the keys.
    (void)pomeli::set_menu_open(shell_, false);
}

bool MainWindow::notifications_panel_shown() const {
    return shell_.nav.notifications_open && !signin_;
}

bool MainWindow::render_notifications_panel(const Palette& palette) {
    if (!notifications_panel_shown()) {
        notifications_view_->hide();
        return false;
    }
    // Nothing of the main layout shows under the panel, not even the overlays; their own
    // renders bring them back once it closes.
    for (QWidget* hidden : std::initializer_list<QWidget*>{
             rail_, room_list_, chat_, thread_, details_, rail_drawer_, drawer_, removal_layer_,
             room_menu_view_, devices_view_, groups_layer_, new_room_view_, room_edit_view_})
        if (hidden)
            hidden->hide();
    notifications_view_->setGeometry(rect());
    notifications_view_->render(NotificationsPanelInputs{
        .lines = notification_panel_lines(shell_),
        .service_down = shell_.notification_service_down,
        .palette = palette,
    });
    notifications_view_->show();
    notifications_view_->raise();
    return true;
}

bool MainWindow::notifications_key(const KeyPress& key) {
    NavigationState& nav = shell_.nav;
    const bool control_shift = key.control && key.shift && !key.alt && !key.platform;
    // The details panel keeps every key but its own while it is open.
    if (control_shift && key.name == "n" && nav.has_account && !nav.details_open) {
        const bool open = !nav.notifications_open;
        if (open) {
            note_page_opener();
            close_menu_under_panel();
        }
        nav.devices_open = false;
        sync_open_room(nav);
        (void)set_notifications_open(nav, open);
        render();
        if (open)
            notifications_view_->setFocus(Qt::OtherFocusReason);
        else
            give_back_page_focus([this] { setFocus(Qt::OtherFocusReason); });
        return true;
    }
    if (!nav.notifications_open)
        return false;
    // The panel is the whole window: what it does not know is taken without effect, so that
    // nothing acts on views it hides.
    const bool letter = key.name.size() == 1 && key.name[0] >= 'a' && key.name[0] <= 'z';
    if (control_shift && letter)
        return true;
    if (!key.control) {
        std::optional<std::uint8_t> which;
        if (key.name == "n")
            which = 0;
        else if (key.name == "m")
            which = 1;
        else if (key.name == "p")
            which = 2;
        if (which) {
            (void)toggle_notification_setting(shell_, *which);
            request_redraw();
            return true;
        }
    }
    if (key.name == "escape")
        set_notifications_panel_open(false);
    return true;
}

void MainWindow::start_notification_task() {
    // Without a worker no click can be left for the window.
    if (!shell_.notifier)
        return;
    // The notifier rings when a click leaves a room or its failure mark changes, which the
    // pump shows; a clock stands in only where nothing can ring.
    notification_alarm_ = new PumpAlarm(
        [this] {
            notification_open_step();
            wake_pump();
        },
        this, PumpAlarm::Input::ignored);
    if (notification_alarm_->works()) {
        notifications::set_notifier_alarm(*shell_.notifier, notification_alarm_->waker());
        // A click may have come before the alarm was set.
        QTimer::singleShot(0, this, [this] { notification_open_step(); });
        return;
    }
    // As the pump: the period runs from the end of one step to the start of the next.
    notification_open_.setSingleShot(true);
    notification_open_.setInterval(200);
    connect(&notification_open_, &QTimer::timeout, this, [this] {
        notification_open_step();
        notification_open_.start();
    });
    notification_open_.start();
}

void MainWindow::notification_open_step() {
    const NotifiedRoom notified = pomeli::open_notified_room(shell_);
    if (notified.outcome == NotifiedOpen::nothing)
        return;
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
    switch (notified.outcome) {
    case NotifiedOpen::nothing:
    case NotifiedOpen::raised:
    case NotifiedOpen::unknown:
        return;
    case NotifiedOpen::opened:
        request_redraw();
        return;
    case NotifiedOpen::switched:
        switch_to_account(notified.account);
        return;
    }
}

} // namespace pomeli
