// Building the shell from the launch record, and the shell operations its timers run.
#include "dezazo-rurodir/src/app/shell.hpp"

#include "dezazo-rurodir/src/app/account_catalog.hpp"
#include "dezazo-rurodir/src/app/account_switch.hpp"
#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "dezazo-rurodir/src/app/session_status.hpp"
#include "dezazo-rurodir/src/app/shell_commands.hpp"
#include "dezazo-rurodir/src/app/shell_media.hpp"
#include "dezazo-rurodir/src/app/shell_notifications.hpp"
#include "dezazo-rurodir/src/panels/room_member.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/demo_history.hpp"

#include <chrono>
#include <functional>
#include <tuple>
#include <utility>
#include <variant>

namespace pomeli {

Shell new_shell(ShellLaunch& launch, const ShellEnvironment& environment) {
    Shell shell;
    const AccountId account = launch.account_id.value_or(0);
    shell.active.account_id = account;
    shell.active.devices = new_devices_model(account);
    shell.active_catalog_id = launch.active_catalog_id;

    // The room list, then the opened room: the selected joined room, else the placeholder;
    // its account is always the active one.
    shell.nav.has_account = launch.has_account;
    shell.nav.sidebar = launch.has_account ? new_sidebar(account) : load_demo_rooms(account);
    shell.nav.open_room = RoomKey{std::string(not_selected_room), account};
    if (const RoomEntry* entry = selected_room(shell.nav.sidebar);
        entry && !entry->summary.is_invite)
        shell.nav.open_room.room_id = entry->summary.room_id;

    shell.config_dir = launch.config_dir;
    if (shell.config_dir) {
        shell.settings = load_settings(*shell.config_dir);
        shell.room_prefs = load_room_prefs(*shell.config_dir);
        shell.rail.rail_layouts = load_rail_layouts(*shell.config_dir);
    }
    // Every palette and font choice reads the process-wide cells. The desktop's accent, when the
    // settings follow it, is asked for by the window and arrives later; blue stands in for it.
    theme_cells().accent.store(std::to_underlying(accent_or_blue(shell.settings.accent)));
    theme_cells().font.store(std::to_underlying(shell.settings.font));
    shell.system_dark = environment.system_dark;
    shell.effective_theme = shell_theme(shell, environment.local_hour);

    // A launch without a session-event receiver has no worker to pump.
    shell.pump_runs = launch.link.events.has_value();
    shell.active.profile_location = launch.profile_location;
    shell.active.link = std::exchange(launch.link, engine::new_worker_link());
    shell.active.outbox->slot = shell.active.link.outbox_slot;
    shell.active.worker_flags = std::exchange(launch.worker_flags, std::nullopt);
    shell.background = std::exchange(launch.background, {});
    if (launch.has_account) {
        restore_notification_switches(shell, shell.active);
        for (auto& [id, account] : shell.background)
            restore_notification_switches(shell, account);
    }
    shell.signin_link = std::move(launch.signin_link);
    shell.signin_keyring = launch.signin_keyring;
    shell.earlier_profiles = std::exchange(launch.earlier_profiles, {});
    shell.restart_signin = std::exchange(launch.restart_signin, nullptr);
    shell.nav.signin_shown = shell.signin_link != nullptr;
    shell.notifier = std::exchange(launch.notifier, std::nullopt);
    (void)refresh_notification_service(shell);
    shell.executable = std::exchange(launch.executable, {});
    // The offline demonstration keeps nothing on disk.
    if (launch.has_account) {
        shell.dirs = profile_dirs();
        if (shell.dirs)
            shell.catalog = read_account_catalog(*shell.dirs);
    }

    shell.composer = composer_view::create_composer_view(
        shell.nav.open_room, palette_of_theme(shell.effective_theme, theme_cells().accent.load()),
        launch.has_account);
    sync_timeline(shell);
    return shell;
}

void complete_signin(Shell& shell, const std::optional<std::string>& user_id) {
    shell.nav.signin_shown = false;
    shell.signin_link.reset();
    shell.restart_signin = nullptr;

    const auto& root = shell.active.profile_location.profile_root;
    if (shell.dirs && root) {
        if (user_id) {
            shell.registration = CatalogRegistration{.profile_root = *root, .user_id = *user_id};
            register_signed_in_account(shell);
        } else {
            // An unlocked profile keeps the entry it has.
            shell.catalog = read_account_catalog(*shell.dirs);
            shell.active_catalog_id = find_account_by_dir(shell.catalog, *shell.dirs, *root);
        }
    }
    // A profile new to the catalog ran without an ID until its user was named; from here on the
    // account is its entry's, as the worker's messages are (it registers the same entry).
    if (shell.active.account_id == 0 && shell.active_catalog_id) {
        shell.active.account_id = *shell.active_catalog_id;
        shell.active.devices = new_devices_model(shell.active.account_id);
    }
    const AccountId account = shell.active.account_id;
    shell.nav.sidebar = new_sidebar(account);
    shell.nav.open_room.account_id = account;
    restore_notification_switches(shell, shell.active);
    sync_timeline(shell);
}

Theme shell_theme(const Shell& shell, int local_hour) {
    return settings_theme(shell.settings, shell.system_dark, local_hour);
}

bool night_theme_tick(Shell& shell, int local_hour) {
    const Theme theme = shell_theme(shell, local_hour);
    if (theme == shell.effective_theme)
        return false;
    shell.effective_theme = theme;
    return true;
}

namespace {

// The history's rows go to the open timeline when it is the history's room; else nowhere.
TimelineState* live_timeline(Shell& shell) {
    if (!shell.nav.has_account || !shell.timeline || !shell.live_history.room ||
        shell.timeline_room != shell.live_history.room)
        return nullptr;
    return shell.timeline.get();
}

} // namespace

bool pump_outbox(Shell& shell, const std::vector<engine::OutboxReport>& reports) {
    if (!pump_account_outbox(shell.active, reports))
        return false;
    if (shell.nav.has_account && shell.timeline && shell.timeline_room && shell.active.outbox)
        timeline_merge_echoes(*shell.timeline,
                              room_echoes(*shell.active.outbox, *shell.timeline_room), false);
    return true;
}

bool send_composer_draft(Shell& shell, ComposerBuffer& composer,
                         std::optional<ComposerAttachment>& attachment,
                         std::vector<Mention>& mentions) {
    if (!shell.timeline || !shell.timeline_room)
        return false;
    if (!shell.nav.has_account) {
        // The demonstration has no outbox: the text joins the fixture room at once.
        auto text = take_composer_text(composer, false);
        if (!text)
            return false;
        timeline_append_local(*shell.timeline, *text);
        return true;
    }
    if (!shell.active.outbox)
        return false;
    if (!outbox_queue_send(*shell.active.outbox, *shell.timeline_room, new_outbox_transaction_id(),
                           composer, attachment, mentions))
        return false;
    mentions.clear();
    timeline_merge_echoes(*shell.timeline, room_echoes(*shell.active.outbox, *shell.timeline_room),
                          true);
    return true;
}

bool on_composer_send(Shell& shell, const composer_view::ComposerSend& sent) {
    if (!shell.nav.has_account) {
        // The composer gave its text up already; without an open room it goes nowhere.
        if (!shell.timeline)
            return false;
        timeline_append_local(*shell.timeline, sent.text);
        return true;
    }
    const RoomEntry* open = opened_entry(shell);
    if (!open || !shell.active.outbox)
        return false;
    return composer_view::send_composer_draft(
        shell.composer, [&](ComposerBuffer& draft, std::optional<ComposerAttachment>& attachment,
                            std::vector<Mention>& mentions) {
            return send_composer_draft(shell, draft, attachment, mentions);
        });
}

bool apply_composer_members(Shell& shell, const engine::command_result::MemberList& result) {
    composer_view::ComposerView& composer = shell.composer;
    if (result.room != composer.room)
        return false;
    // The server's largest upload as last reported: an answer that could not learn it in time
    // keeps the one before.
    bool changed = false;
    if (result.max_upload && composer.upload_limit != result.max_upload) {
        composer.upload_limit = result.max_upload;
        changed = true;
    }
    if (result.members) {
        std::vector<RoomMember> members;
        members.reserve(result.members->size());
        for (const engine::UserEntry& entry : *result.members)
            members.push_back(room_member_of(entry));
        if (members != composer.members) {
            composer_view::set_composer_members(composer, std::move(members));
            changed = true;
        }
    }
    return changed;
}

bool pump_pass(Shell& shell, const ListAnchorHooks& anchor) {
    register_signed_in_account(shell);
    // A row's actions asked for in the view open now, so their lookup leaves with this pass.
    if (shell.timeline)
        if (auto ask = std::exchange(shell.timeline->actions_ask, std::nullopt))
            (void)open_event_actions(shell.active.chat, *ask);
    // Without a notifier the notification requests of every account are dropped. A background
    // account's requests are for its own rooms, so each names its account.
    std::vector<NotificationRequest> notifications;
    engine::EngineBatch batch = drain_engine(shell.background, shell.active, notifications);
    retire_stale_notifications(shell);
    for (const NotificationRequest& request : notifications)
        send_notification(shell, request.room.account_id, request);
    notifications.clear();
    const SteadyTime now = std::chrono::steady_clock::now();
    for (const auto& event : batch.events)
        if (const auto* activity = std::get_if<engine::session_event::RoomActivity>(&event)) {
            live_history_room_activity(shell.live_history, *activity, now);
            // The open thread may have changed too: a reply, or a room key that opened one.
            if (shell.thread_panel)
                (void)thread_panel_room_activity(*shell.thread_panel,
                                                 RoomKey{activity->room_id, activity->account_id});
            // New messages in the opened room: its read marker is due again.
            if (RoomKey{activity->room_id, activity->account_id} == shell.nav.open_room)
                shell.mark_read_due = true;
        }
    std::vector<engine::LiveHistoryUpdate> updates = std::move(batch.history_updates);
    batch.history_updates.clear();
    std::vector<engine::MediaResult> media_results = std::move(batch.media_results);
    batch.media_results.clear();
    // The thread panel is the window's, not the room list's: its pages are applied here.
    std::vector<engine::command_result::ThreadOpened> threads;
    std::erase_if(batch.command_results, [&](engine::CommandResult& result) {
        auto* opened = std::get_if<engine::command_result::ThreadOpened>(&result);
        if (opened)
            threads.push_back(std::move(*opened));
        return opened != nullptr;
    });
    std::vector<engine::OutboxReport> outbox_reports = std::move(batch.outbox_reports);
    batch.outbox_reports.clear();
    bool changed = apply_engine_batch(shell.nav, shell.active, std::move(batch), anchor,
                                      notifications, open_user_search(shell));
    retire_stale_notifications(shell);
    for (const NotificationRequest& request : notifications)
        send_notification(
            shell, shell.nav.has_account ? std::optional(shell.active.account_id) : std::nullopt,
            request);
    settle_account_entries(shell);
    changed |= refresh_notification_service(shell);
    changed |= apply_window_results(shell);
    if (const auto& refused = shell.active.chat.refused_draft) {
        ComposerBuffer& draft = refused->first == shell.composer.room
                                    ? shell.composer.buffer
                                    : shell.composer.drafts[refused->first];
        changed |= give_back_refused_draft(shell.active.chat, draft);
    }
    changed |= pump_outbox(shell, outbox_reports);
    changed |= pump_live_history(shell, std::move(updates), now);
    for (const auto& opened : threads)
        changed |= apply_thread_opened(shell, opened, now);
    for (auto& result : media_results)
        if (apply_media_download(shell.media, std::move(result)))
            changed |= open_video_externally(shell);
    // The rows show what the server confirmed of the account's message actions; outcomes and
    // rows only change on a pass that brought something.
    if (TimelineState* timeline = live_timeline(shell);
        changed && timeline && !shell.active.chat.outcomes.empty())
        changed |= timeline_apply_outcomes(*timeline, shell.active.chat.outcomes);
    if (TimelineState* timeline = live_timeline(shell); changed && timeline)
        changed |= close_actions_of_deleted_target(shell.active.chat, timeline->history);
    changed |= update_media_view(shell);
    changed |= save_attachment(shell);
    changed |= request_avatars(shell, now);
    changed |= flush_media_request(shell);
    return changed;
}

namespace {

bool account_has_work(const AccountState& account) {
    return (account.outbox && !account.outbox->queue.empty()) || !account.devices.pending.empty() ||
           account.devices.list_due;
}

} // namespace

std::optional<PumpRest> pump_rest(const Shell& shell, SteadyTime now) {
    const ActiveAccount& active = shell.active;
    const MediaRequestState& media = shell.media;
    // The thread panel pages and times its own requests on every pass.
    if (shell.thread_panel || !shell.removals.empty() || shell.pending_history ||
        media.pending_viewer || media.pending_save || media.pending_preview ||
        shell.avatars.ask_again || !shell.avatars.results->empty())
        return std::nullopt;
    if (account_has_work(active) || active.pending_command || active.chat.message_send ||
        active.chat.actions_send || !active.window_results.empty() ||
        commands_due(shell.nav, active, open_user_search(shell)))
        return std::nullopt;
    for (const auto& [id, account] : shell.background)
        if (account_has_work(account))
            return std::nullopt;
    PumpRest rest{next_avatar_deadline(shell.avatars, now)};
    const auto until = [&](SteadyTime at) {
        if (!rest.until || at < *rest.until)
            rest.until = at;
    };
    if (shell.live_history.refresh_due)
        return std::nullopt;
    if (shell.live_history.refresh_deadline)
        until(*shell.live_history.refresh_deadline);
    if (shell.registration)
        until(shell.registration->next_try);
    if (rest.until && *rest.until <= now)
        return std::nullopt;
    return rest;
}

std::chrono::milliseconds PumpPace::next(SteadyTime started, SteadyTime now) {
    constexpr std::chrono::milliseconds pace{16};
    // A pass more than a period behind its due time starts the pace anew rather than rushing.
    const SteadyTime from = due_ && started - *due_ < pace ? *due_ : started;
    due_ = std::max(from + pace, now);
    // The timer counts whole milliseconds: the nearest one keeps the mean period on the pace.
    return std::chrono::round<std::chrono::milliseconds>(*due_ - now);
}

bool park_pump(Shell& shell, const engine::Waker& alarm) {
    shell.avatars.results->set_alarm(alarm.clone());
    bool parked = engine::park_worker_link(shell.active.link, alarm);
    for (auto& [id, account] : shell.background)
        parked &= engine::park_worker_link(account.link, alarm);
    // An answer pushed before the alarm was set found none to ring.
    return parked && shell.avatars.results->empty();
}

bool pump_live_history(Shell& shell, std::vector<engine::LiveHistoryUpdate> updates,
                       SteadyTime now) {
    LiveHistory& history = shell.live_history;
    bool changed = false;
    for (auto& update : updates) {
        const LiveHistoryState before = history.state;
        if (answers_refresh(history, update)) {
            auto rows = apply_live_history_page(history, std::move(update), now);
            if (rows && !rows->empty())
                if (TimelineState* timeline = live_timeline(shell)) {
                    timeline_apply_live(*timeline, *rows);
                    changed = true;
                }
        } else {
            auto rows = apply_live_history_update(history, update);
            if (rows && !rows->empty())
                if (TimelineState* timeline = live_timeline(shell)) {
                    timeline_apply_page(*timeline, *rows);
                    changed = true;
                }
        }
        changed |= history.state != before;
    }
    if (!shell.pending_history)
        shell.pending_history = live_history_tick(history, now);
    if (!shell.pending_history)
        if (TimelineState* timeline = live_timeline(shell)) {
            const LiveHistoryState before = history.state;
            shell.pending_history =
                live_history_at_top(history, timeline->list.logical_scroll_top().index);
            changed |= history.state != before;
        }
    changed |= flush_live_history(shell);
    return changed;
}

namespace {

// What of the panel a pass may change that the window shows or must act on.
auto pass_marks(const std::optional<ThreadPanel>& panel) {
    return panel ? std::tuple(true, panel->thread_root, panel->in_flight, panel->load_failed,
                              panel->scroll_request.has_value())
                 : std::tuple(false, std::string(), false, false, false);
}

// The panel's next reply goes out through the account's one command slot, so it leaves in turn
// with the chat column's commands; while the slot is taken it stays queued. Without a worker
// nothing could carry it, and it waits rather than fail. True when one was handed over.
bool hand_over_thread_reply(Shell& shell) {
    if (shell.active.pending_command || !shell.active.link.commands)
        return false;
    auto reply = next_thread_reply(*shell.thread_panel);
    if (!reply)
        return false;
    shell.active.pending_command = std::move(*reply);
    return true;
}

// Opens the thread the timeline asked for, closes a panel whose room is gone, hands over a reply
// and runs the panel's own pass. True when a reply was handed over.
bool open_and_request(Shell& shell, bool window_active, SteadyTime now) {
    if (shell.nav.has_account && shell.timeline && shell.timeline_room)
        if (auto ask = std::exchange(shell.timeline->thread_ask, std::nullopt))
            if (const TimelineRow* root = find_row(shell.timeline->history.rows, *ask))
                shell.thread_panel = open_thread_panel(*shell.timeline_room, *root);
    if (!shell.thread_panel)
        return false;
    if (shell.timeline_room != shell.thread_panel->room) {
        shell.thread_panel.reset();
        return false;
    }
    const bool handed_over = hand_over_thread_reply(shell);
    auto& commands = shell.active.link.commands;
    std::function<Offer(engine::Command)> send;
    if (commands)
        send = [&](engine::Command command) {
            auto sent = commands->requests.try_send(std::move(command));
            if (sent)
                return Offer::accepted;
            return sent.error().reason == engine::TrySendReason::closed ? Offer::closed
                                                                        : Offer::busy;
        };
    thread_panel_pass(*shell.thread_panel, window_active, shell.settings.read_receipts, now, send);
    return handed_over;
}

} // namespace

bool thread_panel_step(Shell& shell, bool window_active, SteadyTime now) {
    const auto before = pass_marks(shell.thread_panel);
    const bool handed_over = open_and_request(shell, window_active, now);
    return handed_over || pass_marks(shell.thread_panel) != before;
}

bool apply_thread_opened(Shell& shell, const engine::command_result::ThreadOpened& result,
                         SteadyTime now) {
    if (!shell.thread_panel)
        return false;
    ThreadPanel& panel = *shell.thread_panel;
    if (!apply_thread_page(panel, result, now))
        return false;
    if (panel.receipt_pending && !panel.load_failed) {
        // The thread was read: its root row loses its unread count now, and the room's rows
        // are fetched again shortly so the counts the server keeps come back in step.
        if (TimelineState* timeline = live_timeline(shell))
            timeline_thread_read(*timeline, panel.thread_root);
        arm_live_history_deadline(shell.live_history, now);
    }
    return true;
}

bool flush_live_history(Shell& shell) {
    if (!shell.pending_history)
        return false;
    auto& link = shell.active.link.history;
    if (!link) {
        // Without a worker nothing can carry the request.
        shell.pending_history.reset();
        return false;
    }
    auto sent = link->requests.try_send(std::move(*shell.pending_history));
    shell.pending_history.reset();
    if (sent)
        return false;
    auto& refused = sent.error();
    if (refused.reason != engine::TrySendReason::closed) {
        shell.pending_history = std::move(refused.message);
        return false;
    }
    // A lost history request fails the history; a lost refresh is answered by nobody.
    const LiveHistoryState before = shell.live_history.state;
    (void)apply_live_history_update(shell.live_history,
                                    local_live_history_failure(refused.message));
    return shell.live_history.state != before;
}

bool set_menu_open(Shell& shell, bool open) {
    if (!(open ? open_menu(shell.menu) : close_menu(shell.menu)))
        return false;
    shell.settings_open = false;
    if (!open)
        return true;
    if (shell.dirs)
        shell.catalog = read_account_catalog(*shell.dirs);
    return true;
}

const RoomEntry* opened_entry(const Shell& shell) {
    for (const auto& entry : shell.nav.sidebar.rooms)
        if (entry.key() == shell.nav.open_room && !entry.summary.is_invite)
            return &entry;
    return nullptr;
}

void sync_timeline(Shell& shell) {
    const RoomEntry* open = opened_entry(shell);
    // The composer follows the opened room: its draft is parked, the room's own comes back.
    if (const RoomKey& key = open ? open->key() : shell.nav.open_room; shell.composer.room != key)
        composer_view::reset_composer(shell.composer, key);
    if (!open) {
        if (shell.timeline_room) {
            reset_media_requests(shell.media);
            clear_pending_room_state(shell.active.chat);
            shell.redaction_confirmation.reset();
            shell.member_profile = MemberProfile{};
            shell.nav.details_open = false;
            sync_open_room(shell.nav);
        }
        shell.timeline.reset();
        shell.timeline_room.reset();
        if (shell.nav.has_account && shell.live_history.room) {
            (void)live_history_select_room(shell.live_history, std::nullopt);
            shell.pending_history.reset();
        }
        return;
    }
    if (shell.timeline_room == open->key()) {
        // Names and avatars depend on how many are in the room, and a room that opened with two
        // (a new direct chat, an accepted invitation) gains its third member while it is shown.
        if (shell.nav.has_account && shell.timeline)
            shell.timeline->member_count = open->summary.joined_members;
        return;
    }
    // Another room: the row actions close, its read marker is due once its end is seen.
    clear_pending_room_state(shell.active.chat);
    shell.redaction_confirmation.reset();
    // The details describe the room the chat column shows; another room closes them.
    shell.member_profile = MemberProfile{};
    if (std::exchange(shell.nav.details_open, false))
        sync_open_room(shell.nav);
    shell.mark_read_due = true;
    if (shell.nav.has_account) {
        reset_media_requests(shell.media);
        RoomHistory history;
        history.room = open->key();
        shell.timeline =
            std::make_shared<TimelineState>(new_timeline_state(std::move(history), true));
        shell.timeline->member_count = open->summary.joined_members;
        shell.timeline->outbox = shell.active.outbox;
        if (shell.active.outbox) {
            const auto& echoes = room_echoes(*shell.active.outbox, open->key());
            if (!echoes.empty())
                timeline_merge_echoes(*shell.timeline, echoes, false);
        }
        // The fresh timeline has no rows yet, so the history starts over even for the same
        // room; a request for the room left behind is of no use any more.
        (void)live_history_select_room(shell.live_history, std::nullopt);
        shell.pending_history = live_history_select_room(shell.live_history, open->key());
    } else {
        if (shell.timeline)
            clear_timeline_caches(*shell.timeline);
        shell.timeline = open_demo_room(shell.demo_rooms, open->key(), demo_event_count());
    }
    shell.timeline_room = open->key();
}

std::string_view shell_status_text(const Shell& shell) {
    if (!shell.nav.has_account)
        return offline_demo_status_text;
    return sync_state_text(shell.active.sync_state);
}

void set_room_read_state(Shell& shell, const RoomKey& key, bool read, bool third) {
    shell.room_menu.reset();
    if (shell.active.pending_command)
        return;
    shell.active.pending_command =
        engine::command::MarkRead{key, static_cast<std::uint8_t>(read ? 1 : 0),
                                  static_cast<std::uint8_t>(shell.settings.read_receipts ? 1 : 0),
                                  static_cast<std::uint8_t>(third ? 1 : 0)};
    if (read)
        mark_room_read(shell.nav.sidebar, key);
}

void request_leave_room(Shell& shell, const RoomKey& key) {
    if (shell.armed_leave != key) {
        shell.armed_leave = key;
        return;
    }
    // While another command waits the leave stays armed and the menu open.
    if (shell.active.pending_command)
        return;
    shell.active.pending_command = engine::command::LeaveRoom{key};
    shell.room_menu.reset();
    shell.armed_leave.reset();
}

} // namespace pomeli
