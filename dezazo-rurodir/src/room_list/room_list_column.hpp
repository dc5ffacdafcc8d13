// The room list column: header with the selected space, the search field, group chips, the
// narrow layout's space list, the room rows with their scrollbar, and the footer with counts
// and the two list filters. It keeps no state of its own beyond its widgets: it draws from the
// window's navigation state and hands every click to the window's listeners.
#pragma once

#include "dezazo-rurodir/src/room_list/room_list_anchor.hpp"
#include "dezazo-rurodir/src/room_list/room_navigation.hpp"
#include "dezazo-rurodir/src/room_list/scrollbar.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"

#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class QImage;

namespace pomeli {

class ScrollbarView;

// What the column needs of the window around it.
class RoomListHost {
  public:
    virtual ~RoomListHost() = default;
    virtual NavigationState& navigation() = 0;
    virtual Palette palette() const = 0;
    // The status label of the footer while a session is present.
    virtual QString status_label() const = 0;
    // Records the layout (wide from 800 px) and brings the opened room up to date.
    virtual void refresh_layout() = 0;
    virtual void open_selected_room() = 0;
    virtual void answer_invite(const RoomKey& key, bool accept) = 0;
    virtual void open_room_menu(const RoomKey& key, QPoint position) = 0;
    // The room whose menu is open, whose row is drawn marked as the one it acts on.
    virtual std::optional<RoomKey> menu_room() const = 0;
    virtual void toggle_menu() = 0;
    // Focus moves that leave the column.
    virtual void focus_content() = 0;
    virtual void focus_rail_edit(const std::optional<RoomKey>& entry) = 0;
    // Draws the whole window again from its state (coalesced).
    virtual void request_redraw() = 0;
    // The column took a key: an enter or space waiting for its release elsewhere chooses
    // nothing.
    virtual void interrupt_key_press() = 0;
    // The ready picture of an avatar URI; rows without one draw initials.
    virtual std::shared_ptr<const QImage> avatar(const std::string& uri) const {
        (void)uri;
        return nullptr;
    }
};

inline constexpr int room_row_height = 74; // 70 px and a 2 px border above and below

class RoomListColumn : public QWidget {
    Q_OBJECT
  public:
    RoomListColumn(QWidget* parent, RoomListHost& host);
    ~RoomListColumn() override;

    // Brings every element up to date from the window's state; listeners set here capture the
    // values of this drawing.
    void render();

    void focus_search();
    void focus_rooms();
    void focus_filters();
    // False when the button is not shown (the wide layout).
    bool focus_menu_button();
    bool menu_button_focused() const;
    // The narrow layout's space list toggle; false when it is not shown.
    bool focus_spaces_toggle();
    bool spaces_toggle_focused() const;
    FocusRole focused_role() const;
    // Whether `widget` is one of the controls an enter or space press waits on for its release:
    // the filters row, the narrow layout's spaces toggle, or the space list.
    bool holds_press_target(const QWidget* widget) const;
    // Scrolls the room list back to its first row.
    void list_to_top();
    // Keeps the first shown room at its place across an update of the list.
    void capture_list_anchor();
    void restore_list_anchor();
    // The room list's part of the window's navigation keys (tab among its controls, the
    // selection, the narrow layout's enter, the search text); true when taken.
    bool handle_key(const KeyPress& key, const QString& typed);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct RowRecord;
    class RowsView;

    void layout_children();
    bool leaves_key(const KeyPress& key) const;
    void render_header(const Palette& palette);
    void render_search(const Palette& palette);
    void render_groups(const Palette& palette);
    void render_spaces(const Palette& palette);
    void render_rows(const Palette& palette);
    void render_footer(const Palette& palette);
    bool row_guard(AccountId account, std::uint64_t revision) const;
    void scroll_to_selection();
    Element* pooled(std::vector<Element*>& pool, std::size_t index, QWidget* parent);

    // Listeners.
    void on_room_row_click(const RoomKey& key, AccountId account, std::uint64_t revision);
    void on_room_row_right_press(const RoomKey& key, QPoint position);
    void on_unread_filter_click(AccountId account, std::uint64_t revision);
    void on_empty_rooms_filter_click();
    void on_spaces_toggle_click(AccountId account, std::uint64_t revision);
    void on_space_choice_click(const std::optional<RoomKey>& key, AccountId account,
                               std::uint64_t revision);
    void on_group_click(const std::optional<std::string>& tag);

    RoomListHost& host_;
    Element* header_;
    Element* menu_button_;
    Element* search_;
    QWidget* groups_;
    std::vector<Element*> chips_;
    Element* spaces_toggle_;
    QWidget* space_list_;
    std::vector<Element*> space_rows_;
    RowsView* rooms_;
    // One pooled row per shown position: the row, its accept and its reject button.
    std::vector<std::array<Element*, 3>> rows_;
    std::shared_ptr<ScrollHandle> scroll_;
    ScrollbarView* scrollbar_;
    Element* footer_;
    Element* empty_filter_;
    Element* unread_filter_;
    // Heights of the variable parts, from the last drawing.
    int groups_height_ = 0;
    bool spaces_shown_ = false;
    int space_list_height_ = 0;
    // How far the space list is scrolled; it shows at most 192 px of choices.
    int space_scroll_ = 0;
    bool narrow_ = false;
    std::optional<RoomListAnchor> anchor_;
    // What the column, the rows' area and the scrollbar were last asked to paint with.
    std::optional<Palette> drawn_palette_;
    bool rooms_drawn_ = false;
    std::tuple<float, float, int> scrollbar_drawn_{0.0f, 0.0f, -1};
};

} // namespace pomeli
