// The root view entity of the window: the active account's state and the UI ends of its
// worker, the other signed-in accounts, the settings the window draws with, the layout and
// panel switches, and the timeline of the opened room. The main window is its Qt window; the
// operations here are what the window's timers and listeners run on it.
#pragma once

#include "dezazo-rurodir/src/app/account_catalog.hpp"
#include "dezazo-rurodir/src/app/account_removal.hpp"
#include "dezazo-rurodir/src/app/account_switch.hpp"
#include "dezazo-rurodir/src/app/engine_pump.hpp"
#include "dezazo-rurodir/src/composer/composer_buffer.hpp"
#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/panels/new_room_dialog.hpp"
#include "dezazo-rurodir/src/panels/notifications.hpp"
#include "dezazo-rurodir/src/panels/room_details.hpp"
#include "dezazo-rurodir/src/panels/room_edit.hpp"
#include "dezazo-rurodir/src/panels/room_member.hpp"
#include "dezazo-rurodir/src/room_list/groups_editor.hpp"
#include "dezazo-rurodir/src/room_list/rail_view.hpp"
#include "dezazo-rurodir/src/room_list/room_navigation.hpp"
#include "dezazo-rurodir/src/settings/room_prefs.hpp"
#include "dezazo-rurodir/src/settings/settings_file.hpp"
#include "dezazo-rurodir/src/theme/window_rules.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"
#include "dezazo-rurodir/src/timeline/demo_retention.hpp"
#include "dezazo-rurodir/src/timeline/live_history.hpp"
#include "dezazo-rurodir/src/timeline/media_view.hpp"
#include "dezazo-rurodir/src/timeline/thread_panel.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include <QPoint>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::engine {
struct SignInLink;
} // namespace pomeli::engine

namespace pomeli {

// What the program's entry hands to the window: the window takes the worker link, the worker
// flags and the background accounts out (the launch keeps emptied values) and copies the rest.
// An earlier version's profile the sign-in view may offer to adopt, and every place looked at
// (the default profile's among them) for the view's search of an earlier keyring key.
struct EarlierProfiles {
    std::optional<std::filesystem::path> offer;
    std::vector<std::filesystem::path> looked_at;
};

// A sign-in worker started again on the same profile root, after `while_stopped` ran with the
// root released (no worker holding its lock). `done` is what `while_stopped` answered; without
// a sign-in link no worker could be started again.
struct SignInRestart {
    bool done = false;
    std::shared_ptr<engine::SignInLink> signin_link;
    engine::WorkerLink link = engine::new_worker_link();
    std::optional<WorkerFlags> worker_flags;
};
using SignInRestarter = std::function<SignInRestart(const std::function<bool()>& while_stopped)>;

struct ShellLaunch {
    std::optional<std::uint64_t> active_catalog_id;
    BackgroundAccounts background;
    ProfileLocation profile_location;
    engine::WorkerLink link = engine::new_worker_link();
    std::optional<WorkerFlags> worker_flags;
    std::optional<AccountId> account_id;
    bool has_account = false;
    // The sign-in view's ends of a sign-in worker's channels. Kept open, unused, until the
    // window has its sign-in view: dropping them would tell the worker the view is gone.
    std::shared_ptr<engine::SignInLink> signin_link;
    // New accounts of the sign-in view keep their store key in the system keyring; set whenever
    // a sign-in worker is started.
    std::uint8_t signin_keyring = 0;
    // Stops the sign-in worker, runs a step with its profile root released and starts it again.
    SignInRestarter restart_signin;
    // The window's sending end of the desktop notification worker, when it runs.
    std::optional<notifications::NotifierHandle> notifier;
    // Found in the default sign-in form only; the sign-in view offers it.
    EarlierProfiles earlier_profiles;
    // The program's own executable, started again to add an account; empty when unknown.
    std::filesystem::path executable;
    // Where settings.json and room-prefs.json are kept; without it the window starts from the
    // defaults and saves nothing.
    std::optional<std::filesystem::path> config_dir;
};

// What the window reads of the desktop when the shell is built and on every theme tick.
struct ShellEnvironment {
    int local_hour = 12;
    bool system_dark = false;
};

struct RoomMenuRequest {
    RoomKey key;
    QPoint position;
};

// An enter or space pressed on a list entry, waiting for its key-up to act: the entry, the key,
// and what the list and the opened room were at the press, so a release after the list changed
// does nothing.
enum class PressTarget : std::uint8_t { filters, rail_entry, space_entry };
struct KeyPressRecord {
    PressTarget target = PressTarget::filters;
    std::optional<RoomKey> key;
    // A space list entry: none (the list itself), the all-rooms entry or one space.
    std::optional<std::optional<RoomKey>> space_entry;
    std::string key_name;
    std::uint64_t revision = 0;
    AccountId account = 0;
    bool cancelled = false;
};

struct Shell {
    // Room list, opened room and the layout and panel switches that opening rooms and the
    // keyboard focus work on (wide, chat shown, spaces, details, notifications, devices).
    NavigationState nav;
    // The active account: its ID, worker link and flags, sync state, notification switches,
    // profile location and the one command waiting for the command channel.
    ActiveAccount active;
    std::optional<std::uint64_t> active_catalog_id;
    // Every signed-in account that is not active, by local account ID.
    BackgroundAccounts background;

    // The preferences: read once when the shell is built, saved after every change.
    std::optional<std::filesystem::path> config_dir;
    Settings settings;
    RoomPrefs room_prefs;
    bool system_dark = false;
    Theme effective_theme = Theme::light;

    MenuState menu;
    // The settings page in the menu drawer, and its keyboard row (0 debug, 1 read receipts,
    // 2 deleted messages).
    bool settings_open = false;
    std::uint8_t settings_cursor = 0;
    std::optional<RoomMenuRequest> room_menu;
    // The room whose "Esci" was pressed once; a second press leaves it.
    std::optional<RoomKey> armed_leave;
    // The member the details panel shows, and the dialog that opens rooms.
    MemberProfile member_profile;
    std::optional<NewRoomDialog> new_room;
    // Numbers the dialog's openings and requests; never reused while the window lives.
    std::uint64_t new_room_serial = 0;
    // The room edit dialog while it is open.
    RoomEditSlot room_edit;
    // The open room's members as the engine last delivered them, and the room they belong to.
    std::vector<RoomMember> members;
    std::optional<RoomKey> members_room;
    // The new-room dialog closed: the next render gives the keyboard back to where it was.
    bool dialog_closed = false;
    // Set when a room opens or its activity arrives: its read marker is due once the user sees
    // its end.
    bool mark_read_due = false;
    // The row whose redaction waits for the user's confirmation.
    std::optional<RowIdentity> redaction_confirmation;
    // The composer below the chat column: the open room's draft, which a reply or an edit from
    // the event actions also sends, and the drafts of the rooms visited before. Online exactly
    // when an account is signed in.
    composer_view::ComposerView composer;
    // The open thread panel's own composer, offline: its text becomes a reply of the thread.
    std::optional<composer_view::ComposerView> thread_composer;
    // The navigation rail: its keyboard focus, the edit panel and every account's saved layout.
    RailViewState rail;
    // The groups dialog, while it is open.
    std::optional<GroupsEditor> groups_editor;
    std::optional<KeyPressRecord> key_press;

    // Accounts: the program directories (none in the offline demonstration), the catalog copy
    // the menu lists, the removals still running, a sign-in still to be recorded, and the
    // executable that adds an account.
    std::optional<ProfileDirs> dirs;
    AccountCatalog catalog;
    std::vector<PendingRemoval> removals;
    std::optional<CatalogRegistration> registration;
    std::filesystem::path executable;

    // The chat column's timeline: the opened room's, none while no joined room is open.
    std::shared_ptr<TimelineState> timeline;
    std::optional<RoomKey> timeline_room;
    // The opened room's server history for the active account, and its one request waiting for
    // the live-history channel.
    LiveHistory live_history;
    std::optional<engine::LiveHistoryRequest> pending_history;
    // The thread open beside the chat column, if any.
    std::optional<ThreadPanel> thread_panel;
    // The demonstration's rooms as they were left, for when they are reopened: a few whole,
    // the others as what their fixtures cannot rebuild.
    DemoRooms demo_rooms;

    // The active account's media requests for the chat column, and the window's prompt for
    // where an attachment is saved (none: every save fails).
    MediaRequestState media;
    SaveDialog save_dialog;
    // The avatar pictures of every view, asked of the active account's loader.
    AvatarStore avatars = new_avatar_store();

    // Whether the engine pump runs: only for a launch whose link carries session events.
    bool pump_runs = false;

    // The launch's sign-in channel ends and values, taken by the sign-in view.
    std::shared_ptr<engine::SignInLink> signin_link;
    std::uint8_t signin_keyring = 0;
    EarlierProfiles earlier_profiles;
    SignInRestarter restart_signin;
    std::optional<notifications::NotifierHandle> notifier;
    // The notifications panel's note: no notification worker, or its last notification failed.
    bool notification_service_down = false;
};

// Builds the shell from the launch record.
Shell new_shell(ShellLaunch& launch, const ShellEnvironment& environment);

// The sign-in view reported its account: the room list starts empty for the active account,
// whose worker now runs the session, and the account is recorded in the catalog under its
// lock (the user ID the view knows for a new sign-in; an unlocked profile keeps its entry).
void complete_signin(Shell& shell, const std::optional<std::string>& user_id);

// The theme in force for the shell's settings at this local hour and its remembered appearance.
Theme shell_theme(const Shell& shell, int local_hour);

// The 60 s step: re-evaluates the theme in force; true when it changed (the caller redraws).
bool night_theme_tick(Shell& shell, int local_hour);

// One pump pass over every account; true when the window must be drawn again.
bool pump_pass(Shell& shell, const ListAnchorHooks& anchor);

// After a pass: whether the pump may rest, and until when. None while a message waits to be
// offered to a worker again or a view waits for the next pass; else the earliest time the
// shell changes by the clock alone, with no time when only a worker's message can bring work.
struct PumpRest {
    std::optional<SteadyTime> until;
};
std::optional<PumpRest> pump_rest(const Shell& shell, SteadyTime now);

// The pace of a pump that keeps running: one pass every 16 ms, counted from when each pass was
// due rather than from when the loop got to it, so neither a pass's own time nor the timer's
// lateness is added to every period. After a pass that overran, the next one starts at once and
// the periods it overran are not made up.
class PumpPace {
  public:
    // After a pass that started at `started` and the pump keeps running: how long after `now`
    // the next one is due.
    std::chrono::milliseconds next(SteadyTime started, SteadyTime now);
    // The pump rests, or a wake starts a pass out of turn: the next pass sets the pace anew.
    void restart() { due_.reset(); }

  private:
    std::optional<SteadyTime> due_;
};

// Parks `alarm` wherever a worker can bring news (every account's reply and event channels, the
// avatar answers); true only when each of them is empty, so that nothing waits unseen.
bool park_pump(Shell& shell, const engine::Waker& alarm);

// The active account's outbox part of a pump pass: its reports applied, its queued messages
// handed to the worker, and the open room's rows brought to its echoes. True when the window
// must be drawn again.
bool pump_outbox(Shell& shell, const std::vector<engine::OutboxReport>& reports);

// The composer's send (Enter). With a session the draft goes to the open room's outbox under a
// fresh transaction ID, the mentions are emptied and the echo shows at the end of the timeline;
// in the offline demonstration the typed text joins the open fixture room. The composer keeps
// its draft, attachment and mentions when nothing was sent. True when the message went.
bool send_composer_draft(Shell& shell, ComposerBuffer& composer,
                         std::optional<ComposerAttachment>& attachment,
                         std::vector<Mention>& mentions);

// The main composer's send event: with a session the draft, its attachment and its mentions go
// to the open room's outbox (send_composer_draft) and the composer's send generation moves on
// whether or not it was queued; in the offline demonstration the text, which the composer has
// already given up, joins the open fixture room. True when something was sent.
bool on_composer_send(Shell& shell, const composer_view::ComposerSend& sent);

// The open room's member list as the engine delivered it: the main composer learns the largest
// upload the server takes (when the answer knows it) and, when the answer carries members,
// offers them for mentions. An
// answer for another room changes nothing. True when the composer changed.
bool apply_composer_members(Shell& shell, const engine::command_result::MemberList& result);

// Opens or closes the menu drawer, always on its menu list; opening reads the catalog afresh, so
// an account another instance added shows up. False when it was in that state already.
bool set_menu_open(Shell& shell, bool open);

// The live history's part of a pump pass, after the batch's room activity was noted: its
// answers to the timeline, a refresh or an older page when due, and the pending request sent.
bool pump_live_history(Shell& shell, std::vector<engine::LiveHistoryUpdate> updates,
                       SteadyTime now);

// The thread panel's part of a pump pass, after the others: a thread the timeline asked for is
// opened, a panel whose room is no longer shown is closed, its next reply takes the command slot
// when it is free, and its page is asked for. True when the window must be drawn again.
bool thread_panel_step(Shell& shell, bool window_active, SteadyTime now);

// Applies the worker's answer to the panel's page request; true when the window shows it.
bool apply_thread_opened(Shell& shell, const engine::command_result::ThreadOpened& result,
                         SteadyTime now);

// Sends the pending live-history request when the channel takes it; a closed channel answers
// it here with a failure.
bool flush_live_history(Shell& shell);

// The joined room the chat column shows (the opened room when it is in the list and not an
// invite), or none.
const RoomEntry* opened_entry(const Shell& shell);

// Brings the timeline up to the opened room: none without one; a fresh, empty timeline for a
// signed-in account's room (its history arrives page by page); the demonstration's fixture
// history, kept per room, without an account.
void sync_timeline(Shell& shell);

// The room menu's "Segna come letto" (read) and "Segna come non letto": the menu closes and, when
// no command waits, one MarkRead is queued; only a queued mark as read clears the counts here.
void set_room_read_state(Shell& shell, const RoomKey& key, bool read, bool third);
// The room menu's "Esci": the first press arms the leave for the room, a press while it is armed
// for the same room queues LeaveRoom (when no command waits) and closes the menu.
void request_leave_room(Shell& shell, const RoomKey& key);

// The status line: "demo offline" without a session, else the sync state's text.
std::string_view shell_status_text(const Shell& shell);

} // namespace pomeli
