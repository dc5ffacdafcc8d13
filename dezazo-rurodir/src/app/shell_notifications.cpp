// Titling and sending the notification requests, the service flag, the room of a clicked
// notification, and the notifications panel's lines.
#include "dezazo-rurodir/src/app/shell_notifications.hpp"

#include "dezazo-rurodir/src/app/shell.hpp"
#include "dezazo-rurodir/src/room_list/room_navigation.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace pomeli {
namespace {

// The switches read in words, in agreement with what they switch.
constexpr std::string_view text_notifications_on = "attive";
constexpr std::string_view text_notifications_off = "disattivate";
constexpr std::string_view text_count_on = "attivo";
constexpr std::string_view text_count_off = "disattivato";
constexpr std::string_view text_notifications = "Notifiche: ";
constexpr std::string_view text_room = "Stanza: ";
constexpr std::string_view text_count = "Conteggio: ";
constexpr std::string_view text_no_selection = "nessuna selezione";
constexpr std::string_view text_muted = "silenziata";
constexpr std::string_view text_active = "attiva";
constexpr std::string_view key_notifications = " · N";
constexpr std::string_view key_room = " · M";
constexpr std::string_view key_count = " · P";

std::string line(std::string_view label, std::string_view value, std::string_view key) {
    std::string text(label);
    text += value;
    text += key;
    return text;
}

} // namespace

notifications::NotificationRequest label_notification(const AccountCatalog& catalog,
                                                      std::optional<AccountId> account,
                                                      const NotificationRequest& request) {
    notifications::NotificationRequest labelled;
    if (request.flag)
        labelled.unread = request.count;
    labelled.room = request.room;
    // With one account the program's name says enough; with several, the title tells whose
    // message it is.
    if (!account || catalog.accounts.size() <= 1)
        return labelled;
    const auto entry = std::ranges::find_if(
        catalog.accounts, [&](const AccountEntry& e) { return e.id == *account; });
    if (entry == catalog.accounts.end())
        return labelled;
    std::string label = entry->label;
    if (label.empty())
        label = entry->user_id.value_or(std::string());
    labelled.account = notifications::AccountTag{*account, std::move(label)};
    return labelled;
}

void retire_stale_notifications(Shell& shell) {
    bool stale = std::exchange(shell.active.notifications_stale, false);
    for (auto& [id, account] : shell.background)
        stale |= std::exchange(account.notifications_stale, false);
    if (stale && shell.notifier)
        notifications::advance_generation(*shell.notifier);
}

void send_notification(const Shell& shell, std::optional<AccountId> account,
                       const NotificationRequest& request) {
    if (shell.notifier)
        (void)notifications::notifier_send(*shell.notifier,
                                           label_notification(shell.catalog, account, request));
}

bool refresh_notification_service(Shell& shell) {
    const bool down = !shell.notifier || notifications::notifier_failed(*shell.notifier);
    return std::exchange(shell.notification_service_down, down) != down;
}

NotifiedRoom open_notified_room(Shell& shell) {
    if (!shell.notifier)
        return {};
    const auto pending = notifications::take_pending_open(*shell.notifier);
    if (!pending)
        return {};
    NavigationState& nav = shell.nav;
    const bool active_account =
        !pending->account || (nav.has_account && *pending->account == shell.active.account_id);
    if (active_account) {
        // A room the list does not show now (filtered out, left, another space) is not
        // opened behind the user's back: the click only brings the window forward.
        if (!select_room(nav.sidebar, pending->room))
            return {NotifiedOpen::raised, 0};
        sync_open_room(nav);
        pomeli::open_selected_room(nav);
        return {NotifiedOpen::opened, 0};
    }
    const auto found = shell.background.find(*pending->account);
    if (found == shell.background.end())
        return {NotifiedOpen::unknown, 0};
    // The switch brings this list along with its selection; a room it does not show leaves
    // the selection as it was.
    (void)select_room(found->second.sidebar, pending->room);
    return {NotifiedOpen::switched, *pending->account};
}

bool set_notifications_open(NavigationState& nav, bool open) {
    if (nav.notifications_open == open)
        return false;
    nav.notifications_open = open;
    sync_open_room(nav);
    return true;
}

std::vector<NotificationOption> notification_panel_lines(const Shell& shell) {
    const RoomEntry* selected = selected_room(shell.nav.sidebar);
    if (selected && selected->summary.is_invite)
        selected = nullptr;
    const std::string_view room = !selected                 ? text_no_selection
                                  : selected->summary.muted ? text_muted
                                                            : text_active;
    return {
        {line(text_notifications,
              shell.active.notify_on ? text_notifications_on : text_notifications_off,
              key_notifications),
         0, true},
        {line(text_room, room, key_room), 1, selected != nullptr},
        {line(text_count, shell.active.notify_flag ? text_count_on : text_count_off, key_count), 2,
         true},
    };
}

} // namespace pomeli
