// The window's side of the panel openers (the room information button of the chat header: its
// click, its keys, the keyboard moving onto it and off it once it leads nowhere) and the order in
// which the window's layers lie over one another.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/src/menu/menu_drawer.hpp"
#include "dezazo-rurodir/src/menu/sliding_drawer.hpp"
#include "dezazo-rurodir/src/panels/new_room_view.hpp"
#include "dezazo-rurodir/src/panels/room_details_view.hpp"
#include "dezazo-rurodir/src/panels/room_edit_view.hpp"
#include "dezazo-rurodir/src/room_list/groups_dialog.hpp"
#include "dezazo-rurodir/src/room_list/room_menu.hpp"
#include "dezazo-rurodir/src/signin/device_dialogs_view.hpp"
#include "dezazo-rurodir/src/signin/signin_view.hpp"
#include "dezazo-rurodir/src/timeline/thread_panel_view.hpp"

#include <QApplication>

#include <array>

namespace pomeli {

void MainWindow::on_room_info_click(std::uint64_t identifier) {
    run_panel_request(PanelRequest{identifier, room_info_panel, false});
}

void MainWindow::run_panel_request(const PanelRequest& request) {
    switch (open_panel(shell_, request)) {
    case PanelOpen::ignored:
        // An opener drawn for an earlier room: nothing opens and the keyboard stays put.
        break;
    case PanelOpen::focus_opener:
        render();
        chat_->focus_room_info();
        break;
    case PanelOpen::opened:
        render();
        setFocus(Qt::OtherFocusReason);
        break;
    }
    request_redraw();
}

bool MainWindow::focus_room_info_opener() {
    sync_open_room(shell_.nav);
    const auto identifier = shell_.nav.panels.open[room_info_panel];
    if (!identifier)
        return false;
    run_panel_request(PanelRequest{*identifier, room_info_panel, true});
    return panel_has_focus(shell_.nav.panels, room_info_panel, chat_->room_info_focused());
}

bool MainWindow::opener_key(std::string_view name, bool shift) {
    // Only an opener drawn for the identifier it is offered under now, and focused under it,
    // takes its keys; a stale one lets them go on to the window's other keys.
    const auto drawn = chat_->room_info_drawn();
    if (!drawn || drawn != shell_.nav.panels.open[room_info_panel] ||
        !panel_has_focus(shell_.nav.panels, room_info_panel, chat_->room_info_focused()))
        return false;
    if (name == "tab") {
        after_panel_key(room_info_panel, shift);
        return true;
    }
    if (name == "space" || name == "enter") {
        run_panel_request(PanelRequest{*drawn, room_info_panel, false});
        return true;
    }
    return false;
}

void MainWindow::after_panel_key(std::uint8_t index, bool shift) {
    if (index == room_info_panel) {
        if (shift)
            focus_next_panel(true);
        else
            focus_chat();
    }
    request_redraw();
}

void MainWindow::focus_next_panel(bool skip_first) {
    if (!skip_first && focus_room_info_opener())
        return;
    const NavigationState& nav = shell_.nav;
    const bool panel_open = nav.details_open || nav.notifications_open || nav.devices_open;
    if (nav.sidebar.layout_wide) {
        // In the wide layout the room list stands for the window's root in the tab order.
        room_list_->focus_rooms();
    } else if (nav.chat_open && !panel_open && opened_entry(shell_) != nullptr) {
        chat_->focus_back();
    } else {
        setFocus(Qt::OtherFocusReason);
    }
    request_redraw();
}

bool MainWindow::room_info_focus_is_stale() const {
    return panel_focus_is_stale(shell_.nav.panels, room_info_panel, chat_->room_info_focused());
}

bool MainWindow::composer_has_keyboard() const {
    const QWidget* focused = QApplication::focusWidget();
    return composer_view::composer_has_focus(shell_.composer) ||
           (focused && (focused == composer_widget_ || composer_widget_->isAncestorOf(focused)));
}

void MainWindow::focus_composer_or_content() {
    if (composer_widget_->isVisible()) {
        composer_view::focus_composer(shell_.composer);
        composer_widget_->render();
        if (composer_widget_->isAncestorOf(QApplication::focusWidget()) ||
            QApplication::focusWidget() == composer_widget_)
            return;
    }
    focus_content();
}

void MainWindow::stack_layers() {
    // Later layers lie over earlier ones: the side panels, the drawers, the room menu, the
    // dialogs, and over all of them the screens that stand in for the whole window.
    const std::array<QWidget*, 11> layers{details_,       thread_,         rail_drawer_,
                                          drawer_,        removal_layer_,  room_menu_view_,
                                          new_room_view_, room_edit_view_, groups_layer_,
                                          devices_view_,  signin_};
    for (QWidget* layer : layers)
        if (layer && !layer->isHidden())
            layer->raise();
}

} // namespace pomeli
