// The window's side of the room details panel: drawing it beside the chat column, its key, and
// the shell operation each of its buttons runs.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/app/room_details_actions.hpp"
#include "dezazo-rurodir/src/app/settings_actions.hpp"
#include "dezazo-rurodir/src/app/shell_commands.hpp"
#include "dezazo-rurodir/src/panels/room_details_view.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>

namespace pomeli {

void MainWindow::build_room_details() {
    details_ = new RoomDetailsView(this);
    details_->hide();
    // Every listener changes the shell and asks for a redraw: the element it came from may be
    // drawn again, and must not be while its own click is still running.
    details_->set_listeners(RoomDetailsListeners{
        .close =
            [this] {
                set_details_open(shell_, false);
                request_redraw();
            },
        .copy_id =
            [this] {
                // Nothing on screen changes, so nothing is drawn again.
                if (const auto room_id = room_id_to_copy(shell_))
                    QGuiApplication::clipboard()->setText(to_qstring(*room_id));
            },
        .toggle_status =
            [this] {
                toggle_room_hide_status(shell_);
                request_redraw();
            },
        .toggle_redacted =
            [this] {
                toggle_room_hide_deleted(shell_);
                request_redraw();
            },
        .edit = [this] { open_room_edit(); },
        .member =
            [this](const std::string& user_id) {
                // While another command waits the click is dropped and the list stays.
                if (request_profile(shell_, user_id))
                    request_redraw();
            },
        .profile_back =
            [this] {
                close_member_profile(shell_);
                request_redraw();
            },
    });
}

bool MainWindow::room_details_shown() const {
    const NavigationState& nav = shell_.nav;
    return nav.details_open && nav.has_account && !nav.devices_open && !signin_ &&
           room_details_info(shell_).has_value();
}

void MainWindow::render_room_details(const Palette& palette) {
    if (!room_details_shown()) {
        details_->hide();
        return;
    }
    details_->show();
    details_->raise();
    details_->render(RoomDetailsInputs{.info = room_details_info(shell_),
                                       .profile = &shell_.member_profile,
                                       .members = &open_room_members(shell_),
                                       .avatars = &shell_.avatars,
                                       .palette = palette});
}

bool MainWindow::room_details_key(const KeyPress& key) {
    if (key.control && key.shift && !key.alt && !key.platform && key.name == "i") {
        if (!toggle_details_key(shell_))
            return false;
        render();
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    if (!shell_.nav.details_open)
        return false;
    if (key.name == "escape") {
        set_details_open(shell_, false);
        render();
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    // The room list beside the panel keeps its other keys: another room chosen there closes
    // the panel. Every other key that reaches the window while it is open does nothing.
    return !room_list_->isAncestorOf(QApplication::focusWidget());
}

} // namespace pomeli
