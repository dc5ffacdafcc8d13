// The chat column's message actions of one account: the row whose actions are open with the
// engine's answer on what the user may do with it, the one message action on its way (reply,
// edit, reaction, redaction) until the server confirms it, and the confirmed outcomes that the
// rows of the open room are rebuilt from. UI thread only; the lookup's cancel flag is the one
// value the worker shares.
#pragma once

#include "dezazo-rurodir/src/composer/composer_buffer.hpp"
#include "dezazo-rurodir/src/timeline/history.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/worker/request_slot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

// A message action the server confirmed: the command as sent and, as its value, the event it
// produced there (the reply, the replacement, the reaction or the redaction).
using ActionOutcome = engine::command_result::ActionOutcome;

// A status byte with nothing to report.
inline constexpr std::uint8_t chat_status_none = 255;

struct ChatState {
    engine::RequestSlot actions_request;
    std::optional<RowIdentity> action_target;
    // The last message action not answered yet, or answered as not confirmed (code 4): what a
    // retry sends again, with the same operation ID.
    std::optional<engine::command::MessageAction> pending_message;
    // What waits for the command channel: a message action, and the lookup of the open actions.
    std::optional<engine::command::MessageAction> message_send;
    std::optional<engine::command::FocusEvent> actions_send;
    // Appended as confirmations arrive, never trimmed: a reaction may be taken back as long as
    // the state lives.
    std::vector<ActionOutcome> outcomes;
    std::optional<engine::RequestTicket> actions_request_copy;
    std::optional<engine::command_result::ActionLookup> lookup;
    // An `OperationFailure` code of the last message action, or chat_status_none.
    std::uint8_t message_status = chat_status_none;
    // The failure code of the last lookup, or chat_status_none.
    std::uint8_t actions_status = chat_status_none;
    // The text of a reply or an edit the server refused, which had left the composer when it
    // was sent: its room's composer takes it back.
    std::optional<std::pair<domain::RoomKey, std::string>> refused_draft;
};

// Opens the actions of a row the server knows: its lookup is queued, a lookup still in flight
// cancelled. False, with nothing changed, for any other row or once the request numbers ran out.
bool open_event_actions(ChatState& state, const RowIdentity& target);

// Closes the actions; a message action on its way and the outcomes stay.
void clear_pending_room_state(ChatState& state);

// The common checks of every message action, then the action queued; false (the action
// dropped) while another is pending, without an operation ID, without a target the server knows,
// a blank or too long text, no lookup, or a lookup that does not allow the kind.
bool queue_message_command(ChatState& state, engine::MessageActionKind action,
                           std::string operation_id);

// The composer's draft as a reply or an edit (kind) of the target, sent as typed; taken out of
// the composer only once queued. Refused while the composer is locked.
bool send_draft_command(ChatState& state, engine::MessageActionCode kind, std::string operation_id,
                        ComposerBuffer& composer);

// Closes the actions when their target's row in `history` (the target's room) was deleted,
// here or by anyone: nothing is left to act on. True when they closed.
bool close_actions_of_deleted_target(ChatState& state, const RoomHistory& history);

// Gives a refused reply's or edit's text back to the draft: after what the draft holds now, on
// a line of its own, as one undo step. False when nothing was refused or the draft is locked.
bool give_back_refused_draft(ChatState& state, ComposerBuffer& draft);

// Takes back the user's own reaction with this key on the target when one was confirmed here
// or the target's row shows one (`shown`, the server's reactions of the row, which also carry
// those of earlier sessions and other devices), else adds one.
bool toggle_reaction_command(ChatState& state, std::string key, std::string operation_id,
                             const std::vector<engine::ReactionCount>& shown);

// Queues the pending action again, unchanged, after it was answered as not confirmed.
bool retry_pending_command(ChatState& state);

// Applies one answer of the engine; true when the state changed. Answers of other commands,
// stale lookups and answers to an action no longer pending are dropped.
bool apply_command_result(ChatState& state, const engine::CommandResult& result);

// The next command waiting for the command channel: the message action first, then the lookup.
std::optional<engine::Command> take_chat_command(ChatState& state);

// Rebuilds the rows of the open room from the outcomes: replies appended, edits and redactions
// shown on their rows, reactions laid over the server's. Safe to run on every pass.
void apply_operation_outcomes(RoomHistory& history, const std::vector<ActionOutcome>& outcomes);

// The same on the open timeline, its view kept in place; true when a row changed.
bool timeline_apply_outcomes(TimelineState& timeline, const std::vector<ActionOutcome>& outcomes);

} // namespace pomeli
