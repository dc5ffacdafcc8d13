// The window's side of the room edit dialog: opening it, its listeners, the platform's file
// chooser for the image, and where the keyboard goes when the dialog ends.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/app/shell_room_edit.hpp"
#include "dezazo-rurodir/src/panels/room_edit_view.hpp"

#include <QFile>
#include <QFileDialog>
#include <QStringList>

#include <filesystem>
#include <vector>

namespace pomeli {

void MainWindow::build_room_edit() {
    room_edit_view_ = new RoomEditView(this);
    // Listeners that may end the dialog only change the shell and ask for a redraw: the widget
    // clicked must not go while its own click runs.
    room_edit_view_->set_listeners(RoomEditListeners{
        .cancel = [this] { close_room_edit(); },
        .pick_avatar = [this] { pick_room_avatar(); },
        // Drawn at once, so no key reaches a field between the save and the redraw: the dialog
        // stays and no widget of it goes.
        .submit =
            [this] {
                if (submit_room_edit(shell_, room_edit_view_->name_text(),
                                     room_edit_view_->topic_text()))
                    render();
            },
        .changed = [this] { request_redraw(); },
    });
}

void MainWindow::open_room_edit() {
    // Drawn on the next pass: the details panel's button that asked is still in its click.
    if (pomeli::open_room_edit(shell_)) {
        note_dialog_opener();
        request_redraw();
    }
}

void MainWindow::close_room_edit() {
    cancel_room_edit(shell_);
    // The drawing that takes the dialog away gives the keyboard back.
    render();
    request_redraw();
}

void MainWindow::pick_room_avatar() {
    if (!shell_.room_edit.dialog)
        return;
    // The answer belongs to this opening of the dialog: one closed (or replaced) meanwhile
    // drops it.
    const std::uint64_t opening = shell_.room_edit.dialog->opening;
    auto* chooser = new QFileDialog(this);
    chooser->setObjectName("room-edit-avatar-chooser");
    chooser->setAcceptMode(QFileDialog::AcceptOpen);
    chooser->setFileMode(QFileDialog::ExistingFile);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    connect(chooser, &QFileDialog::filesSelected, this, [this, opening](const QStringList& files) {
        std::vector<std::filesystem::path> paths;
        for (const QString& file : files)
            paths.emplace_back(QFile::encodeName(file).toStdString());
        if (set_room_edit_avatar(shell_, opening, paths))
            request_redraw();
    });
    // Not modal for the application, so the engine pump runs on under it.
    chooser->open();
}

void MainWindow::render_room_edit(const Palette& palette) {
    const RoomEditState* state =
        shell_.room_edit.dialog && !signin_ ? &*shell_.room_edit.dialog : nullptr;
    // A closed dialog (cancelled, or a save that succeeded and closed it from the pump) gives
    // the keyboard back to where it was when the dialog opened, else to the window's root,
    // whose keys the details panel's are.
    if (room_edit_view_->render(state, palette))
        give_back_dialog_focus([this] { setFocus(Qt::OtherFocusReason); });
}

} // namespace pomeli
