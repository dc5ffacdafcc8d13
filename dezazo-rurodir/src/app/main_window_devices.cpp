// The window's side of the device page: opening and closing it, and the model operation each of
// its buttons and keys runs on the active account's device dialogs.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/signin/device_dialogs_view.hpp"

namespace pomeli {

void MainWindow::build_device_page() {
    devices_view_ = new DeviceDialogsView(this);
    devices_view_->hide();
    // Every listener only changes the model and asks for a redraw: the element it came from may
    // be drawn again, and must not be while its own click is still running.
    const auto model = [this]() -> DevicesModel& { return shell_.active.devices; };
    devices_view_->set_listeners(DeviceDialogsListeners{
        .close = [this] { set_device_page_open(false); },
        .refresh =
            [this, model] {
                queue_device_list(model());
                request_redraw();
            },
        .verify =
            [this, model](std::size_t index) {
                start_device_verification(model(), index);
                request_redraw();
            },
        .remove =
            [this, model](std::size_t index) {
                begin_device_removal(model(), index);
                request_redraw();
            },
        .step =
            [this, model](engine::VerificationStep step) {
                request_verification_step(model(), step);
                request_redraw();
            },
        .rename =
            [this, model](std::string name) {
                request_device_rename(model(), std::move(name));
                request_redraw();
            },
        .removal_close =
            [this, model] {
                close_device_removal(model());
                devices_view_->focus_page();
                request_redraw();
            },
        .removal_confirm =
            [this, model](mx::SecretBuffer password) {
                submit_device_removal(model(), std::move(password));
                request_redraw();
            },
    });
}

void MainWindow::set_device_page_open(bool open) {
    NavigationState& nav = shell_.nav;
    if (open && !nav.has_account)
        return;
    if (open) {
        note_page_opener();
        nav.notifications_open = false;
        nav.details_open = false;
        nav.devices_open = true;
        sync_open_room(nav);
        queue_device_list(shell_.active.devices);
        render();
        devices_view_->focus_page();
        return;
    }
    nav.devices_open = false;
    sync_open_room(nav);
    render();
    give_back_page_focus([this] { focus_main_key_target(); });
}

void MainWindow::render_device_page(const Palette& palette) {
    if (!shell_.nav.devices_open || !shell_.nav.has_account || signin_ ||
        notifications_panel_shown()) {
        devices_view_->hide();
        return;
    }
    layout_columns();
    devices_view_->setGeometry(rect());
    devices_view_->show();
    devices_view_->raise();
    devices_view_->render(shell_.active.devices, palette);
}

} // namespace pomeli
