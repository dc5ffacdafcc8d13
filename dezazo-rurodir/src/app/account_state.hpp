// The UI state of one signed-in account beside its worker: its room list, the UI ends of its
// worker's channels and its per-account switches, and the pump step that keeps a background
// account current.
#pragma once

#include "dezazo-rurodir/src/room_list/sidebar.hpp"
#include "zidaru-zozado/src/worker/worker.hpp"
#include "zidaru-zozado/src/worker/worker_link.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pomeli {

struct ProfileLocation {
    std::optional<std::string> profile_root;
    std::optional<std::string> trust_root;
};

struct WorkerFlags {
    engine::WorkerFlag stop;
    engine::WorkerFlag sign_out;
    engine::WorkerFlag exited;
};

struct AccountState {
    Sidebar sidebar;
    ProfileLocation profile_location;
    AccountId account_id = 0;
    std::uint8_t notify_on = 0;
    std::uint8_t notify_flag = 0;
    engine::WorkerLink link;
    std::optional<WorkerFlags> worker_flags;
    std::uint8_t sync_state = engine::sync_state::connecting;
};

// A desktop notification to offer for a new message: the account's flag, one message, the
// room; the notifier adds the title.
struct NotificationRequest {
    std::uint8_t flag = 0;
    std::uint64_t count = 1;
    RoomKey room;
    std::optional<std::string> title;
};

AccountState new_account_state(AccountId account, ProfileLocation location,
                               engine::WorkerLink link);

// Drains a background account's link and applies what it can: room list changes and order,
// the sync state and notification requests for new messages. Returns the notification
// requests. Replies that belong to views of the active account only are dropped.
std::vector<NotificationRequest> tick_account_state(AccountState& account);

// The account's unread and highlight totals, for its row in the account list.
std::pair<std::uint64_t, std::uint64_t> account_unread_totals(const Sidebar& sidebar);

} // namespace pomeli
