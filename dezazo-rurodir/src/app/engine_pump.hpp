// One pass of the engine pump: keep the background accounts current, drain the active
// account's worker link, apply what arrived to the room list and send the pending command.
// A closed session channel ends that account's session, never the pump.
#pragma once

#include "dezazo-rurodir/src/app/account_state.hpp"
#include "dezazo-rurodir/src/app/room_navigation.hpp"

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace pomeli {

// The active account's fields beside its room list.
struct ActiveAccount {
    ProfileLocation profile_location;
    engine::WorkerLink link = engine::new_worker_link();
    std::optional<WorkerFlags> worker_flags;
    std::uint8_t sync_state = engine::sync_state::connecting;
    std::uint8_t notify_on = 0;
    std::uint8_t notify_flag = 0;
    // The session event channel closed: the worker's session is over.
    bool session_ended = false;
    // The selected room had activity; the chat column clears it once it has looked.
    bool room_activity = false;
    // At most one command waits for the command channel.
    std::optional<engine::Command> pending_command;
};

using BackgroundAccounts = std::map<AccountId, AccountState>;

// Keeps the list's first shown room in place while updates change the rows above it.
struct ListAnchorHooks {
    std::function<void()> capture;
    std::function<void()> restore;
};

// First phase: ticks every background account (their notification requests are appended to
// notifications) and drains the active link.
engine::EngineBatch drain_engine(BackgroundAccounts& background, ActiveAccount& active,
                                 std::vector<NotificationRequest>& notifications);

// Second phase: applies the batch; true when the window must be drawn again. The pending
// command is sent at the end.
bool apply_engine_batch(NavigationState& state, ActiveAccount& active, engine::EngineBatch batch,
                        const ListAnchorHooks& anchor,
                        std::vector<NotificationRequest>& notifications);

// Sends the pending command when the channel takes it; a closed channel answers it inside the
// UI with the failure of its kind. True when something changed that the window shows.
bool flush_commands(NavigationState& state, ActiveAccount& active);

// The room notice a failed leave leaves on the room's row.
std::string_view leave_notice_text(std::uint8_t outcome);

} // namespace pomeli
