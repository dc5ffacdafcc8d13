// The room list column's widgets: focus, the list anchor, the listeners and the keys.
#include "dezazo-rurodir/src/room_list/room_list_column.hpp"

#include "dezazo-rurodir/src/room_list/room_list_rows_view.hpp"
#include "dezazo-rurodir/src/room_list/scrollbar_view.hpp"
#include "dezazo-rurodir/src/theme/key_names.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QWheelEvent>

#include <algorithm>

namespace pomeli {

// Turns clicks, wheel turns and keys into changes of the window's navigation state, then asks the
// host for a redraw that shows them. Clicks on a room row, the unread filter, the spaces toggle or
// a space choice carry the account and revision they were drawn with and act only while row_guard
// accepts both. A key passes leaves_key, which hands some back to the window, and then handle_key,
// where the first matching block takes it. The scroll offset is shared with the rows view and the
// scrollbar through scroll_: 0 at the top, negative further down.
RoomListColumn::RoomListColumn(QWidget* parent, RoomListHost& host)
    : QWidget(parent), host_(host), scroll_(std::make_shared<ScrollHandle>()) {
    setObjectName("room-list");
    // Its paint fills every pixel, so the window draws no background beneath it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    header_ = new Element(this, "room-list-header");
    menu_button_ = new Element(header_, "menu-button");
    // Click focus keeps the controls out of Qt's own tab chain; focus otherwise moves through the
    // focus methods below.
    menu_button_->setFocusPolicy(Qt::ClickFocus);
    search_ = new Element(this, "room-search");
    search_->setFocusPolicy(Qt::ClickFocus);
    search_->setCursor(Qt::IBeamCursor);
    search_->setAttribute(Qt::WA_InputMethodEnabled);
    groups_ = new QWidget(this);
    groups_->setObjectName("room-groups");
    spaces_toggle_ = new Element(this, "spaces-toggle");
    spaces_toggle_->setFocusPolicy(Qt::ClickFocus);
    space_list_ = new QWidget(this);
    space_list_->setObjectName("space-choices");
    // A scroll moves the rows at once and draws the newly shown ones with the next frame.
    const auto scrolled = [this] {
        layout_children();
        host_.request_redraw();
    };
    rooms_ = new RowsView(this, scroll_, scrolled);
    // The scrollbar is a child of the rows view and so a sibling of the rows, which is why
    // render_rows raises it after adding rows.
    scrollbar_ = new ScrollbarView(rooms_, HandleTarget{scroll_}, scrolled);
    scrollbar_->setObjectName("room-scrollbar");
    footer_ = new Element(this, "room-list-footer");
    empty_filter_ = new Element(footer_, "empty-rooms-filter");
    unread_filter_ = new Element(footer_, "unread-filter");
    unread_filter_->setFocusPolicy(Qt::ClickFocus);
    // These five take the keyboard focus and have a border drawn from it. The casts give the
    // initializer list a single element type.
    for (QWidget* w : {static_cast<QWidget*>(search_), static_cast<QWidget*>(spaces_toggle_),
                       static_cast<QWidget*>(rooms_), static_cast<QWidget*>(unread_filter_),
                       static_cast<QWidget*>(menu_button_)})
        w->installEventFilter(this);
    // Watched for wheel turns. Qt passes a wheel event that a child ignores on to its parent, so
    // turns over a choice can arrive here too.
    space_list_->installEventFilter(this);
}

RoomListColumn::~RoomListColumn() = default;

// Focus changes redraw the borders that follow the focus.
bool RoomListColumn::eventFilter(QObject* watched, QEvent* event) {
    // The event itself goes on to its widget. Rendering reads the focus back with hasFocus, so
    // asking for a redraw is enough.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
        host_.request_redraw();
    if (watched == space_list_ && event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        const int content =
            static_cast<int>(space_choices(host_.navigation().sidebar).size()) * space_row_height;
        // Choices shorter than the widget would give a negative limit; 0 keeps the bounds of the
        // clamp below in order.
        const int limit = std::max(content - space_list_->height(), 0);
        // A wheel notch is 120 units and moves one row. Turning up gives a positive delta and
        // lowers the scroll; a delta of -240 scrolls two rows further down.
        space_scroll_ =
            std::clamp(space_scroll_ - wheel->angleDelta().y() / 120 * space_row_height, 0, limit);
        host_.request_redraw();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// The keys the column leaves to the window behind it: the menu button's (the menu's), those
// with control, alt or super but the selection's, enter or space on a control that acts on
// its release, tab off the wide list into the chat column, enter, delete and backspace on a
// room (the window opens it or answers its invite), and escape on the search (the window's
// overlays close first; the window hands it back to clear the text).
bool RoomListColumn::leaves_key(const KeyPress& key) const {
    const NavigationState& state = host_.navigation();
    const FocusRole role = focused_role();
    // The menu button has no role in focused_role, so its keys leave here as well.
    if (role == FocusRole::none)
        return true;
    // Up and down go on with any modifier held, so control and down still reaches handle_key,
    // while control and home is left to the window.
    if ((key.control || key.alt || key.platform) && key.name != "up" && key.name != "down")
        return true;
    const bool plain = !key.control && !key.alt && !key.shift && !key.platform;
    const bool side_panel = state.details_open || state.notifications_open || state.devices_open;
    // The last term holds in the wide layout, and in the narrow one while no chat is open.
    if (plain && (key.name == "enter" || key.name == "space") && !side_panel &&
        !(!state.wide && state.chat_open)) {
        if (role == FocusRole::filters && state.has_account)
            return true;
        if (spaces_toggle_focused() && !state.wide && state.has_account &&
            has_choosable_spaces(state.sidebar))
            return true;
    }
    if (role == FocusRole::room_list) {
        // Shift with tab, and tab in the narrow layout, go on to handle_key.
        if (key.name == "tab" && !key.shift && state.wide)
            return true;
        if (key.name == "enter" || key.name == "delete" || key.name == "backspace")
            return true;
    }
    return role == FocusRole::search && key.name == "escape";
}

// Receives keys pressed on the column and those its focused children leave unhandled, which Qt
// passes up to the parent. The layout is refreshed first because leaves_key decides by the wide
// flag. An ignored event travels on to the widget behind the column.
void RoomListColumn::keyPressEvent(QKeyEvent* event) {
    host_.refresh_layout();
    const auto modifiers = event->modifiers();
    // The values are positional: name, control, alt, shift, platform. Qt reports shift with tab as
    // Key_Backtab, so that key counts as shift by itself.
    const KeyPress key{key_name(*event), modifiers.testFlag(Qt::ControlModifier),
                       modifiers.testFlag(Qt::AltModifier),
                       modifiers.testFlag(Qt::ShiftModifier) || event->key() == Qt::Key_Backtab,
                       modifiers.testFlag(Qt::MetaModifier)};
    const QString typed = key.name == "space" ? QStringLiteral(" ") : event->text();
    if (leaves_key(key) || !handle_key(key, typed)) {
        event->ignore();
        return;
    }
    // Reached only for a taken key: one left to the window may be the very press that waits for
    // its release.
    host_.interrupt_key_press();
    event->accept();
}

// Tab is a key of the room list's own handlers, never the toolkit's focus chain.
bool RoomListColumn::focusNextPrevChild(bool) {
    // A child that doesn't override this asks its parent, so the answer covers the focused control
    // too. On false Qt delivers tab as an ordinary key press.
    return false;
}

void RoomListColumn::focus_search() {
    search_->setFocus(Qt::OtherFocusReason);
}
void RoomListColumn::focus_rooms() {
    rooms_->setFocus(Qt::OtherFocusReason);
}
void RoomListColumn::focus_filters() {
    unread_filter_->setFocus(Qt::OtherFocusReason);
}
// isVisible is also false when a parent is hidden; the focus then stays where it was.
bool RoomListColumn::focus_menu_button() {
    if (!menu_button_->isVisible())
        return false;
    menu_button_->setFocus(Qt::OtherFocusReason);
    return true;
}
bool RoomListColumn::focus_spaces_toggle() {
    if (!spaces_toggle_->isVisible())
        return false;
    spaces_toggle_->setFocus(Qt::OtherFocusReason);
    return true;
}
bool RoomListColumn::menu_button_focused() const {
    return QApplication::focusWidget() == menu_button_;
}
bool RoomListColumn::spaces_toggle_focused() const {
    return QApplication::focusWidget() == spaces_toggle_;
}

// Maps the focused widget to the role the key handling works with. A focus outside the column, on
// the menu button or nowhere at all gives none.
FocusRole RoomListColumn::focused_role() const {
    const QWidget* focused = QApplication::focusWidget();
    if (!focused)
        return FocusRole::none;
    if (focused == search_)
        return FocusRole::search;
    if (focused == unread_filter_)
        return FocusRole::filters;
    // isAncestorOf does not count the widget itself, hence the separate comparison.
    if (focused == rooms_ || rooms_->isAncestorOf(focused))
        return FocusRole::room_list;
    if (focused == spaces_toggle_ || space_list_->isAncestorOf(focused))
        return FocusRole::spaces;
    return FocusRole::none;
}

bool RoomListColumn::holds_press_target(const QWidget* widget) const {
    return widget && (widget == unread_filter_ || widget == spaces_toggle_ ||
                      widget == space_list_ || space_list_->isAncestorOf(widget));
}

// Moves the existing rows at once; rows that come into view are filled by the next drawing, which
// the caller requests.
void RoomListColumn::list_to_top() {
    scroll_->offset_y = 0.0f;
    layout_children();
}

// Must run before the sidebar is updated, since it reads the old order. At offset -160 the anchor
// is visible index 2, as 160 / 74 is about 2.16. A later capture replaces an earlier one.
void RoomListColumn::capture_list_anchor() {
    anchor_ = capture_room_list_anchor(host_.navigation().sidebar,
                                       static_cast<float>(room_row_height), scroll_->offset_y);
}

// Must run after the update and uses the anchor up. If the anchored room went from index 2 to 3,
// offset -160 becomes -234, one row of 74 px further. layout_children then holds the result within
// the new length of the list.
void RoomListColumn::restore_list_anchor() {
    if (!anchor_)
        return;
    scroll_->offset_y =
        restore_room_list_anchor(host_.navigation().sidebar, *anchor_,
                                 static_cast<float>(room_row_height), scroll_->offset_y);
    anchor_.reset();
    layout_children();
}

// Refuses a click whose element was drawn for another account or an earlier navigation revision,
// or that comes while the list is not interactive.
bool RoomListColumn::row_guard(AccountId account, std::uint64_t revision) const {
    const Sidebar& sidebar = host_.navigation().sidebar;
    return sidebar.list_interactive && sidebar.account_id == account &&
           sidebar.navigation_revision == revision;
}

// Scrolls by the least amount that shows the selected row whole. With a 300 px viewport at the
// top, position 5 spans 370 to 444, so the distance becomes 144 and offset_y -144. The offset
// alone is written; the rows move with the next layout.
void RoomListColumn::scroll_to_selection() {
    const Sidebar& sidebar = host_.navigation().sidebar;
    if (!sidebar.selected_index)
        return;
    // selected_index points into rooms while visible lists such indexes in shown order, so the
    // row's position has to be looked up. A selection hidden by a filter leaves the scroll alone.
    const auto found =
        std::find(sidebar.visible.begin(), sidebar.visible.end(), *sidebar.selected_index);
    if (found == sidebar.visible.end())
        return;
    const float top = static_cast<float>((found - sidebar.visible.begin()) * room_row_height);
    const float viewport = static_cast<float>(rooms_->height());
    float offset = -scroll_->offset_y;
    if (top < offset)
        offset = top;
    else if (top + room_row_height > offset + viewport)
        offset = top + room_row_height - viewport;
    scroll_->offset_y = -std::max(offset, 0.0f);
}

// The layout is refreshed before the guard, so the guard compares with the state as it stands
// then. A refused guard or selection changes nothing further. sync_open_room runs last of the
// state changes, when the room is selected and chat_open is set.
void RoomListColumn::on_room_row_click(const RoomKey& key, AccountId account,
                                       std::uint64_t revision) {
    host_.refresh_layout();
    if (!row_guard(account, revision))
        return;
    NavigationState& state = host_.navigation();
    if (!select_room(state.sidebar, key))
        return;
    host_.open_selected_room();
    state.chat_open = true;
    sync_open_room(state);
    focus_rooms();
    host_.request_redraw();
}

void RoomListColumn::on_room_row_right_press(const RoomKey& key, QPoint position) {
    host_.navigation().sidebar.room_notice.reset();
    host_.open_room_menu(key, position);
    host_.request_redraw();
}

// The filter changes which rows exist, so the old scroll distance means nothing and the list
// returns to its top. The focus stays on the filter for the next key.
void RoomListColumn::on_unread_filter_click(AccountId account, std::uint64_t revision) {
    host_.refresh_layout();
    if (!row_guard(account, revision))
        return;
    Sidebar& sidebar = host_.navigation().sidebar;
    set_unread_only(sidebar, !sidebar.unread_only);
    list_to_top();
    unread_filter_->setFocus(Qt::OtherFocusReason);
    host_.request_redraw();
}

// Keeps the scroll position; if the list gets shorter, layout_children pulls the offset back in
// the next drawing.
void RoomListColumn::on_empty_rooms_filter_click() {
    Sidebar& sidebar = host_.navigation().sidebar;
    set_show_empty(sidebar, !sidebar.show_empty);
    host_.request_redraw();
}

void RoomListColumn::on_spaces_toggle_click(AccountId account, std::uint64_t revision) {
    host_.refresh_layout();
    if (!row_guard(account, revision))
        return;
    NavigationState& state = host_.navigation();
    state.spaces_open = !state.spaces_open;
    sync_open_room(state);
    focus_rooms();
    host_.request_redraw();
}

// When set_space_filter refuses the key, the space list stays open and the scroll is untouched.
// Otherwise the list closes and the rooms start from their top.
void RoomListColumn::on_space_choice_click(const std::optional<RoomKey>& key, AccountId account,
                                           std::uint64_t revision) {
    host_.refresh_layout();
    if (!row_guard(account, revision))
        return;
    NavigationState& state = host_.navigation();
    if (!set_space_filter(state.sidebar, key))
        return;
    state.spaces_open = false;
    sync_open_room(state);
    list_to_top();
    focus_rooms();
    host_.request_redraw();
}

void RoomListColumn::on_group_click(const std::optional<std::string>& tag) {
    set_group_filter(host_.navigation().sidebar, tag);
    list_to_top();
    host_.request_redraw();
}

// Blocks are tried in order and a block that takes the key returns. The method is public, so it
// also handles keys that leaves_key would hand to the window, such as escape in the search.
bool RoomListColumn::handle_key(const KeyPress& key, const QString& typed) {
    NavigationState& state = host_.navigation();
    Sidebar& sidebar = state.sidebar;
    const FocusRole focused = focused_role();
    // The window's width, not the column's, decides between the wide and the narrow layout.
    const float viewport = static_cast<float>(window()->width());

    // Tab among the filters, the search, the list and the space list.
    const auto choices = space_choices(sidebar);
    // Relies on space_choices giving at least one entry, because back() on an empty vector is
    // undefined.
    const std::optional<RoomKey> last_rail = choices.back().key;
    if (auto step = filter_key_down(state, focused, key, viewport, last_rail)) {
        switch (step->target) {
        case FocusRole::search:
            focus_search();
            break;
        case FocusRole::filters:
            unread_filter_->setFocus(Qt::OtherFocusReason);
            break;
        case FocusRole::room_list:
            focus_rooms();
            break;
        case FocusRole::spaces:
            // Into the space list, through its entries, and out to the neighbouring stops.
            switch (focus_space_list(state, step->forward, focused == FocusRole::spaces)) {
            // The keyboard stays on the toggle while the entries are walked; render_spaces marks
            // the entry held in pending_space.
            case SpaceListFocus::list:
                spaces_toggle_->setFocus(Qt::OtherFocusReason);
                break;
            case SpaceListFocus::leave_forward:
                host_.focus_content();
                break;
            case SpaceListFocus::leave_backward:
                focus_rooms();
                break;
            }
            break;
        case FocusRole::rail_edit:
            // rail_focus wraps an optional key in another optional; a missing value and an empty
            // key both arrive as no key.
            host_.focus_rail_edit(step->rail_focus.value_or(std::nullopt));
            break;
        case FocusRole::content:
            host_.focus_content();
            break;
        case FocusRole::none:
            break;
        }
        host_.request_redraw();
        return true;
    }

    const bool activate = key.name == "enter" || key.name == "space";
    if (activate && focused == FocusRole::filters) {
        activate_unread_filter(state);
        list_to_top();
        unread_filter_->setFocus(Qt::OtherFocusReason);
        host_.request_redraw();
        return true;
    }
    if (activate && focused == FocusRole::spaces) {
        const auto result = activate_space_list(state, viewport, true, std::nullopt);
        if (result == SpaceListActivation::chosen)
            list_to_top();
        if (result != SpaceListActivation::nothing) {
            spaces_toggle_->setFocus(Qt::OtherFocusReason);
            host_.request_redraw();
        }
        // Taken even when nothing was chosen, so the key does not fall through to the blocks
        // below.
        return true;
    }

    const bool narrow = !is_wide_viewport(viewport);
    if (narrow && !state.chat_open && key.name == "enter") {
        if (focused == FocusRole::search) {
            // Enter in the search keeps the selection only if it is a joined room among the
            // visible rows. Otherwise the first row is selected, so that the room opened is one
            // the search shows.
            const bool selection_shown =
                sidebar.selected_index &&
                !sidebar.rooms[*sidebar.selected_index].summary.is_invite &&
                std::find(sidebar.visible.begin(), sidebar.visible.end(),
                          *sidebar.selected_index) != sidebar.visible.end();
            if (!selection_shown)
                move_selection(sidebar, SelectionMove::first);
        }
        if (!sidebar.visible.empty()) {
            host_.open_selected_room();
            state.chat_open = true;
            sync_open_room(state);
            focus_rooms();
            host_.request_redraw();
        }
        // With no visible rooms the key is still taken, but nothing opens.
        return true;
    }

    // Shift is not counted, so tab and shift with tab act alike below: from the search to the
    // list, from elsewhere to the search.
    const bool modified = key.control || key.alt || key.platform;
    if (key.name == "tab" && !modified) {
        if (focused == FocusRole::search)
            focus_rooms();
        else
            focus_search();
        host_.request_redraw();
        return true;
    }
    if (key.name == "enter" && focused == FocusRole::search) {
        focus_rooms();
        host_.request_redraw();
        return true;
    }
    // In the search, home and end select no room; as they type no text, they end at the last
    // return of the text part.
    const bool in_search = focused == FocusRole::search;
    std::optional<SelectionMove> move;
    if (key.name == "up")
        move = SelectionMove::previous;
    else if (key.name == "down")
        move = SelectionMove::next;
    else if (key.name == "home" && !in_search)
        move = SelectionMove::first;
    else if (key.name == "end" && !in_search)
        move = SelectionMove::last;
    if (move) {
        if (move_selection(sidebar, *move))
            scroll_to_selection();
        // Runs even when the selection did not move, so up on the first row opens that room again.
        host_.open_selected_room();
        sync_open_room(state);
        host_.request_redraw();
        return true;
    }
    if (!in_search)
        return false;

    // Edited as a copy, so that refresh_visible_rooms receives the new text while the sidebar
    // still holds the old one.
    std::string query = sidebar.query;
    if (key.name == "escape") {
        query.clear();
    } else if (key.name == "backspace") {
        // Drop the last character, not the last byte.
        if (!query.empty())
            query.resize(mx::char_start(query, query.size() - 1));
    } else if (modified) {
        // Escape and backspace are tested before this, so modifiers do not hold them back; other
        // modified keys are taken without changing the text.
        return true;
    } else if (!typed.isEmpty()) {
        append_typed_text(query, to_utf8(typed));
    } else {
        return true;
    }
    refresh_visible_rooms(sidebar, std::move(query));
    list_to_top();
    host_.request_redraw();
    return true;
}

} // namespace pomeli
