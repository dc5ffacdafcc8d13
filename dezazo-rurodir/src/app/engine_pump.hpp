// One pass of the engine pump: keep the background accounts current, drain the active
// account's worker link, apply what arrived to the room list and send the pending command.
// A closed session channel ends that account's session, never the pump.
#pragma once

#include "dezazo-rurodir/src/app/account_state.hpp"
#include "dezazo-rurodir/src/room_list/room_navigation.hpp"

#include <map>
#include <optional>
#include <vector>

namespace pomeli {

// The active account: what every account holds, and what only the active one needs.
struct ActiveAccount : AccountState {
    // The selected room had activity; the chat column clears it once it has looked.
    bool room_activity = false;
    // At most one command waits for the command channel.
    std::optional<engine::Command> pending_command;
    // The room whose members were last asked for, and the last user search sent: each goes out
    // once per change.
    std::optional<RoomKey> members_fetched_for;
    std::optional<engine::command::SearchUsers> last_user_search;
    // Answers for the window's own state (profiles, dialogs, the thread panel), handed on by the
    // pass that received or made them.
    std::vector<engine::CommandResult> window_results;
};

using BackgroundAccounts = std::map<AccountId, AccountState>;

// Where a command result comes from: the worker, or the UI itself because the worker is gone
// and the command channel closed.
enum class ReplySource : std::uint8_t { worker, worker_gone };

// First phase: ticks every background account (their notification requests are appended to
// notifications) and drains the active link.
engine::EngineBatch drain_engine(BackgroundAccounts& background, ActiveAccount& active,
                                 std::vector<NotificationRequest>& notifications);

// Second phase: applies the batch; true when the window must be drawn again. The commands are
// sent at the end. `user_search` is what an open user search asks for, none while none is open.
bool apply_engine_batch(NavigationState& state, ActiveAccount& active, engine::EngineBatch batch,
                        const ListAnchorHooks& anchor,
                        std::vector<NotificationRequest>& notifications,
                        const std::optional<engine::command::SearchUsers>& user_search = {});

// Whether the member list request or the user search is still to go out: the channel was busy
// or full on the last pass, or nothing offered it yet.
bool commands_due(const NavigationState& state, const ActiveAccount& active,
                  const std::optional<engine::command::SearchUsers>& user_search);

// Sends, in this order: the opened room's member list request (once per room), the open user
// search (once per change), and the one pending command, which the chat state feeds while the
// slot is empty. A closed channel answers the pending command inside the UI with the failure of
// its kind. True when something changed that the window shows.
bool flush_commands(NavigationState& state, ActiveAccount& active,
                    const std::optional<engine::command::SearchUsers>& user_search = {});

// Hands one command result to what it answers: the chat state, the room list, or the window's
// own results. True when the window shows it.
bool route_command_result(NavigationState& state, ActiveAccount& active,
                          engine::CommandResult result, ReplySource source);

// Applies one command result to the active account's views; true when the window shows it.
bool apply_command_result(NavigationState& state, const engine::CommandResult& result,
                          ReplySource source);

// The room notice a failed leave leaves on the room's row; empty for a leave that was done.
std::string_view leave_notice_text(engine::OperationFailure outcome, ReplySource source);

} // namespace pomeli
