// Background accounts: their drained messages applied to their own room list.
#include "dezazo-rurodir/src/app/account_state.hpp"

#include "dezazo-rurodir/src/app/session_status.hpp"
#include "matrix-domain/src/invariant.hpp"

namespace pomeli {

AccountState new_account_state(AccountId account, ProfileLocation location,
                               engine::WorkerLink link) {
    AccountState state;
    state.sidebar = new_sidebar(account);
    state.profile_location = std::move(location);
    state.account_id = account;
    state.link = std::move(link);
    return state;
}

std::vector<NotificationRequest> tick_account_state(AccountState& account) {
    namespace ev = engine::session_event;
    std::vector<NotificationRequest> requests;
    engine::EngineBatch batch = engine::drain_worker_link(account.link);
    for (auto& event : batch.events) {
        if (std::holds_alternative<ev::RoomUpdated>(event) ||
            std::holds_alternative<ev::RoomRemoved>(event)) {
            apply_room_update(account.sidebar, event);
        } else if (const auto* sync = std::get_if<ev::SyncState>(&event)) {
            if (sync->state == engine::sync_state::unlock_failed)
                account.notify_on = 0;
            account.sync_state = sync->state;
        } else if (const auto* order = std::get_if<ev::RoomOrder>(&event)) {
            set_manual_order(account.sidebar, order->rooms);
        } else if (const auto* notify = std::get_if<ev::NotifyRoom>(&event)) {
            if (account.notify_on && notify->account_id == account.account_id)
                requests.push_back(NotificationRequest{account.notify_flag, 1,
                                                       RoomKey{notify->room_id, notify->account_id},
                                                       std::nullopt});
        }
        // Room activity only matters to the open timeline, which a background account lacks.
    }
    if (batch.events_closed) {
        account.sync_state = sync_state_after_channel_closed(account.sync_state);
        // A closed channel stays closed; the account stays, without the receiver.
        account.link.events.reset();
    }
    return requests;
}

std::pair<std::uint64_t, std::uint64_t> account_unread_totals(const Sidebar& sidebar) {
    const auto choices = space_choices(sidebar);
    if (choices.empty())
        domain::fatal("space choices without the all-rooms choice");
    return {choices.front().unread, choices.front().highlight};
}

} // namespace pomeli
