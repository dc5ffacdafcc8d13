// The window's side of desktop notifications: the requests every account's events make, titled
// and handed to the notification worker; whether the desktop's notification service answers;
// the room of a clicked notification, opened in its own account; and the notifications panel's
// open switch and lines.
#pragma once

#include "dezazo-rurodir/src/app/account_catalog.hpp"
#include "dezazo-rurodir/src/app/account_state.hpp"
#include "dezazo-rurodir/src/panels/notification_option_row.hpp"
#include "dezazo-rurodir/src/panels/notifications.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace pomeli {

struct Shell;
struct NavigationState;

// The worker's request for one the account's events made. The count goes with it only when the
// count switch was on. The account tag, which the notification shows as its title, is set only
// when the catalog holds several accounts and one of them is `account`: its label, its user ID
// when the label is empty, else an empty text. Without a tag the click leaves no account, and the
// room is looked for in the active account.
notifications::NotificationRequest label_notification(const AccountCatalog& catalog,
                                                      std::optional<AccountId> account,
                                                      const NotificationRequest& request);

// Offers the request, labelled for `account`, to the notification worker without waiting; a
// request the worker cannot take now, or any request without a worker, is dropped.
void send_notification(const Shell& shell, std::optional<AccountId> account,
                       const NotificationRequest& request);

// Makes the notifications still waiting for the worker stale when any account left a room or
// failed its unlock since the last look, so that none shows for what is gone.
void retire_stale_notifications(Shell& shell);

// Whether the desktop's notification service is to be taken as missing: no worker, or the last
// notification the worker tried failed. True when that changed since the last pass.
bool refresh_notification_service(Shell& shell);

// Where the room of a clicked notification was taken.
enum class NotifiedOpen : std::uint8_t {
    nothing,  // no click waited, or the window has no notification worker
    raised,   // the window comes forward; the room was not among the active account's shown
    opened,   // the room was selected and opened in the active account
    switched, // the room was selected in a background account, which is to become the active
    unknown,  // the account is neither the active nor a background one
};

struct NotifiedRoom {
    NotifiedOpen outcome = NotifiedOpen::nothing;
    // The account to switch to, with `switched`.
    AccountId account = 0;
};

// Takes the room a click on a notification left, if any, and selects it: in the active account
// (and opens it when the list shows it) for that account or for a click that names none, else in
// the background account it names, which the window then switches to. The narrow layout stays
// on the column it shows.
NotifiedRoom open_notified_room(Shell& shell);

// Opens or closes the notifications panel, which takes the whole window while open; the opened
// room follows. False when it was in that state already.
bool set_notifications_open(NavigationState& nav, bool open);

// The panel's three lines: desktop notifications, the selected room's muting (enabled only with
// a selected room that is not an invitation) and the count, with their keys.
std::vector<NotificationOption> notification_panel_lines(const Shell& shell);

} // namespace pomeli
