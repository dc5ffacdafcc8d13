// The window's navigation rail with its edit drawer, and the room menu: building and drawing
// them, and the listeners their clicks and drops run.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/menu/sliding_drawer.hpp"
#include "dezazo-rurodir/src/room_list/rail_edit_panel.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/room_list/room_menu.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"

namespace pomeli {

// Wires the navigation rail, its edit drawer and the room menu to the shell, and draws all three
// from the shell's state. The build methods create the widgets and give them listeners, which
// change the shell and then draw at once or ask for a redraw. The render methods use those widgets
// without checking them, so building must come first. The edit drawer and the room menu stay away
// while signin_ is set.
void MainWindow::build_rail() {
    rail_ = new NavigationRail(this, this);
    rail_->set_listeners(RailListeners{
        .menu = [this] { toggle_menu(); },
        .entry = [this](const std::optional<RoomKey>& key, AccountId account,
                        std::uint64_t revision) { on_rail_entry(key, account, revision); },
        .edit = [this] { set_rail_edit_open(!shell_.rail.edit_open); },
        .key = [this](std::string_view name, bool shift,
                      bool held) { return rail_view_key(name, shift, held); },
    });
    rail_drawer_ = new SlidingDrawer(this, "rail-edit-scrim");
    rail_edit_ = new RailEditPanel;
    rail_drawer_->set_content(rail_edit_);
    rail_drawer_->on_backdrop_press = [this] { set_rail_edit_open(false); };
    rail_edit_->set_listeners(RailEditListeners{
        .close = [this] { set_rail_edit_open(false); },
        .new_group = [this] { open_groups_editor(); },
        .row_click =
            [this](std::size_t row) {
                shell_.rail.edit_cursor = row;
                request_redraw();
            },
        .hide_click =
            [this](std::size_t row) {
                edit_rail_layout(rail_context(), row, RailEdit::toggle, 0);
                request_redraw();
            },
        .drop =
            [this](std::size_t row, std::size_t slot) {
                drop_rail_entry(rail_context(), row, slot);
                request_redraw();
            },
    });
}

// Made anew for each edit, so a click or drop works on the account active at that moment, not the
// one active when the listeners were built.
RailContext MainWindow::rail_context() {
    return RailContext{shell_.rail, shell_.nav.sidebar, shell_.active.account_id,
                       shell_.config_dir};
}

// The open flag alone does not show the drawer. A narrow layout or signin_ hides it without
// clearing edit_open, so it can come back when they pass.
bool MainWindow::rail_edit_shown() const {
    return shell_.rail.edit_open && shell_.nav.sidebar.layout_wide && !signin_;
}

void MainWindow::on_rail_entry(const std::optional<RoomKey>& key, AccountId account,
                               std::uint64_t revision) {
    refresh_layout();
    const Sidebar& sidebar = shell_.nav.sidebar;
    // The rail hands back the account and revision it was drawn with. An entry drawn at revision 7
    // does nothing once the sidebar is at 8, since it may no longer match the list.
    if (!sidebar.list_interactive || sidebar.account_id != account ||
        sidebar.navigation_revision != revision)
        return;
    // When the filter is not taken, the rail's focus and the list's scroll position stay as they
    // were.
    if (!set_space_filter(shell_.nav.sidebar, key))
        return;
    shell_.rail.focused = key;
    rail_->focus_list();
    room_list_->list_to_top();
    request_redraw();
}

void MainWindow::set_rail_edit_open(bool open) {
    shell_.rail.edit_open = open;
    render();
    // Asking to open in a narrow window sets the flag but shows no drawer, so the keyboard goes to
    // the rail instead of a panel out of sight.
    if (open && rail_edit_shown())
        rail_edit_->setFocus(Qt::OtherFocusReason);
    else
        rail_->focus_edit();
    request_redraw();
}

void MainWindow::render_rail(const Palette& palette) {
    const bool wide = shell_.nav.sidebar.layout_wide && !details_crowd_the_row();
    rail_->setVisible(wide);
    if (!wide) {
        rail_->hide_tooltip();
    } else {
        const AccountId account = shell_.active.account_id;
        // The account and revision come from the sidebar because on_rail_entry compares a click
        // against the sidebar's own values.
        RailInputs inputs{
            .entries = visible_rail_entries(shell_.rail, shell_.nav.sidebar, account),
            .focused = shell_.rail.focused,
            .avatars = {},
            .account = shell_.nav.sidebar.account_id,
            .revision = shell_.nav.sidebar.navigation_revision,
            .theme = shell_.effective_theme,
            .edit_open = shell_.rail.edit_open,
        };
        // Keeps avatars in step with entries by index: three entries whose second has no avatar
        // give image, null, image. Skipping the null would shift the third image onto the second
        // entry.
        for (const SpaceChoice& entry : inputs.entries)
            inputs.avatars.push_back(entry.avatar ? avatar_image(shell_.avatars, *entry.avatar)
                                                  : nullptr);
        rail_->render(inputs, palette);
    }
    if (!rail_edit_shown()) {
        rail_drawer_->slide_out();
        return;
    }
    auto rows = rail_entries(shell_.rail, shell_.nav.sidebar, shell_.active.account_id);
    // The first rail entry is not offered for editing, so the panel's row 0 is entry 1 of
    // rail_entries. The list must hold at least one entry, as erasing from an empty vector is
    // undefined.
    rows.erase(rows.begin());
    rail_drawer_->set_panel_colour(palette.background);
    rail_edit_->render(RailEditInputs{.rows = std::move(rows),
                                      .cursor = shell_.rail.edit_cursor,
                                      .panel_focused = rail_edit_->hasFocus(),
                                      .theme = shell_.effective_theme},
                       palette);
    // Only a hidden drawer slides in. One already up is fitted to the window again, so it follows
    // a resize, and raised above its siblings.
    if (rail_drawer_->isHidden()) {
        rail_drawer_->slide_in();
    } else {
        rail_drawer_->setGeometry(rect());
        rail_drawer_->raise();
    }
}

void MainWindow::build_room_menu() {
    room_menu_view_ = new RoomMenu(this);
    room_menu_view_->set_listeners(RoomMenuListeners{
        .mark =
            [this](int item) {
                if (!shell_.room_menu)
                    return;
                // Copied, because the call below gets the whole shell and the menu's own key would
                // go if the menu were reset.
                const RoomKey key = shell_.room_menu->key;
                set_room_read_state(shell_, key, item == 0, false);
                request_redraw();
            },
        .leave =
            [this] {
                if (!shell_.room_menu)
                    return;
                const RoomKey key = shell_.room_menu->key;
                request_leave_room(shell_, key);
                request_redraw();
            },
    });
}

void MainWindow::render_room_menu(const Palette& palette) {
    if (!shell_.room_menu || signin_) {
        room_menu_view_->hide();
        return;
    }
    // The armed state belongs to one room: a leave armed for another room does not show in this
    // menu.
    room_menu_view_->render(shell_.room_menu->position, shell_.armed_leave == shell_.room_menu->key,
                            palette);
}

} // namespace pomeli
