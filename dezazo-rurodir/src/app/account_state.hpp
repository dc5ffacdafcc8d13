// The UI state of one signed-in account beside its worker: its room list, the UI ends of its
// worker's channels and its per-account switches; the one place that applies its session
// events, and the pump step that keeps a background account current.
#pragma once

#include "dezazo-rurodir/src/room_list/sidebar.hpp"
#include "dezazo-rurodir/src/signin/device_dialog.hpp"
#include "dezazo-rurodir/src/theme/window_rules.hpp"
#include "dezazo-rurodir/src/timeline/chat_state.hpp"
#include "dezazo-rurodir/src/timeline/outbox_state.hpp"
#include "zidaru-zozado/src/worker/worker.hpp"
#include "zidaru-zozado/src/worker/worker_link.hpp"

#include <cstdint>
#include <functional>
#include <memory>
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

// Held by every signed-in account, the active one included. The active account's room list is
// the window's (`NavigationState::sidebar`), which its views work on; its own `sidebar` stays
// empty while it is active.
struct NavigationState;

struct AccountState {
    Sidebar sidebar;
    ProfileLocation profile_location;
    AccountId account_id = 0;
    std::uint8_t notify_on = 0;
    std::uint8_t notify_flag = 0;
    // A room left or a failed unlock since the window last looked: notifications already
    // waiting for the notifier may be for what is gone.
    bool notifications_stale = false;
    engine::WorkerLink link;
    std::optional<WorkerFlags> worker_flags;
    engine::SyncState sync_state = engine::SyncState::connecting;
    // The session event channel closed: the worker's session is over.
    bool session_ended = false;
    // The signed-in user as the session last reported it; none until its first report.
    std::optional<SessionIdentity> identity;
    // Its identity was offered to its catalog entry (label and user ID).
    bool entry_settled = false;
    // The device dialogs; a verification or removal goes on while the account is in the
    // background.
    DevicesModel devices;
    // The chat column's message actions; a pending action is answered while the account is in
    // the background too.
    ChatState chat;
    // The account's outgoing messages, shared with the open room's timeline; its control slot
    // is the worker's.
    std::shared_ptr<OutboxState> outbox = std::make_shared<OutboxState>(new_outbox_state());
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

// Keeps the list's first shown room in place while updates change the rows above it.
struct ListAnchorHooks {
    std::function<void()> capture;
    std::function<void()> restore;
};

// What only the active account has around its session events: the window's room list with the
// opened room, the list anchor, and the flag that tells the chat column its room had activity.
struct ActiveViews {
    NavigationState& nav;
    const ListAnchorHooks& anchor;
    bool& room_activity;
};

// Applies one session event. `views` is the active account's, none for a background account,
// which drops what only the active views need (room activity).
void apply_session_event(AccountState& account, ActiveViews* views,
                         const engine::SessionEvent& event,
                         std::vector<NotificationRequest>& notifications);

// Applies one device reply: the session's profile becomes the account's identity when the reply
// is this account's, and the device dialogs take what is theirs.
void apply_device_reply(AccountState& account, engine::DeviceReply reply);

// Offers the account's pending device request to its worker; true when the dialogs changed.
bool flush_device_request(AccountState& account);

// Applies the account's outbox reports in arrival order, then hands its queued messages to its
// worker. True when a local echo changed.
bool pump_account_outbox(AccountState& account, const std::vector<engine::OutboxReport>& reports);

// After a pass that found the session event channel closed: the sync state falls, the session
// is over, and the closed receiver goes so that later passes stay quiet.
void end_account_session(AccountState& account);

// Drains a background account's link and applies what it can: room list changes and order,
// the sync state, the account's identity, its device dialogs (their pending request sent), its
// outgoing messages (reports applied, queued messages sent) and notification requests for new
// messages. Returns the notification requests. Replies that belong
// to views of the active account only are dropped.
std::vector<NotificationRequest> tick_account_state(AccountState& account);

// The account's unread and highlight totals, for its row in the account list.
std::pair<std::uint64_t, std::uint64_t> account_unread_totals(const Sidebar& sidebar);

} // namespace pomeli
