// The window's groups dialog: opening it from the rail edit panel, drawing it over everything
// else from the editor and the room list, and the listeners of its chips, buttons, rows and
// keys.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/room_list/groups_dialog.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"

namespace pomeli {

void MainWindow::build_groups_dialog() {
    groups_layer_ = new GroupsLayer(this);
    const auto field_text = [this] { return groups_layer_->name_field().field_display_text(); };
    groups_layer_->set_listeners(GroupsDialogListeners{
        .pick =
            [this](const std::string& tag) {
                if (shell_.groups_editor) {
                    shell_.groups_editor->group = tag;
                    groups_layer_->name_field().focus_field();
                }
                request_redraw();
            },
        .create =
            [this, field_text] {
                if (!shell_.groups_editor || !create_group(*shell_.groups_editor, field_text()))
                    return;
                groups_layer_->renew_name_field();
                request_redraw();
            },
        .rename =
            [this, field_text] {
                if (!shell_.groups_editor ||
                    !rename_group(*shell_.groups_editor, field_text(), shell_.nav.sidebar,
                                  shell_.active.pending_command))
                    return;
                groups_layer_->renew_name_field();
                request_redraw();
            },
        .remove =
            [this] {
                if (shell_.groups_editor && delete_group(*shell_.groups_editor, shell_.nav.sidebar,
                                                         shell_.active.pending_command))
                    request_redraw();
            },
        .toggle_room =
            [this](const std::string& room_id, bool add) {
                if (shell_.groups_editor && toggle_group_room(*shell_.groups_editor, room_id, add,
                                                              shell_.active.pending_command))
                    request_redraw();
            },
        .close = [this] { close_groups_editor(); },
    });
}

void MainWindow::open_groups_editor() {
    shell_.groups_editor = GroupsEditor{};
    groups_layer_->renew_name_field();
    render();
    // Enter and escape are the dialog's keys, so the keyboard goes where they reach it.
    groups_layer_->name_field().focus_field();
    request_redraw();
}

void MainWindow::close_groups_editor() {
    shell_.groups_editor.reset();
    groups_layer_->renew_name_field();
    // The keyboard goes to the rail's edit button, which the edit panel the dialog came from
    // covers: the panel goes too, so the button shows where the keyboard is.
    shell_.rail.edit_open = false;
    render();
    rail_->focus_edit();
    request_redraw();
}

void MainWindow::render_groups_dialog(const Palette& palette) {
    if (!shell_.groups_editor || signin_) {
        groups_layer_->hide();
        return;
    }
    const GroupsEditor& editor = *shell_.groups_editor;
    const Sidebar& sidebar = shell_.nav.sidebar;
    GroupsDialogInputs inputs{
        .tags = groups_dialog_tags(sidebar, editor),
        .group = editor.group,
        .rooms = {},
        .busy = editor.busy,
        .failed = editor.failed,
    };
    for (const RoomEntry* entry : groups_dialog_rooms(sidebar))
        inputs.rooms.push_back(GroupsDialogRoom{entry->summary.room_id, entry->summary.name,
                                                room_in_group(*entry, editor.group)});
    groups_layer_->render(inputs, palette);
}

} // namespace pomeli
