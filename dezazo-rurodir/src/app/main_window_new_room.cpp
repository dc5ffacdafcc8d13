// The window's side of the new-chat, new-room and join dialog: its layer, the listeners that run
// the dialog's operations on the shell, its keys, and where the keyboard goes when it closes.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/app/new_room_actions.hpp"
#include "dezazo-rurodir/src/panels/new_room_view.hpp"

namespace pomeli {

// Every listener changes the dialog's state in the shell and then has it drawn again.
void MainWindow::build_new_room_dialog() {
    new_room_view_ = new NewRoomLayer(this);
    new_room_view_->set_listeners(NewRoomListeners{
        .close = [this] { close_new_room(); },
        .submit =
            [this] {
                (void)submit_new_room_dialog(shell_);
                render();
            },
        .toggle_public =
            [this] {
                (void)toggle_new_room_public(shell_);
                render();
                // Focus is set after the drawing, so that it is the last word on where the
                // keyboard rests once the switch was flipped.
                new_room_view_->focus({NewRoomFocus::Kind::public_switch, 0});
            },
        .scope =
            [this](engine::UserSearchScope scope) {
                (void)set_new_room_scope(shell_, scope);
                render();
                new_room_view_->focus({NewRoomFocus::Kind::scope, 0});
            },
        .choose_room =
            [this](std::size_t index) {
                (void)choose_new_room_hit(shell_, index);
                render();
            },
        .choose_user =
            [this](std::size_t index) {
                (void)submit_new_chat_hit(shell_, index);
                render();
            },
        .field_changed =
            [this](std::size_t index, std::string text) {
                // Text that arrives with no dialog state is dropped, and a redraw is asked for
                // only when the lookup returns true.
                if (shell_.new_room && update_user_lookup(*shell_.new_room, index, std::move(text)))
                    request_redraw();
            },
        .key = [this](std::string_view name, bool shift) { return new_room_key(name, shift); },
    });
}

// The state in the shell decides: once it is reset, the next drawing closes the layer, and later
// ones skip a layer already hidden.
void MainWindow::render_new_room(const Palette& palette) {
    if (shell_.new_room)
        new_room_view_->render(*shell_.new_room, palette, shell_.avatars);
    else if (new_room_view_->isVisible())
        new_room_view_->close();
}

void MainWindow::open_new_room(NewRoomMode mode) {
    // Must come before the drawing, while the focus is still where the user was; from the menu
    // drawer, the menu's own opener is noted instead.
    note_dialog_opener();
    open_new_room_dialog(shell_, mode);
    render();
}

void MainWindow::close_new_room() {
    close_new_room_dialog(shell_);
    // Set before the drawing, as for a key that closes the dialog, so both ways out leave the same
    // mark.
    shell_.dialog_closed = true;
    render();
}

// A key that itself closes the dialog still returns `taken`; `closed` means there was no dialog
// when the key came.
DialogKey MainWindow::new_room_key(std::string_view name, bool shift) {
    if (!shell_.new_room)
        return DialogKey::closed;
    if (name.empty())
        return DialogKey::left;
    const NewRoomKeyOutcome outcome =
        new_room_key_down(shell_, name, shift, new_room_view_->focused());
    if (!outcome.handled)
        return DialogKey::left;
    if (outcome.closed)
        shell_.dialog_closed = true;
    render();
    if (outcome.focus)
        new_room_view_->focus(*outcome.focus);
    return DialogKey::taken;
}

} // namespace pomeli
