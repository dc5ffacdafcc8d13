// The two phases of a pump pass and the command flush.
#include "dezazo-rurodir/src/app/engine_pump.hpp"

#include "dezazo-rurodir/src/app/command_replies.hpp"
#include "dezazo-rurodir/src/app/session_status.hpp"

namespace pomeli {
namespace {

namespace ev = engine::session_event;
namespace result = engine::command_result;

bool apply_command_result(NavigationState& state, const engine::CommandResult& command_result) {
    if (std::holds_alternative<result::InviteAnswered>(command_result)) {
        on_invite_response(state, command_result);
        return true;
    }
    if (const auto* left = std::get_if<result::RoomLeft>(&command_result)) {
        if (left->outcome == engine::operation_failure::done)
            state.sidebar.room_notice.reset();
        else
            state.sidebar.room_notice = RoomNotice{left->room, leave_notice_text(left->outcome)};
        return true;
    }
    // The other results answer views that are not part of this window yet.
    return false;
}

} // namespace

std::string_view leave_notice_text(std::uint8_t outcome) {
    switch (outcome) {
    case 2:
        return "Stanza non trovata";
    case 3:
        return "Non consentito dal server";
    default:
        return "Connessione non riuscita";
    }
}

engine::EngineBatch drain_engine(BackgroundAccounts& background, ActiveAccount& active,
                                 std::vector<NotificationRequest>& notifications) {
    for (auto& [id, account] : background) {
        auto requests = tick_account_state(account);
        notifications.insert(notifications.end(), requests.begin(), requests.end());
    }
    return engine::drain_worker_link(active.link);
}

bool apply_engine_batch(NavigationState& state, ActiveAccount& active, engine::EngineBatch batch,
                        const ListAnchorHooks& anchor,
                        std::vector<NotificationRequest>& notifications) {
    bool changed = !batch.empty() || batch.events_closed;
    for (const auto& command_result : batch.command_results)
        apply_command_result(state, command_result);

    for (auto& event : batch.events) {
        if (std::holds_alternative<ev::RoomUpdated>(event) ||
            std::holds_alternative<ev::RoomRemoved>(event)) {
            if (anchor.capture)
                anchor.capture();
            apply_room_update(state.sidebar, event);
            open_room_by_key(state);
            if (anchor.restore)
                anchor.restore();
        } else if (const auto* sync = std::get_if<ev::SyncState>(&event)) {
            if (sync->state == engine::sync_state::unlock_failed)
                active.notify_on = 0;
            active.sync_state = sync->state;
        } else if (const auto* order = std::get_if<ev::RoomOrder>(&event)) {
            if (anchor.capture)
                anchor.capture();
            set_manual_order(state.sidebar, order->rooms);
            if (anchor.restore)
                anchor.restore();
        } else if (const auto* notify = std::get_if<ev::NotifyRoom>(&event)) {
            if (active.notify_on && notify->account_id == state.sidebar.account_id)
                notifications.push_back(NotificationRequest{
                    active.notify_flag, 1, RoomKey{notify->room_id, notify->account_id},
                    std::nullopt});
        } else if (const auto* activity = std::get_if<ev::RoomActivity>(&event)) {
            // Re-reading the open room's server history joins with the live history's model.
            const RoomEntry* selected = selected_room(state.sidebar);
            if (selected && !selected->summary.is_invite &&
                selected->key() == RoomKey{activity->room_id, activity->account_id})
                active.room_activity = true;
        }
    }

    if (batch.events_closed) {
        active.sync_state = sync_state_after_channel_closed(active.sync_state);
        // The session is over, the pump is not: it goes on serving the other accounts and
        // this one's remaining replies. Dropping the closed receiver keeps later passes quiet.
        active.session_ended = true;
        active.link.events.reset();
    }
    if (changed)
        open_selected_room(state);
    changed |= flush_commands(state, active);
    return changed;
}

bool flush_commands(NavigationState& state, ActiveAccount& active) {
    if (!active.pending_command)
        return false;
    if (!active.link.commands) {
        // Without a worker nothing can carry the command.
        active.pending_command.reset();
        return false;
    }
    auto sent = active.link.commands->requests.try_send(std::move(*active.pending_command));
    active.pending_command.reset();
    if (sent)
        return false;
    auto& refused = sent.error();
    if (refused.reason != engine::TrySendReason::closed) {
        // Busy or full: the same command goes again on the next pass.
        active.pending_command = std::move(refused.message);
        return false;
    }
    // The worker is gone: the command is answered here with its kind's failure.
    return apply_command_result(state, local_failure_reply(refused.message));
}

} // namespace pomeli
