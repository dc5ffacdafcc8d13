// The window's key table. A key goes first to the focused view, which takes its own keys (the
// room list its selection, search text and stops, the rail its cursor and edit button, the
// timeline, the composer and its buttons, the dialogs, which keep every key while they are
// open); what a view leaves goes to its container, and what reaches the window's root comes
// here. The table names, context by context, which keys act: the menu drawer and the menu
// buttons; an enter or space waiting for its release; the panel openers; the keys that work
// from anywhere (escape for the media viewer, the event actions and the thread panel, the
// context-menu keys of the timeline, the panels' control+shift keys); the rail's edit panel;
// tab between the columns; and the room list's keys from the window's root and the timeline.
// A key the table does not name for where the keyboard is does nothing.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/src/room_list/rail_edit_panel.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/theme/key_names.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include <QApplication>
#include <QKeyEvent>

namespace pomeli {

struct MainWindow::Key {
    std::string name;
    QString typed;
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool platform = false;
    bool held = false;

    bool plain() const { return !control && !alt && !platform; }
    KeyPress press() const { return KeyPress{name, control, alt, shift, platform}; }
};

MainWindow::Key MainWindow::key_of(const QKeyEvent& event) {
    const auto modifiers = event.modifiers();
    MainWindow::Key key;
    key.name = key_name(event);
    key.typed = key.name == "space" ? QStringLiteral(" ") : event.text();
    key.control = (modifiers & Qt::ControlModifier) != 0;
    key.alt = (modifiers & Qt::AltModifier) != 0;
    key.shift = (modifiers & Qt::ShiftModifier) != 0 || event.key() == Qt::Key_Backtab;
    key.platform = (modifiers & Qt::MetaModifier) != 0;
    key.held = event.isAutoRepeat();
    return key;
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (signin_) {
        event->ignore();
        return;
    }
    // Only what the focused view and its containers left alone comes here.
    window_key_down(key_of(*event), *event);
    // Nothing beyond the window takes keys.
    event->accept();
}

// The window's one table of keys. Each entry names the context in which it acts; a key that no
// entry names for where the keyboard is does nothing.
void MainWindow::window_key_down(const Key& key, QKeyEvent& event) {
    // The menu drawer and the menu buttons (the notifications panel draws no menu beneath it).
    if (!notifications_panel_shown() && menu_key_press(&event))
        return;
    // Enter or space on a control that acts on its release.
    if (press_key_down(key))
        return;
    // A focused panel opener: tab, enter and space, unless a modifier or a held key asks for
    // the window's own keys.
    if (key.plain() && !key.held && opener_key(key.name, key.shift))
        return;
    // The panels, the overlays, the rail and the moves between the columns.
    if (global_key_down(key))
        return;
    // The room list, the timeline's ends and history, from where those keys are meant.
    navigation_key_down(key);
}

void MainWindow::keyReleaseEvent(QKeyEvent* event) {
    if (signin_ || event->isAutoRepeat()) {
        event->ignore();
        return;
    }
    activate_rail_entry_key(key_of(*event));
    event->accept();
}

void MainWindow::interrupt_key_press() {
    if (shell_.key_press)
        shell_.key_press->cancelled = true;
}

bool MainWindow::root_focused() const {
    const QWidget* focused = QApplication::focusWidget();
    return focused == nullptr || focused == this;
}

// With an account the filters row, else the room search, which stands for the window's own.
bool MainWindow::main_key_target_focused() const {
    const FocusRole role = room_list_->focused_role();
    return shell_.nav.has_account ? role == FocusRole::filters : role == FocusRole::search;
}

void MainWindow::focus_main_key_target() {
    if (shell_.nav.has_account)
        room_list_->focus_filters();
    else
        room_list_->focus_search();
}

bool MainWindow::chat_visible() const {
    return shell_.timeline && opened_entry(shell_) != nullptr &&
           (shell_.nav.sidebar.layout_wide || shell_.nav.chat_open);
}

void MainWindow::focus_chat() {
    focus_content();
    request_redraw();
}

void MainWindow::focus_tab_start() {
    if (shell_.nav.sidebar.layout_wide)
        rail_->focus_menu();
    else
        chat_->focus_back();
    request_redraw();
}

bool MainWindow::press_key_down(const Key& key) {
    const bool activation = key.name == "space" || key.name == "enter";
    if (!activation || key.control || key.alt || key.shift || key.platform) {
        if (shell_.key_press)
            shell_.key_press->cancelled = true;
        return false;
    }
    refresh_layout();
    const NavigationState& nav = shell_.nav;
    if (nav.details_open || nav.notifications_open || nav.devices_open ||
        (!nav.wide && nav.chat_open)) {
        if (shell_.key_press)
            shell_.key_press->cancelled = true;
        return false;
    }
    KeyPressRecord record;
    if (nav.has_account && room_list_->focused_role() == FocusRole::filters) {
        record.target = PressTarget::filters;
    } else if (nav.has_account && !nav.wide && room_list_->spaces_toggle_focused() &&
               has_choosable_spaces(nav.sidebar)) {
        record.target = PressTarget::space_entry;
        record.space_entry = nav.pending_space;
    } else if (nav.wide && rail_->list_focused()) {
        record.target = PressTarget::rail_entry;
        record.key = shell_.rail.focused;
    } else {
        return false;
    }
    if (key.held || shell_.key_press)
        return true;
    record.key_name = key.name;
    record.revision = nav.sidebar.navigation_revision;
    record.account = nav.open_room.account_id;
    shell_.key_press = std::move(record);
    return true;
}

void MainWindow::activate_rail_entry_key(const Key& key) {
    if (key.name != "space" && key.name != "enter")
        return;
    const std::optional<KeyPressRecord> press = std::exchange(shell_.key_press, std::nullopt);
    refresh_layout();
    if (!press || press->cancelled || key.control || key.alt || key.shift || key.platform ||
        key.name != press->key_name)
        return;
    NavigationState& nav = shell_.nav;
    if (nav.sidebar.navigation_revision != press->revision ||
        nav.open_room.account_id != press->account || nav.details_open || nav.notifications_open ||
        nav.devices_open || (!nav.wide && nav.chat_open))
        return;
    switch (press->target) {
    case PressTarget::filters:
        if (!nav.has_account || room_list_->focused_role() != FocusRole::filters)
            return;
        activate_unread_filter(nav);
        room_list_->list_to_top();
        room_list_->focus_filters();
        break;
    case PressTarget::rail_entry:
        if (!nav.wide || !rail_->list_focused() || press->key != shell_.rail.focused)
            return;
        if (activate_rail_entry(rail_context()))
            room_list_->list_to_top();
        break;
    case PressTarget::space_entry:
        if (nav.wide || !room_list_->spaces_toggle_focused() ||
            press->space_entry != nav.pending_space)
            return;
        if (activate_space_list(nav, static_cast<float>(width()), true, nav.pending_space) ==
            SpaceListActivation::chosen)
            room_list_->list_to_top();
        if (!nav.spaces_open)
            nav.pending_space.reset();
        room_list_->focus_spaces_toggle();
        break;
    }
    request_redraw();
}

// Where the keyboard goes once the rail's edit panel opened or closed from a key.
void MainWindow::apply_rail_edit_open(const RailEditOpen& open) {
    shell_.rail.edit_open = open.edit_open;
    render();
    switch (open.target) {
    case RailFocusTarget::rail:
        rail_->focus_list();
        break;
    case RailFocusTarget::edit_button:
        rail_->focus_edit();
        break;
    case RailFocusTarget::edit_panel:
        rail_edit_->setFocus(Qt::OtherFocusReason);
        break;
    case RailFocusTarget::main_key_target:
        focus_main_key_target();
        break;
    }
    request_redraw();
}

// The rail's own keys, handed over by the rail: the entry list's cursor and the edit button's
// panel keys, in the wide layout with no side panel open.
bool MainWindow::rail_view_key(std::string_view name, bool shift, bool held) {
    refresh_layout();
    const NavigationState& nav = shell_.nav;
    if (!nav.sidebar.layout_wide || nav.details_open || nav.notifications_open || nav.devices_open)
        return false;
    RailViewState& rail = shell_.rail;
    if (rail_->edit_focused()) {
        if (held)
            return false;
        const auto open =
            rail_edit_open_key(RailEditFocus::edit_button, rail.edit_open, name, shift);
        if (!open)
            return false;
        apply_rail_edit_open(*open);
        return true;
    }
    if (!rail_->list_focused())
        return false;
    if (name == "escape") {
        room_list_->focus_search();
        request_redraw();
        return true;
    }
    const auto visible = visible_rail_entries(rail, nav.sidebar, shell_.active.account_id);
    switch (rail_cursor_key(rail, visible, name, shift)) {
    case RailCursorKey::not_mine:
        return false;
    case RailCursorKey::moved:
        render();
        rail_->scroll_to_focused();
        return true;
    case RailCursorKey::leave_forward:
        rail_->focus_edit();
        break;
    case RailCursorKey::leave_backward:
        rail_->focus_menu();
        break;
    }
    request_redraw();
    return true;
}

// The window's rail keys in the wide layout with no side panel open: the edit panel's rows,
// opening and closing the panel from it or from the window's main key target, and
// ctrl+shift+s into the rail.
bool MainWindow::rail_keys(const Key& key) {
    RailViewState& rail = shell_.rail;
    // The panel's "Crea" follows its list in the tab order, so the groups dialog opens from the
    // keyboard too.
    if (QWidget* create = rail_edit_->findChild<QWidget*>("rail-edit-groups");
        create && rail_edit_shown() && key.plain() && !key.held) {
        if (create->hasFocus()) {
            if (key.name == "enter" || key.name == "space") {
                open_groups_editor();
                return true;
            }
            if (key.name == "tab") {
                rail_edit_->setFocus(Qt::OtherFocusReason);
                request_redraw();
                return true;
            }
            if (key.name == "escape") {
                rail.edit_open = false;
                render();
                rail_->focus_edit();
                request_redraw();
                return true;
            }
        } else if (rail_edit_->hasFocus() && key.name == "tab") {
            create->setFocus(Qt::OtherFocusReason);
            request_redraw();
            return true;
        }
    }
    if (rail_edit_shown() && rail_edit_->hasFocus() && !key.control && !key.platform &&
        rail_edit_key(rail_context(), key.name, key.shift, key.alt, key.held)) {
        render();
        return true;
    }
    if (key.plain() && !key.held) {
        std::optional<RailEditFocus> situation;
        if (rail_edit_shown() && rail_edit_->hasFocus())
            situation = RailEditFocus::edit_panel;
        else if (rail.edit_open && main_key_target_focused())
            situation = RailEditFocus::main_key_target;
        if (situation)
            if (const auto open =
                    rail_edit_open_key(*situation, rail.edit_open, key.name, key.shift)) {
                apply_rail_edit_open(*open);
                return true;
            }
    }
    if (key.control && key.shift && !key.alt && !key.platform && key.name == "s") {
        rail.focused = shell_.nav.sidebar.space_filter;
        render();
        rail_->focus_list();
        rail_->scroll_to_focused();
        return true;
    }
    return false;
}

// Tab between the columns: out of the timeline into its composer, from the window's root (and
// the room list, which stands for it in the wide layout) into the chat, and on from the narrow
// back button.
bool MainWindow::tab_key(const Key& key) {
    const NavigationState& nav = shell_.nav;
    const bool wide = nav.sidebar.layout_wide;
    // The composer lets Tab go at its ends: forwards from its last stop to the first stop of the
    // order, so the order closes into a circle, backwards from its editor to the timeline
    // above it.
    if (chat_visible() && composer_view::composer_has_focus(shell_.composer)) {
        if (!key.shift && composer_view::composer_focus_at_end(shell_.composer)) {
            focus_tab_start();
            return true;
        }
        if (key.shift && shell_.composer.focus == composer_view::ComposerFocus::editor) {
            chat_->focus_timeline();
            request_redraw();
            return true;
        }
    }
    if (chat_visible() && chat_->timeline_view().hasFocus()) {
        // Backwards the room information opener comes before the chat, then the room list (in
        // the narrow layout the back button); forwards the first stop of the order.
        if (key.shift)
            focus_next_panel(false);
        else if (composer_widget_->isVisible())
            focus_composer_or_content();
        else
            focus_tab_start();
        request_redraw();
        return true;
    }
    if (!key.shift &&
        (root_focused() || (wide && room_list_->focused_role() == FocusRole::room_list))) {
        if (wide) {
            // The room information opener comes first while it is shown.
            if (!nav.has_account || !focus_room_info_opener())
                focus_chat();
            return true;
        }
        if (nav.has_account) {
            if (!has_choosable_spaces(nav.sidebar) || !room_list_->focus_spaces_toggle())
                room_list_->focus_menu_button();
            request_redraw();
            return true;
        }
        if (nav.chat_open && chat_visible()) {
            chat_->focus_back();
            request_redraw();
            return true;
        }
        return false;
    }
    if (!wide && nav.chat_open && chat_->back_focused()) {
        // The chat is the only column shown: both ways lead into it, forwards through the room
        // information opener while it is shown.
        if (key.shift || !focus_room_info_opener())
            focus_chat();
        request_redraw();
        return true;
    }
    return false;
}

bool MainWindow::global_key_down(const Key& key) {
    NavigationState& nav = shell_.nav;
    // The notifications panel is the whole window while it is open: its keys come first.
    if (notifications_key(key.press()))
        return true;
    // The device page takes the window's keys while it is shown: its own key toggles it, escape
    // closes it, and nothing else reaches the columns under it.
    if (key.control && key.shift && !key.alt && !key.platform && key.name == "v" &&
        nav.has_account) {
        set_device_page_open(!nav.devices_open);
        return true;
    }
    if (nav.devices_open && nav.has_account) {
        if (key.name == "escape")
            set_device_page_open(false);
        return true;
    }
    if (key.name == "escape" && shell_.timeline && shell_.timeline->viewer_event) {
        shell_.timeline->viewer_event.reset();
        chat_->focus_timeline();
        request_redraw();
        return true;
    }
    // The event actions' keys, unless the keys are typed into the room search.
    if (nav.has_account && room_list_->focused_role() != FocusRole::search) {
        if (key.name == "escape" && shell_.active.chat.action_target) {
            close_event_actions();
            return true;
        }
        // The context-menu keys open the actions of the newest message the server confirmed
        // and put the keyboard on them.
        if (((key.shift && key.name == "f10") || key.name == "menu") && key.plain() &&
            shell_.timeline && chat_->timeline_view().hasFocus()) {
            if (const auto target = action_target_row(*shell_.timeline))
                if (open_event_actions(shell_.active.chat, *target)) {
                    render();
                    chat_->focus_event_actions();
                }
            request_redraw();
            return true;
        }
    }
    if (key.name == "escape" && shell_.thread_panel) {
        shell_.thread_panel.reset();
        request_redraw();
        return true;
    }
    const bool panel_open = nav.details_open || nav.notifications_open || nav.devices_open;
    refresh_layout();
    if (nav.sidebar.layout_wide && !panel_open && rail_keys(key))
        return true;
    if (key.name == "tab" && key.plain() && !panel_open && tab_key(key))
        return true;
    if (key.control && key.shift && !key.alt && !key.platform && key.name == "s" &&
        nav.has_account) {
        nav.spaces_open = !nav.spaces_open;
        nav.chat_open = false;
        nav.pending_space.reset();
        sync_open_room(nav);
        render();
        room_list_->focus_spaces_toggle();
        return true;
    }
    if (key.name == "escape" && nav.spaces_open) {
        nav.spaces_open = false;
        nav.pending_space.reset();
        sync_open_room(nav);
        request_redraw();
        return true;
    }
    if (room_details_key(key.press()))
        return true;
    if (!nav.sidebar.layout_wide && key.alt && key.name == "left" && nav.chat_open) {
        back_to_rooms();
        return true;
    }
    return false;
}

void MainWindow::navigation_key_down(const Key& key) {
    NavigationState& nav = shell_.nav;
    Sidebar& sidebar = nav.sidebar;
    const FocusRole role = room_list_->focused_role();
    // An invite is answered only from the room list or the window itself, never while the
    // keys are typed somewhere else.
    if (role == FocusRole::room_list || root_focused()) {
        if (sidebar.selected_index && sidebar.rooms[*sidebar.selected_index].summary.is_invite &&
            (key.name == "enter" || key.name == "delete" || key.name == "backspace")) {
            answer_invite(sidebar.rooms[*sidebar.selected_index].key(), key.name == "enter");
            request_redraw();
            return;
        }
    }
    // A composer keeps its keys: of the room list's and the timeline's, only the search key
    // reaches past it, so a key a button leaves alone never opens another room.
    const QWidget* focused = QApplication::focusWidget();
    const bool in_composer =
        composer_has_keyboard() || (focused && thread_composer_widget_->isAncestorOf(focused));
    if (in_composer) {
        if (key.control && !key.alt && !key.platform && !key.shift && key.name == "f") {
            nav.chat_open = false;
            sync_open_room(nav);
            room_list_->focus_search();
            request_redraw();
        }
        return;
    }
    // Enter on a room of the wide list opens it and puts the keyboard where its messages are
    // written.
    if (key.name == "enter" && key.plain() && !key.shift && sidebar.layout_wide &&
        role == FocusRole::room_list && selected_room(sidebar)) {
        open_selected_room();
        render();
        focus_composer_or_content();
        request_redraw();
        return;
    }
    if (key.control && !key.alt && !key.platform) {
        TimelineState* timeline = shell_.timeline.get();
        bool done = true;
        if (key.name == "end" || key.name == "home") {
            if (timeline)
                timeline_jump(*timeline, key.name == "end");
        } else if (key.name == "pageup") {
            if (nav.has_account)
                request_older_history();
            else if (timeline)
                timeline_demo_prepend(*timeline);
        } else if (key.name == "pagedown") {
            if (!nav.has_account && timeline)
                timeline_demo_append(*timeline);
        } else if (key.name == "f") {
            nav.chat_open = false;
            sync_open_room(nav);
            room_list_->focus_search();
        } else {
            done = false;
        }
        if (done) {
            chat_->timeline_view().redraw_all();
            request_redraw();
            return;
        }
    }
    // What the room list left to the window (enter on a room of the narrow list, escape on the
    // search once no overlay took it), and its selection and search keys from the window's
    // root and the timeline, which have no list of their own; from any other view they do
    // nothing.
    if (role == FocusRole::room_list || (role == FocusRole::search && key.name == "escape") ||
        root_focused() || (chat_visible() && chat_->timeline_view().hasFocus()))
        room_list_->handle_key(key.press(), key.typed);
}

} // namespace pomeli
