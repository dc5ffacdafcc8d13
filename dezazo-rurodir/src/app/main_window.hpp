// The Qt window of the shell: the room list column beside the chat column, the 800 px layout
// switch, the shell's timers (engine pump, night theme) and the window's own listeners the
// columns call. Without an account it shows the offline demonstration.
#pragma once

#include "dezazo-rurodir/src/app/engine_pump.hpp"
#include "dezazo-rurodir/src/app/panel_opener.hpp"
#include "dezazo-rurodir/src/app/shell.hpp"
#include "dezazo-rurodir/src/room_list/room_list_column.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/timeline/chat_column.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pomeli {

class DesktopQuery;
class DeviceDialogsView;
class GroupsLayer;
class MenuDrawer;
class NavigationRail;
class NewRoomLayer;
enum class DialogKey : std::uint8_t;
class NotificationsPanelView;
class PumpAlarm;
class RailEditPanel;
class RemovalLayer;
class RoomDetailsView;
class RoomEditView;
class RoomMenu;
class SettingsPage;
class SignInView;
class SlidingDrawer;
class ThreadPanelView;
namespace composer_view {
class ComposerWidget;
} // namespace composer_view

class MainWindow : public QWidget, public RoomListHost {
    Q_OBJECT
  public:
    // Builds the shell from the launch record with the desktop's hour and appearance.
    explicit MainWindow(ShellLaunch launch = {}, QWidget* parent = nullptr);
    explicit MainWindow(Shell shell, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Draws the window from its state now; request_redraw coalesces into one of these.
    void render();
    RoomListColumn& room_list() { return *room_list_; }
    // The navigation rail of the wide layout and its edit panel (in its drawer).
    NavigationRail& rail() { return *rail_; }
    RailEditPanel& rail_edit_panel() { return *rail_edit_; }
    bool rail_edit_shown() const;
    // The sign-in view while the window shows it instead of the chat interface, else none.
    SignInView* signin_view() const { return signin_; }
    ChatColumn& chat_column() { return *chat_; }
    // The thread panel's widget; hidden while no thread is open.
    ThreadPanelView& thread_panel_view() { return *thread_; }
    // The room details side panel; hidden while it is closed or has no room to describe.
    RoomDetailsView& room_details() { return *details_; }
    // The timeline of the room open in the chat column, or none.
    const std::shared_ptr<TimelineState>& timeline() const { return shell_.timeline; }

    // The window's state: tests and the engine pump change it, then ask for a redraw.
    Shell& shell() { return shell_; }
    NavigationState& navigation() override { return shell_.nav; }
    const std::optional<engine::Command>& pending_command() const {
        return shell_.active.pending_command;
    }
    ActiveAccount& active_account() { return shell_.active; }
    BackgroundAccounts& background() { return shell_.background; }
    // Whether the 16 ms engine pump runs: only when the launch brought a session.
    bool pump_running() const { return shell_.pump_runs; }
    // Whether a pump pass is due: false while the pump rests, waiting for a worker's message,
    // the user's input or a deadline of its own.
    bool pump_armed() const { return pump_.isActive(); }
    // The passes the pump has run, counted for the tests of its rest.
    std::uint64_t pump_passes() const { return pump_passes_; }
    // One pass of the engine pump; the window runs one 16 ms after the end of the last while
    // anything moves. True when the pass found anything to do.
    bool pump_pass();
    // The composer's Enter: sends the draft to the open room (send_composer_draft) and redraws
    // when it went. True when the message went.
    bool send_draft(ComposerBuffer& composer, std::optional<ComposerAttachment>& attachment,
                    std::vector<Mention>& mentions);
    // The thread composer's submit: the text joins the open thread panel's outgoing replies,
    // answering its reply target, and goes to the server on a following pass. Nothing happens
    // without a panel.
    void submit_thread_reply(std::string text);
    // The composer below the chat column, and the open thread panel's own (none without one).
    composer_view::ComposerWidget& composer_widget() { return *composer_widget_; }
    composer_view::ComposerWidget* thread_composer_widget() const {
        return shell_.thread_composer ? thread_composer_widget_ : nullptr;
    }
    const std::optional<RoomMenuRequest>& room_menu() const { return shell_.room_menu; }
    bool menu_open() const { return shell_.menu.open; }
    MenuDrawer& menu_drawer() { return *menu_drawer_; }
    void set_theme(Theme theme);
    Theme effective_theme() const { return shell_.effective_theme; }
    // Re-evaluates the theme in force from the settings, the clock and the desktop's
    // appearance; the window runs it every 60 s so the night theme follows the hour.
    void night_theme_tick();

    // The settings page of the menu drawer: opening it puts the keyboard on its first row,
    // closing it gives the keyboard back to the menu list.
    void set_settings_open(bool open);
    bool settings_open() const { return shell_.settings_open; }
    SettingsPage* settings_page() const { return settings_page_; }
    // The device page, shown in place of the columns while `devices_open` is set: opening it asks
    // for the account's devices afresh; closing it gives the keyboard back to the room list.
    void set_device_page_open(bool open);
    DeviceDialogsView& device_page() { return *devices_view_; }
    // The room edit dialog on the room selected in the room list (the details panel's
    // "Modifica"), shown from the next redraw; nothing for an invitation or no selection.
    void open_room_edit();
    RoomEditView& room_edit_view() { return *room_edit_view_; }
    // Whether the desktop is being asked for its accent or colour scheme right now.
    bool desktop_query_running() const;
    // Whether the 60 s night-theme step is waiting: only while the clock or the desktop can
    // change the theme.
    bool night_task_running() const { return night_theme_.isActive(); }
    // The new-chat, new-room and join dialog's layer; hidden while no dialog is open.
    NewRoomLayer& new_room_view() { return *new_room_view_; }
    // The notifications panel, which takes the whole window while it is open; opening it puts
    // the keyboard on it, closing it gives the keyboard back to the window's root.
    void set_notifications_panel_open(bool open);
    NotificationsPanelView& notifications_panel() { return *notifications_view_; }
    // Whether the 200 ms step that opens the rooms of clicked notifications waits: only while
    // the window has a notification worker.
    bool notification_task_running() const {
        return notification_alarm_ != nullptr || notification_open_.isActive();
    }
    // One such step: the room of a clicked notification, if any, opened in its account.
    void notification_open_step();

    // RoomListHost.
    Palette palette() const override;
    QString status_label() const override;
    void refresh_layout() override;
    void open_selected_room() override;
    void answer_invite(const RoomKey& key, bool accept) override;
    void open_room_menu(const RoomKey& key, QPoint position) override;
    std::optional<RoomKey> menu_room() const override;
    void toggle_menu() override;
    void focus_content() override;
    void focus_rail_edit(const std::optional<RoomKey>& entry) override;
    void request_redraw() override;
    void interrupt_key_press() override;
    std::shared_ptr<const QImage> avatar(const std::string& uri) const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void changeEvent(QEvent* event) override;

  private:
    void start_tasks();
    void open_signin_view();
    void close_signin_view(std::optional<std::string> user_id);
    void layout_columns();
    bool details_crowd_the_row() const;
    void render_chat(const Palette& palette);
    void render_thread_panel(const Palette& palette);
    // Moves focus off controls that are hidden or lead nowhere; true when the chat column
    // must take it once drawn.
    bool reconcile_focus();
    void back_to_rooms();
    // An action button of the chat column, clicked where `drawn` was shown.
    void on_event_action(const EventActionsView& drawn, std::string_view id);
    // Ends the event actions: their target and a deletion question go, the timeline takes the
    // keyboard.
    void close_event_actions();

    // The composers and their listeners (main_window_composer.cpp).
    void build_composers();
    void render_composers();

    // The navigation rail and its edit drawer (main_window_rail.cpp).
    void build_rail();
    void render_rail(const Palette& palette);
    RailContext rail_context();
    void on_rail_entry(const std::optional<RoomKey>& key, AccountId account,
                       std::uint64_t revision);
    void set_rail_edit_open(bool open);
    void build_room_menu();
    void render_room_menu(const Palette& palette);

    // The groups dialog the rail edit panel opens (main_window_groups.cpp).
    void build_groups_dialog();
    void render_groups_dialog(const Palette& palette);
    void open_groups_editor();
    void close_groups_editor();

    // The window's key handlers in the order they run (main_window_keys.cpp).
    struct Key;
    static Key key_of(const QKeyEvent& event);
    // Asks the server for the opened room's next older page (one request waits at a time).
    void request_older_history();
    void window_key_down(const Key& key, QKeyEvent& event);
    bool press_key_down(const Key& key);
    bool global_key_down(const Key& key);
    void navigation_key_down(const Key& key);
    void activate_rail_entry_key(const Key& key);
    bool rail_keys(const Key& key);
    bool rail_view_key(std::string_view name, bool shift, bool held);
    void apply_rail_edit_open(const RailEditOpen& open);
    bool tab_key(const Key& key);
    bool chat_visible() const;
    void focus_chat();
    void focus_tab_start();
    bool root_focused() const;
    bool main_key_target_focused() const;
    void focus_main_key_target();

    // The panel openers and the stacking of the window's layers (main_window_composition.cpp).
    void on_room_info_click(std::uint64_t identifier);
    void run_panel_request(const PanelRequest& request);
    bool focus_room_info_opener();
    // A plain key on the focused room information opener; true when it was the opener's.
    bool opener_key(std::string_view name, bool shift);
    void after_panel_key(std::uint8_t index, bool shift);
    void focus_next_panel(bool skip_first);
    bool room_info_focus_is_stale() const;
    void focus_composer_or_content();
    // The chat composer (any of its stops) holds the keyboard.
    bool composer_has_keyboard() const;
    void stack_layers();

    // The menu drawer: drawing it, its keys and its actions.
    void build_menu_drawer();
    void render_menu(const Palette& palette);
    bool menu_key_press(QKeyEvent* event);
    void set_menu_open(bool open);
    void after_menu_closed();
    void switch_to_account(AccountId account);
    void run_menu_command(MenuCommand command);
    void confirm_removal();
    void reap_removals();

    // The device page and its removal dialog (main_window_devices.cpp).
    void build_device_page();
    void render_device_page(const Palette& palette);

    // The room details panel (main_window_details.cpp).
    void build_room_details();
    bool room_details_shown() const;
    void render_room_details(const Palette& palette);
    // The details key; false when the key is not the panel's.
    bool room_details_key(const KeyPress& key);

    // The notifications panel and the opening of notified rooms (main_window_notifications.cpp).
    void build_notifications_panel();
    bool notifications_panel_shown() const;
    void close_menu_under_panel();
    // Draws the panel in place of the whole window; false when it is closed.
    bool render_notifications_panel(const Palette& palette);
    // The panel's keys and the key that opens and closes it; false when the key is not theirs.
    bool notifications_key(const KeyPress& key);
    void start_notification_task();

    // The new-chat, new-room and join dialog (main_window_new_room.cpp).
    void build_new_room_dialog();
    void render_new_room(const Palette& palette);
    void open_new_room(NewRoomMode mode);
    void close_new_room();
    DialogKey new_room_key(std::string_view name, bool shift);
    // A dialog opening notes where the keyboard was (through the menu, where it was before the
    // menu opened); its closing gives the keyboard back there while that is still shown, else
    // runs `fallback`.
    void note_dialog_opener();
    void give_back_dialog_focus(const std::function<void()>& fallback);
    // The same for the full-window pages (devices, notifications), which take each other's
    // place: the opener is the one from before the first of them, and the keyboard goes back
    // once neither is shown.
    void note_page_opener();
    void give_back_page_focus(const std::function<void()>& fallback);

    // The room edit dialog (main_window_room_edit.cpp).
    void build_room_edit();
    void render_room_edit(const Palette& palette);
    void close_room_edit();
    void pick_room_avatar();

    // The preferences' side of the window (main_window_settings.cpp).
    void start_preferences();
    void render_settings(const Palette& palette);
    void apply_room_prefs();
    void preferences_changed();
    void ask_desktop_accent();
    void ask_desktop_scheme();
    void set_desktop_dark(std::optional<bool> scheme_dark);
    bool appearance_follows_desktop() const;

    // The pump's timer step: a pass, then the next one in 16 ms, at the shell's next deadline,
    // or none until the alarm rings.
    void pump_step();
    void wake_pump();

    Shell shell_;
    QTimer pump_;
    PumpPace pump_pace_;
    PumpAlarm* pump_alarm_ = nullptr;
    PumpAlarm* notification_alarm_ = nullptr;
    bool pump_resting_ = false;
    std::uint64_t pump_passes_ = 0;
    QTimer night_theme_;
    QTimer notification_open_;
    SettingsPage* settings_page_ = nullptr;
    DesktopQuery* accent_query_ = nullptr;
    DesktopQuery* scheme_query_ = nullptr;
    // What the desktop said of its colour scheme when last asked; none: it could not say.
    std::optional<bool> scheme_dark_;
    bool redraw_queued_ = false;
    QMetaObject::Connection press_focus_watch_;
    QPointer<QWidget> menu_opener_;
    QPointer<QWidget> dialog_opener_;
    // The notifications panel's close button went: the next drawing gives the keyboard back.
    bool notifications_closed_ = false;

    RoomListColumn* room_list_;
    RoomMenu* room_menu_view_;
    NavigationRail* rail_;
    SlidingDrawer* rail_drawer_;
    RailEditPanel* rail_edit_;
    ChatColumn* chat_;
    ThreadPanelView* thread_;
    RoomDetailsView* details_;
    SignInView* signin_ = nullptr;
    SlidingDrawer* drawer_;
    MenuDrawer* menu_drawer_;
    RemovalLayer* removal_layer_;
    DeviceDialogsView* devices_view_;
    composer_view::ComposerWidget* composer_widget_ = nullptr;
    composer_view::ComposerWidget* thread_composer_widget_ = nullptr;
    GroupsLayer* groups_layer_ = nullptr;
    NewRoomLayer* new_room_view_ = nullptr;
    RoomEditView* room_edit_view_ = nullptr;
    NotificationsPanelView* notifications_view_ = nullptr;
};

inline constexpr QSize window_size{1120, 760};
inline constexpr QSize window_minimum_size{360, 480};

// Where the window first opens on a screen whose free area is `available`: 1120 by 760 where
// that fits, else no larger than the area (and no smaller than the minimum size), centred in
// it. A window that still cannot fit starts at the area's top left, so its title bar stays on
// that screen.
QRect initial_window_geometry(const QRect& available);

// Opens the program's window around the shell built from the launch record, placed by
// initial_window_geometry on the primary screen, shown without taking the keyboard from another
// window.
std::unique_ptr<MainWindow> open_main_window(ShellLaunch launch);

} // namespace pomeli
