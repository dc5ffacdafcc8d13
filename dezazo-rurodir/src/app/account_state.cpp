// Session events applied to an account, the active one or a background one, and the pump step
// of a background account.
#include "dezazo-rurodir/src/app/account_state.hpp"

#include "dezazo-rurodir/src/app/session_status.hpp"
#include "dezazo-rurodir/src/room_list/room_navigation.hpp"
#include "matrix-domain/src/invariant.hpp"
#include "matrix-domain/src/overloaded.hpp"

namespace pomeli {
namespace {

namespace ev = engine::session_event;

// Room list changes move rows; the active list keeps its first shown room in place and opens
// the room the window waits for once it arrives.
template <class Change>
void change_room_list(AccountState& account, ActiveViews* views, Change change) {
    if (!views) {
        change(account.sidebar);
        return;
    }
    if (views->anchor.capture)
        views->anchor.capture();
    change(views->nav.sidebar);
    if (views->anchor.restore)
        views->anchor.restore();
}

} // namespace

AccountState new_account_state(AccountId account, ProfileLocation location,
                               engine::WorkerLink link) {
    AccountState state;
    state.sidebar = new_sidebar(account);
    state.profile_location = std::move(location);
    state.account_id = account;
    state.link = std::move(link);
    state.devices = new_devices_model(account);
    state.outbox->slot = state.link.outbox_slot;
    return state;
}

void apply_session_event(AccountState& account, ActiveViews* views,
                         const engine::SessionEvent& event,
                         std::vector<NotificationRequest>& notifications) {
    std::visit(domain::overloaded{
                   [&](const ev::RoomUpdated&) {
                       change_room_list(account, views, [&](Sidebar& rooms) {
                           apply_room_update(rooms, event);
                           if (views)
                               open_room_by_key(views->nav);
                       });
                   },
                   [&](const ev::RoomRemoved&) {
                       account.notifications_stale = true;
                       change_room_list(account, views, [&](Sidebar& rooms) {
                           apply_room_update(rooms, event);
                           if (views)
                               open_room_by_key(views->nav);
                       });
                   },
                   [&](const ev::SyncState& e) {
                       if (e.state == engine::SyncState::unlock_failed) {
                           account.notify_on = 0;
                           account.notifications_stale = true;
                       }
                       account.sync_state = e.state;
                   },
                   [&](const ev::RoomOrder& e) {
                       change_room_list(account, views,
                                        [&](Sidebar& rooms) { set_manual_order(rooms, e.rooms); });
                   },
                   [&](const ev::NotifyRoom& e) {
                       if (account.notify_on && e.account_id == account.account_id)
                           notifications.push_back(
                               NotificationRequest{account.notify_flag, 1,
                                                   RoomKey{e.room_id, e.account_id}, std::nullopt});
                   },
                   [&](const ev::RoomActivity& e) {
                       // Only the open timeline cares, and a background account has none.
                       // Re-reading the open room's server history joins with the live history's
                       // model.
                       if (!views)
                           return;
                       const RoomEntry* selected = selected_room(views->nav.sidebar);
                       if (selected && !selected->summary.is_invite &&
                           selected->key() == RoomKey{e.room_id, e.account_id})
                           views->room_activity = true;
                   },
               },
               event);
}

void apply_device_reply(AccountState& account, engine::DeviceReply reply) {
    const auto* profile = std::get_if<engine::device_reply::Profile>(&reply);
    if (profile && profile->account_id == account.account_id)
        account.identity =
            SessionIdentity{profile->user_id, profile->display_name, profile->avatar_url};
    apply_device_reply(account.devices, std::move(reply));
}

bool flush_device_request(AccountState& account) {
    return flush_device_request(account.devices,
                                account.link.devices ? &account.link.devices->requests : nullptr);
}

bool pump_account_outbox(AccountState& account, const std::vector<engine::OutboxReport>& reports) {
    if (!account.outbox)
        return false;
    OutboxState& outbox = *account.outbox;
    // The link gets the worker's slot when its worker is attached, which may come after the
    // account's state was made.
    if (!outbox.slot.same_slot(account.link.outbox_slot))
        outbox.slot = account.link.outbox_slot;
    bool changed = false;
    for (const auto& report : reports)
        changed |= outbox_apply_report(outbox, report);
    changed |= outbox_flush(outbox, account.link.outbox ? &account.link.outbox->requests : nullptr);
    return changed;
}

void end_account_session(AccountState& account) {
    account.sync_state = sync_state_after_channel_closed(account.sync_state);
    // The session is over, the pump is not: it goes on serving the other accounts and this
    // one's remaining replies.
    account.session_ended = true;
    account.link.events.reset();
}

std::vector<NotificationRequest> tick_account_state(AccountState& account) {
    std::vector<NotificationRequest> requests;
    engine::EngineBatch batch = engine::drain_worker_link(account.link);
    // The chat state's answers are the account's own; the other results answer views only the
    // active account has.
    for (const auto& result : batch.command_results)
        (void)apply_command_result(account.chat, result);
    for (auto& reply : batch.device_replies)
        apply_device_reply(account, std::move(reply));
    for (const auto& event : batch.events)
        apply_session_event(account, nullptr, event, requests);
    if (batch.events_closed)
        end_account_session(account);
    pump_account_outbox(account, batch.outbox_reports);
    flush_device_request(account);
    return requests;
}

std::pair<std::uint64_t, std::uint64_t> account_unread_totals(const Sidebar& sidebar) {
    const auto choices = space_choices(sidebar);
    if (choices.empty())
        domain::fatal("space choices without the all-rooms choice");
    return {choices.front().unread, choices.front().highlight};
}

} // namespace pomeli
