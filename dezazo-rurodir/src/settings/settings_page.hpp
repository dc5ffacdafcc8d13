// The settings page the menu drawer shows in place of its menu list: every setting as a
// control, drawn from the shell's preferences each time and handing every change to the window.
// The pointer reaches every control; the keyboard moves between the three switch rows of
// debug, read receipts and deleted messages and flips them.
#pragma once

#include "dezazo-rurodir/src/settings/settings_file.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>

class QScrollArea;

namespace pomeli {

class Element;

struct SettingsPageInputs {
    Settings settings;
    Theme effective_theme = Theme::light;
    AccentColor current_accent = AccentColor::blue;
    std::uint8_t cursor = 0; // the keyboard's row: 0 debug, 1 read receipts, 2 deleted messages
    Palette palette = default_palette();
};

struct SettingsPageListeners {
    std::function<void()> toggle_debug;
    std::function<void()> toggle_read_receipts;
    std::function<void()> toggle_hide_deleted;
    std::function<void()> toggle_system_accent;
    std::function<void(Theme)> choose_theme;
    std::function<void(AccentColor)> choose_accent;
    std::function<void(AppIcon)> choose_icon;
    std::function<void(AutoNight)> set_auto_night;
    std::function<void(FontChoice)> set_font;
    // Keys: move the row (true: down), flip the selected row, leave the page.
    std::function<void(bool forward)> move_cursor;
    std::function<void()> flip_row;
    std::function<void()> close;
};

class SettingsPage : public QWidget {
    Q_OBJECT
  public:
    explicit SettingsPage(QWidget* parent = nullptr);
    ~SettingsPage() override;

    void set_listeners(SettingsPageListeners listeners);
    void render(const SettingsPageInputs& inputs);
    // The page's keyboard focus: it sits on the debug row, whichever row is selected.
    void focus_page();
    bool page_focused() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void lay_out();
    void lay_out_content();
    bool page_key(const QKeyEvent& key);
    void show_selected_row();

    SettingsPageInputs inputs_;
    SettingsPageListeners listeners_;
    QScrollArea* scroll_;
    QWidget* content_;
    Element* title_;
    Element* appearance_title_;
    Element* privacy_title_;
    Element* auto_night_label_;
    Element* font_label_;
    // The three keyboard rows in cursor order, then the system accent row.
    std::array<Element*, 3> rows_{};
    Element* system_accent_row_;
    std::array<Element*, theme_count> themes_{};
    std::array<Element*, accent_count> accents_{};
    std::array<Element*, 3> icons_{};
    std::array<Element*, 3> auto_night_options_{};
    std::array<Element*, 3> font_options_{};
};

} // namespace pomeli
