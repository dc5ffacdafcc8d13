// The navigation rail of the wide layout: the menu button "rail-menu", the painted entry list
// "navigation-rail" (all conversations, then the account's spaces) and the edit button
// "rail-edit", with the entries' tooltips. It draws what the window hands it and passes every
// click to the window's listeners.
#pragma once

#include "dezazo-rurodir/src/room_list/sidebar.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace pomeli {

class Element;

inline constexpr int rail_entry_height = 63;

struct RailInputs {
    std::vector<SpaceChoice> entries; // the visible entries, all conversations first
    std::optional<RoomKey> focused;
    // The entries' avatar pictures where the avatar store has them, else null (a disc with the
    // entry's face text stands in).
    std::vector<std::shared_ptr<const QImage>> avatars;
    // Captured for the row guard of a click.
    AccountId account = 0;
    std::uint64_t revision = 0;
    Theme theme = Theme::light;
    // The edit panel is open: its button shows it.
    bool edit_open = false;
};

struct RailListeners {
    std::function<void()> menu;
    std::function<void(const std::optional<RoomKey>& key, AccountId account,
                       std::uint64_t revision)>
        entry;
    std::function<void()> edit;
    // A key without control, alt or super on the entry list or the edit button, by its name;
    // true when taken. The menu button's keys are the menu's, left to the window.
    std::function<bool(std::string_view name, bool shift, bool held)> key;
};

// The small frameless box shown beside a hovered or keyboard-focused entry.
class RailTooltip : public QWidget {
    Q_OBJECT
  public:
    explicit RailTooltip(QWidget* parent);
    void show_text(const QString& text, Theme theme, QPoint left_middle);
    QString text() const { return text_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    Theme theme_ = Theme::light;
};

class NavigationRail : public QWidget {
    Q_OBJECT
  public:
    // The tooltip lies over the window, so it is made a child of `tooltip_parent`.
    NavigationRail(QWidget* parent, QWidget* tooltip_parent);

    void set_listeners(RailListeners listeners);
    void render(const RailInputs& inputs, const Palette& palette);

    void focus_menu();
    void focus_list();
    void focus_edit();
    bool menu_focused() const;
    bool list_focused() const;
    bool edit_focused() const;
    QWidget& list();
    QWidget& edit_button();
    // Where entry `position` lies in the list's coordinates as last laid out.
    QRect entry_rect(std::size_t position) const;
    // Puts the focused entry's top at the top of the list and shows its tooltip.
    void scroll_to_focused();
    void hide_tooltip();
    const RailTooltip& tooltip() const { return *tooltip_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    class EntryList;
    void lay_out();
    void show_tooltip(std::size_t position);

    RailInputs inputs_;
    Palette palette_{};
    bool drawn_ = false; // rendered at least once
    RailListeners listeners_;
    Element* menu_;
    EntryList* list_;
    Element* edit_;
    RailTooltip* tooltip_;
};

} // namespace pomeli
