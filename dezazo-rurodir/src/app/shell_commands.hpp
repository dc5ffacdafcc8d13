// The shell's own commands and the answers it applies itself: a member's profile, the read
// marker that follows the user to the end of a room, the notification switches, the rooms the
// new-room dialog opens or finds, a thread reply, and the chat column's action buttons.
#pragma once

#include "dezazo-rurodir/src/app/command_replies.hpp"
#include "dezazo-rurodir/src/app/new_room_actions.hpp"
#include "dezazo-rurodir/src/app/shell.hpp"
#include "dezazo-rurodir/src/composer/composer_buffer.hpp"
#include "dezazo-rurodir/src/timeline/event_actions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli {

// Asks for a member's profile when no command waits; the details panel shows it loading.
bool request_profile(Shell& shell, std::string user_id);
// The answer, for the member still loading; others are dropped.
bool apply_profile_result(Shell& shell, const engine::command_result::ProfileInfo& result);

// After a pass: once the opened room's end is in view (within 2 px) and a window of the program
// is active, the due read marker of the room is queued. True when it was.
bool auto_mark_read(Shell& shell, bool window_active);

// The notifications panel's switches: 0 desktop notifications, 1 the selected room's muting,
// 2 the count in notifications. Queued notifications of before are dropped.
bool toggle_notification_setting(Shell& shell, std::uint8_t which);
// Gives the account the switches the settings keep for its local ID. The desktop switch and the
// count switch are the user's choice and outlive the session.
void restore_notification_switches(const Shell& shell, AccountState& account);
// A click on one of the panel's option rows, with the value and enabled flag it was drawn with:
// an enabled row toggles its switch, a disabled one does nothing at all. True when the window
// is to be drawn again, which an enabled row always is.
bool click_notification_option(Shell& shell, std::uint8_t value, bool enabled);

// The answer to a reply sent from the thread panel: the reply on its way in the panel of its
// thread turns sent or failed, and the thread is read again; answers for a closed panel or
// another thread are dropped.
bool apply_thread_reply_result(Shell& shell, const engine::command_result::ThreadReplied& result);

// Applies the answers the last pass left for the window; true when the window shows one.
bool apply_window_results(Shell& shell);

// The chat column's action buttons by element ID ("reply", "edit", "react", "redact",
// "confirm-redact", "cancel-redact", "thread", "close", "retry"), on the active account's chat
// state. `composer` is the draft a reply or an edit sends. True when something changed.
bool run_chat_element(Shell& shell, std::string_view element, ComposerBuffer& composer);

// The event actions panel as the chat column draws it now: none without a session. A deletion
// confirmation that no longer names the selected message is dropped first.
std::optional<EventActionsView> chat_event_actions(Shell& shell);

} // namespace pomeli
