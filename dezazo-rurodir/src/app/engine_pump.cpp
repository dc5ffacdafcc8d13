// The two phases of a pump pass and the command flush.
#include "dezazo-rurodir/src/app/engine_pump.hpp"

#include "dezazo-rurodir/src/app/command_replies.hpp"
#include "matrix-domain/src/overloaded.hpp"

namespace pomeli {
namespace {

namespace result = engine::command_result;

constexpr std::string_view text_room_not_found = "Stanza non trovata";
constexpr std::string_view text_forbidden = "Non consentito dal server";
constexpr std::string_view text_connection_failed = "Connessione non riuscita";

} // namespace

bool apply_command_result(NavigationState& state, const engine::CommandResult& command_result,
                          ReplySource source) {
    return std::visit(
        domain::overloaded{
            [&](const result::InviteAnswered& answered) {
                on_invite_response(state, answered.room, answered.accept != 0,
                                   answered.outcome == engine::OperationFailure::done);
                return true;
            },
            [&](const result::RoomLeft& left) {
                if (left.outcome == engine::OperationFailure::done)
                    state.sidebar.room_notice.reset();
                else
                    state.sidebar.room_notice =
                        RoomNotice{left.room, std::string(leave_notice_text(left.outcome, source))};
                return true;
            },
            // The views these answer are not part of this window yet.
            [](const result::ActionOutcome&) { return false; },
            [](const result::FocusPage&) { return false; },
            [](const result::MemberList&) { return false; },
            [](const result::ProfileInfo&) { return false; },
            [](const result::RoomDone&) { return false; },
            [](const result::RoomReady&) { return false; },
            [](const result::RoomEdited&) { return false; },
            [](const result::DirectoryPage&) { return false; },
            [](const result::UserResults&) { return false; },
            [](const result::TagChanged&) { return false; },
            [](const result::ThreadOpened&) { return false; },
            [](const result::ThreadReplied&) { return false; },
        },
        command_result);
}

std::string_view leave_notice_text(engine::OperationFailure outcome, ReplySource source) {
    // The UI answers with "not found" when the worker is gone, yet the room was never looked
    // for: what failed is the connection to the session.
    if (source == ReplySource::worker_gone)
        return text_connection_failed;
    switch (outcome) {
    case engine::OperationFailure::not_found:
        return text_room_not_found;
    case engine::OperationFailure::forbidden:
        return text_forbidden;
    case engine::OperationFailure::wrong_account:
    case engine::OperationFailure::invalid_input:
    case engine::OperationFailure::other:
        return text_connection_failed;
    case engine::OperationFailure::done:
        return {};
    }
    return text_connection_failed;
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
        apply_command_result(state, command_result, ReplySource::worker);
    for (auto& reply : batch.device_replies)
        apply_device_reply(active, std::move(reply));

    ActiveViews views{state, anchor, active.room_activity};
    for (const auto& event : batch.events)
        apply_session_event(active, &views, event, notifications);
    if (batch.events_closed)
        end_account_session(active);

    if (changed)
        open_selected_room(state);
    changed |= flush_commands(state, active);
    changed |= flush_device_request(active);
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
    return apply_command_result(state, local_failure_reply(refused.message),
                                ReplySource::worker_gone);
}

} // namespace pomeli
