// The two phases of a pump pass and the command flush.
#include "dezazo-rurodir/src/app/engine_pump.hpp"

#include "dezazo-rurodir/src/app/command_replies.hpp"
#include "matrix-domain/src/overloaded.hpp"

#include <spdlog/spdlog.h>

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
            // The chat state and the window's own state take these (route_command_result); the
            // rest answer views this window does not have yet.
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

bool route_command_result(NavigationState& state, ActiveAccount& active,
                          engine::CommandResult command_result, ReplySource source) {
    if (std::holds_alternative<result::ActionOutcome>(command_result) ||
        std::holds_alternative<result::FocusPage>(command_result))
        return apply_command_result(active.chat, command_result);
    if (std::holds_alternative<result::InviteAnswered>(command_result) ||
        std::holds_alternative<result::RoomLeft>(command_result))
        return apply_command_result(state, command_result, source);
    // A read marker or notification mode that was set needs nothing more.
    if (std::holds_alternative<result::RoomDone>(command_result))
        return false;
    active.window_results.push_back(std::move(command_result));
    return false;
}

bool apply_engine_batch(NavigationState& state, ActiveAccount& active, engine::EngineBatch batch,
                        const ListAnchorHooks& anchor,
                        std::vector<NotificationRequest>& notifications,
                        const std::optional<engine::command::SearchUsers>& user_search) {
    bool changed = !batch.empty() || batch.events_closed;
    for (auto& command_result : batch.command_results)
        route_command_result(state, active, std::move(command_result), ReplySource::worker);
    for (auto& reply : batch.device_replies)
        apply_device_reply(active, std::move(reply));

    ActiveViews views{state, anchor, active.room_activity};
    const std::size_t rooms_before = state.sidebar.rooms.size();
    for (const auto& event : batch.events)
        apply_session_event(active, &views, event, notifications);
    // How a large list fills, for whoever asks for the debug log: counts only, no names.
    if (state.sidebar.rooms.size() != rooms_before)
        spdlog::debug("room list: {} rooms, {} shown", state.sidebar.rooms.size(),
                      state.sidebar.visible.size());
    if (batch.events_closed)
        end_account_session(active);

    if (changed)
        open_selected_room(state);
    changed |= flush_commands(state, active, user_search);
    changed |= flush_device_request(active);
    return changed;
}

namespace {

// Offers a command that has no slot of its own; true when the channel took it. Anything else
// drops it, and the next pass offers it again.
bool offer(ActiveAccount& active, engine::Command command) {
    return active.link.commands && active.link.commands->requests.try_send(std::move(command));
}

bool member_request_due(const NavigationState& state, const ActiveAccount& active) {
    const RoomEntry* selected = selected_room(state.sidebar);
    return selected && !selected->summary.is_invite && active.link.commands &&
           active.members_fetched_for != state.open_room;
}

bool user_search_due(const ActiveAccount& active,
                     const std::optional<engine::command::SearchUsers>& user_search) {
    if (!user_search || !active.link.commands)
        return false;
    const auto& last = active.last_user_search;
    if (last && last->query == user_search->query && last->scope == user_search->scope)
        return false;
    // An empty search is worth sending only to clear the results of an earlier one.
    return last || !user_search->query.empty();
}

void flush_member_request(NavigationState& state, ActiveAccount& active) {
    if (!member_request_due(state, active))
        return;
    if (offer(active, engine::command::FetchMembers{state.open_room}))
        active.members_fetched_for = state.open_room;
}

void flush_user_search(ActiveAccount& active,
                       const std::optional<engine::command::SearchUsers>& user_search) {
    if (!user_search_due(active, user_search))
        return;
    if (offer(active, *user_search))
        active.last_user_search = user_search;
}

} // namespace

bool commands_due(const NavigationState& state, const ActiveAccount& active,
                  const std::optional<engine::command::SearchUsers>& user_search) {
    return member_request_due(state, active) || user_search_due(active, user_search);
}

bool flush_commands(NavigationState& state, ActiveAccount& active,
                    const std::optional<engine::command::SearchUsers>& user_search) {
    flush_member_request(state, active);
    flush_user_search(active, user_search);
    if (!active.pending_command)
        active.pending_command = take_chat_command(active.chat);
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
    const bool shown = route_command_result(state, active, local_failure_reply(refused.message),
                                            ReplySource::worker_gone);
    return shown || !active.window_results.empty();
}

} // namespace pomeli
