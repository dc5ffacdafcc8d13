// The main window as far as the room list goes: the room list column beside the chat column,
// the 800 px layout switch, and the window's own listeners the column calls. Without an
// account it shows the offline demonstration's rooms.
#pragma once

#include "dezazo-rurodir/chat_column.hpp"
#include "dezazo-rurodir/element.hpp"
#include "dezazo-rurodir/engine_pump.hpp"
#include "dezazo-rurodir/room_list_column.hpp"
#include "zidaru-zozado/commands.hpp"

#include <QTimer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>

namespace pomeli {

struct RoomMenuRequest {
    RoomKey key;
    QPoint position;
};

class MainWindow : public QWidget, public RoomListHost {
    Q_OBJECT
  public:
    explicit MainWindow(NavigationState state, ActiveAccount active = {},
                        BackgroundAccounts background = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Draws the window from its state now; request_redraw coalesces into one of these.
    void render();
    RoomListColumn& room_list() { return *room_list_; }
    ChatColumn& chat_column() { return *chat_; }
    // The timeline of the room open in the chat column, or none.
    const std::shared_ptr<TimelineState>& timeline() const { return timeline_; }

    // The window's state: tests and the engine pump change it, then ask for a redraw.
    NavigationState& navigation() override { return state_; }
    const std::optional<engine::Command>& pending_command() const {
        return active_.pending_command;
    }
    ActiveAccount& active_account() { return active_; }
    BackgroundAccounts& background() { return background_; }
    // One pass of the engine pump; the window runs one 16 ms after the end of the last.
    void pump_pass();
    const std::optional<RoomMenuRequest>& room_menu() const { return room_menu_; }
    bool menu_open() const { return menu_open_; }
    void set_theme(std::uint8_t theme);
    std::uint8_t effective_theme() const { return theme_; }
    // Re-evaluates the theme in force from the settings, the clock and the desktop's
    // appearance; the window runs it every 60 s so the night theme follows the hour.
    void night_theme_tick();

    // RoomListHost.
    Palette palette() const override;
    QString status_label() const override;
    void refresh_layout() override;
    void open_selected_room() override;
    void answer_invite(const RoomKey& key, bool accept) override;
    void open_room_menu(const RoomKey& key, QPoint position) override;
    void toggle_menu() override;
    void focus_content() override;
    void focus_rail_edit(const std::optional<RoomKey>& entry) override;
    void request_redraw() override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void changeEvent(QEvent* event) override;

  private:
    void layout_columns();
    void render_chat(const Palette& palette);
    void back_to_rooms();

    NavigationState state_;
    std::uint8_t theme_ = 0;
    ActiveAccount active_;
    BackgroundAccounts background_;
    QTimer pump_;
    QTimer night_theme_;
    // The settings' theme and auto-night values; the settings file joins with its own view.
    std::uint8_t theme_setting_;
    std::uint8_t auto_night_ = 0;
    bool system_dark_ = false;
    std::optional<RoomMenuRequest> room_menu_;
    bool menu_open_ = false;
    bool redraw_queued_ = false;
    void update_timeline();

    RoomListColumn* room_list_;
    ChatColumn* chat_;
    std::shared_ptr<TimelineState> timeline_;
    std::optional<RoomKey> timeline_room_;
    // The demonstration keeps each room's timeline, rows and place, for when it is reopened.
    std::map<RoomKey, std::shared_ptr<TimelineState>> demo_timelines_;
};

} // namespace pomeli
