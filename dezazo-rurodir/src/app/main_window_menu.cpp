// The window's menu drawer: building and drawing it, its keys (a context of the window's key
// table), and the account actions its entries run.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/src/room_list/groups_dialog.hpp"

#include "dezazo-rurodir/src/menu/menu_drawer.hpp"
#include "dezazo-rurodir/src/menu/sliding_drawer.hpp"
#include "dezazo-rurodir/src/panels/room_edit_view.hpp"
#include "dezazo-rurodir/src/room_list/rail_edit_panel.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/room_list/room_menu.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>
#include <utility>

namespace pomeli {
namespace {

std::string_view menu_key_name(const QKeyEvent& event) {
    switch (event.key()) {
    case Qt::Key_M:
        return "m";
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return "enter";
    case Qt::Key_Space:
        return "space";
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return "tab";
    case Qt::Key_Up:
        return "up";
    case Qt::Key_Down:
        return "down";
    case Qt::Key_Escape:
        return "escape";
    case Qt::Key_Delete:
        return "delete";
    default:
        return "";
    }
}

} // namespace

void MainWindow::build_menu_drawer() {
    drawer_ = new SlidingDrawer(this, "menu-scrim");
    menu_drawer_ = new MenuDrawer;
    drawer_->set_content(menu_drawer_);
    drawer_->on_backdrop_press = [this] { set_menu_open(false); };
    menu_drawer_->set_listeners(MenuDrawerListeners{
        .switch_to = [this](AccountId account) { switch_to_account(account); },
        .arm_removal =
            [this](AccountId account) {
                shell_.menu.pending_removal = account;
                render();
            },
        .command = [this](MenuCommand command) { run_menu_command(command); },
    });
    removal_layer_ = new RemovalLayer(this);
    removal_layer_->on_cancel = [this] {
        shell_.menu.pending_removal.reset();
        render();
    };
    removal_layer_->on_confirm = [this] { confirm_removal(); };
    // Presses outside the room menu close it, wherever they land.
    QApplication::instance()->installEventFilter(this);
}

void MainWindow::render_menu(const Palette& palette) {
    if (!shell_.menu.open) {
        drawer_->slide_out();
        removal_layer_->hide();
        return;
    }
    drop_stale_removal(shell_);
    const bool signed_in = shell_.nav.has_account && !shell_.nav.signin_shown;
    MenuDrawerInputs inputs{
        .palette = palette,
        .profile = signed_in ? shell_.active.identity : std::nullopt,
        .avatars = &shell_.avatars,
        .rows = account_rows(shell_),
        .signed_in = signed_in,
        .cursor = shell_.menu.cursor,
        .settings_open = shell_.settings_open,
        .notice = shell_.menu.notice,
    };
    drawer_->set_panel_colour(palette.background);
    menu_drawer_->render(inputs);
    if (drawer_->isHidden()) {
        drawer_->slide_in();
    } else {
        drawer_->setGeometry(rect());
        drawer_->raise();
    }
    menu_drawer_->scroll_to_cursor();

    const auto pending = shell_.menu.pending_removal;
    const auto row = std::ranges::find_if(
        inputs.rows, [&](const AccountRow& r) { return pending && r.account_id == *pending; });
    if (row == inputs.rows.end()) {
        removal_layer_->hide();
        return;
    }
    removal_layer_->setGeometry(rect());
    removal_layer_->render(RemovalDialogInputs{palette, *row});
    removal_layer_->show();
    removal_layer_->raise();
}

// Watches presses and focus changes anywhere in the program, never keys: a key goes to the
// focused view, its containers and then the window's table (`keyPressEvent`).
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // The edit panel's rows show the keyboard cursor only while the panel holds the focus.
    if (watched == rail_edit_ &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        request_redraw();
    // A press anywhere outside the room menu closes it and disarms its leave; the press goes on
    // to whatever it was for.
    if (event->type() == QEvent::MouseButtonPress && shell_.room_menu &&
        room_menu_view_->isVisible() && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this &&
        !room_menu_view_->rect().contains(room_menu_view_->mapFromGlobal(
            static_cast<QMouseEvent*>(event)->globalPosition().toPoint()))) {
        shell_.room_menu.reset();
        shell_.armed_leave.reset();
        room_menu_view_->hide();
        request_redraw();
    }
    return QWidget::eventFilter(watched, event);
}

bool MainWindow::menu_key_press(QKeyEvent* event) {
    const std::string_view name = menu_key_name(*event);
    if (name.empty())
        return false;
    const auto modifiers = event->modifiers();
    const KeyPress key{name, (modifiers & Qt::ControlModifier) != 0,
                       (modifiers & Qt::AltModifier) != 0,
                       (modifiers & Qt::ShiftModifier) != 0 || event->key() == Qt::Key_Backtab,
                       (modifiers & Qt::MetaModifier) != 0};
    // A removal whose row went is not confirmed by a key with no dialog on screen.
    drop_stale_removal(shell_);
    MenuKeyContext context{
        .signed_in = shell_.nav.has_account,
        .button_focused = room_list_->menu_button_focused() || rail_->menu_focused(),
        .side_panel_open =
            shell_.nav.notifications_open || shell_.nav.devices_open || shell_.nav.details_open,
        .settings_open = shell_.settings_open,
        .row_accounts = {},
    };
    for (const auto& row : account_rows(shell_))
        context.row_accounts.push_back(row.account_id);
    const MenuKeyResult result = menu_key_down(shell_.menu, context, key);
    switch (result.action) {
    case MenuKeyAction::not_handled:
    case MenuKeyAction::settings_key:
        // The settings page's own keys belong to the page.
        return false;
    case MenuKeyAction::handled:
        if (shell_.menu.open && !shell_.menu.pending_removal)
            menu_drawer_->setFocus(Qt::OtherFocusReason);
        render();
        return true;
    case MenuKeyAction::toggle:
        set_menu_open(!shell_.menu.open);
        return true;
    case MenuKeyAction::open:
        set_menu_open(true);
        return true;
    case MenuKeyAction::close:
        set_menu_open(false);
        return true;
    case MenuKeyAction::tab_out:
        // In the wide layout the rail's entries follow the menu button and the chat column
        // comes before it, ending with its composer.
        if (shell_.nav.sidebar.layout_wide) {
            if (result.shift && chat_visible() && composer_widget_->isVisible()) {
                composer_view::focus_composer_last(shell_.composer);
                composer_widget_->render();
            } else if (result.shift) {
                focus_content();
            } else
                rail_->focus_list();
            request_redraw();
            return true;
        }
        // In the narrow layout the room list's filters follow it; the space list, when there
        // is one, comes before it, else the chat column.
        if (!result.shift)
            room_list_->focus_filters();
        else if (!shell_.nav.has_account || !has_choosable_spaces(shell_.nav.sidebar) ||
                 !room_list_->focus_spaces_toggle())
            focus_content();
        request_redraw();
        return true;
    case MenuKeyAction::confirm_removal:
        confirm_removal();
        return true;
    case MenuKeyAction::activate: {
        const auto rows = account_rows(shell_);
        const MenuPosition position = menu_position(result.position, rows.size());
        if (position.account_row)
            switch_to_account(rows[*position.account_row].account_id);
        else if (position.command)
            run_menu_command(effective_command(*position.command, shell_.nav.has_account));
        return true;
    }
    case MenuKeyAction::close_settings:
        set_settings_open(false);
        return true;
    }
    return false;
}

void MainWindow::set_menu_open(bool open) {
    QWidget* focused = QApplication::focusWidget();
    if (!pomeli::set_menu_open(shell_, open))
        return;
    if (open && !(focused && drawer_->isAncestorOf(focused)))
        menu_opener_ = focused;
    render();
    if (open)
        menu_drawer_->setFocus(Qt::OtherFocusReason);
    else
        after_menu_closed();
}

void MainWindow::note_dialog_opener() {
    QWidget* focused = QApplication::focusWidget();
    // A dialog the menu opened was opened from where the menu was.
    if (!focused || drawer_->isAncestorOf(focused))
        focused = menu_opener_;
    dialog_opener_ = focused == this ? nullptr : focused;
}

void MainWindow::give_back_dialog_focus(const std::function<void()>& fallback) {
    QWidget* opener = std::exchange(dialog_opener_, nullptr);
    if (opener && opener->isVisible() && opener->isEnabled() && opener->window() == this) {
        opener->setFocus(Qt::OtherFocusReason);
        return;
    }
    fallback();
}

void MainWindow::note_page_opener() {
    if (!shell_.nav.devices_open && !shell_.nav.notifications_open)
        note_dialog_opener();
}

void MainWindow::give_back_page_focus(const std::function<void()>& fallback) {
    if (!shell_.nav.devices_open && !shell_.nav.notifications_open)
        give_back_dialog_focus(fallback);
}

void MainWindow::after_menu_closed() {
    render();
    if (shell_.nav.sidebar.layout_wide)
        rail_->focus_menu();
    else if (!room_list_->focus_menu_button())
        focus_content();
}

void MainWindow::switch_to_account(AccountId account) {
    const bool was_open = shell_.menu.open;
    const SwitchOutcome outcome = switch_account(shell_, account);
    if (outcome == SwitchOutcome::switched)
        room_list_->list_to_top();
    if (was_open && !shell_.menu.open)
        after_menu_closed();
    else
        render();
}

void MainWindow::run_menu_command(MenuCommand command) {
    switch (command) {
    case MenuCommand::settings:
        set_settings_open(true);
        return;
    case MenuCommand::add_account:
        if (launch_add_account(shell_) && shell_.menu.open) {
            pomeli::set_menu_open(shell_, false);
            after_menu_closed();
        }
        return;
    case MenuCommand::devices:
        // The page takes the keyboard straight from the drawer, so that it notes where the
        // menu was opened from; the menu button has it only when no page opened.
        close_menu_under_panel();
        set_device_page_open(true);
        if (!shell_.nav.devices_open)
            after_menu_closed();
        return;
    case MenuCommand::new_chat:
        open_new_room(NewRoomMode::chat);
        return;
    case MenuCommand::new_room:
        open_new_room(NewRoomMode::room);
        return;
    case MenuCommand::join_room:
        open_new_room(NewRoomMode::join);
        return;
    case MenuCommand::notifications:
        close_menu_under_panel();
        set_notifications_panel_open(true);
        if (!shell_.nav.notifications_open)
            after_menu_closed();
        return;
    }
}

void MainWindow::confirm_removal() {
    const bool was_open = shell_.menu.open;
    if (remove_account(shell_))
        room_list_->list_to_top();
    if (was_open)
        after_menu_closed();
    else
        render();
}

void MainWindow::reap_removals() {
    const bool running = !shell_.removals.empty();
    if (reap_account_removals(shell_) && launch_add_account(shell_)) {
        // The last account is gone: the new instance signs one in and this one ends.
        QApplication::quit();
        return;
    }
    if (running)
        request_redraw();
}

} // namespace pomeli
