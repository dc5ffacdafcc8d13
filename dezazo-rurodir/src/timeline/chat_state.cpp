// The message actions' state changes, the engine's answers to them and the rows rebuilt from
// what the server confirmed.
#include "dezazo-rurodir/src/timeline/chat_state.hpp"

#include "matrix-client/src/core/utf8.hpp"
#include "matrix-domain/src/overloaded.hpp"

#include <algorithm>
#include <ranges>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace pomeli {
namespace {

namespace cmd = engine::command;
namespace res = engine::command_result;
namespace act = engine::message_action;

// Written by both ways a confirmed reply gets its row, the one added by reply_row and the server's
// own copy, so the two read alike and a row does not change its label when one replaces the other.
constexpr std::string_view meta_reply = "ACK server · Risposta";
constexpr std::string_view text_redacted = "[Messaggio eliminato]";

// An empty target gives false, so queue_message_command can dereference `action_target` once this
// has passed.
bool is_event_row(const std::optional<RowIdentity>& target) {
    return target && target->kind == RowKind::event;
}

// The text an action carries: the body, the new body or the reaction key; none for a redaction.
const std::string* action_text(const engine::MessageActionKind& action) {
    // The lambdas name their return type because `nullptr` alone would deduce a different one, and
    // std::visit needs the same from all. There is no catch-all, so a new kind of action fails to
    // compile until it is handled here. The pointer leads into `action` and is valid only while
    // that lives unmoved.
    return std::visit(domain::overloaded{
                          [](const act::Reply& a) -> const std::string* { return &a.text; },
                          [](const act::Edit& a) -> const std::string* { return &a.text; },
                          [](const act::Reaction& a) -> const std::string* { return &a.text; },
                          [](const act::Redaction&) -> const std::string* { return nullptr; },
                      },
                      action);
}

// Only the value 1 allows a kind; any other value in the lookup counts as not allowed. A code
// outside the four cases is refused too.
bool permitted(const res::ActionLookup& lookup, engine::MessageActionCode code) {
    switch (code) {
    case engine::MessageActionCode::reply:
        return lookup.reply == 1;
    case engine::MessageActionCode::edit:
        return lookup.edit == 1;
    case engine::MessageActionCode::reaction:
        return lookup.reaction == 1;
    case engine::MessageActionCode::redaction:
        return lookup.redaction == 1;
    }
    return false;
}

// Only the outcomes of this account's rooms are kept, so the room ID and account compare as one.
bool same_room(const cmd::MessageAction& a, const cmd::MessageAction& b) {
    return a.room == b.room;
}

bool is_kind(const ActionOutcome& outcome, engine::MessageActionCode code) {
    return engine::message_action_code(outcome.command.action) == code;
}

// A confirmed reaction that a later confirmed redaction in its room took back.
bool reaction_taken_back(const std::vector<ActionOutcome>& outcomes,
                         const ActionOutcome& reaction) {
    // The redaction names the reaction's own event, not the message it was put on: a reaction
    // confirmed as `$r` on message `$m` is taken back by a redaction whose target is `$r`.
    // `reaction` must be a confirmed outcome, since its value is read unchecked.
    return std::ranges::any_of(outcomes, [&](const ActionOutcome& other) {
        return is_kind(other, engine::MessageActionCode::redaction) &&
               same_room(other.command, reaction.command) &&
               other.command.target == *reaction.outcome;
    });
}

// A reaction, made here or anywhere else, that a confirmed redaction here took back.
bool redacted_here(const std::vector<ActionOutcome>& outcomes, std::string_view event_id) {
    // Works from the event ID alone, so it also covers a reaction that has no entry of its own in
    // `outcomes`.
    return std::ranges::any_of(outcomes, [&](const ActionOutcome& other) {
        return is_kind(other, engine::MessageActionCode::redaction) &&
               other.command.target == event_id;
    });
}

// The command is kept twice: `message_send` is emptied when take_chat_command hands it out, while
// `pending_message` stays to recognise the answer and to be sent again. The copy has to come
// before the move. Both slots are overwritten, so callers first check that nothing is pending.
void queue(ChatState& state, cmd::MessageAction command) {
    state.message_send = command;
    state.pending_message = std::move(command);
    state.message_status = chat_status_none;
}

// `event_id` is separate from `target` because the two can differ: taking a reaction back redacts
// the reaction's event, while the room and account still come from the message's row.
cmd::MessageAction target_command(const RowIdentity& target, engine::MessageActionKind action,
                                  std::string operation_id, std::string event_id) {
    return cmd::MessageAction{std::move(action), domain::RoomKey{target.room_id, target.account_id},
                              std::move(operation_id), std::move(event_id)};
}

bool apply_focus_page(ChatState& state, const res::FocusPage& page) {
    const engine::RequestTicket ticket{page.room, page.cancel, page.request};
    // The ticket is rebuilt from the answer and compared with the request now open, so the answer
    // to a replaced lookup cannot set permissions for the row opened after it.
    if (!state.actions_request.matches(ticket))
        return false;
    const auto& target = state.action_target;
    if (!target || target->room_id != page.room.room_id ||
        target->account_id != page.room.account_id || target->id != page.event_id)
        return false;
    // A failure fills only `actions_status`. The lookup was emptied when the actions were opened
    // and stays empty, so queue_message_command goes on refusing.
    if (page.outcome)
        state.lookup = *page.outcome;
    else
        state.actions_status = std::to_underlying(page.outcome.error());
    return true;
}

bool apply_action_outcome(ChatState& state, const res::ActionOutcome& result) {
    // The answer carries its command back, and that must equal the pending one; anything else
    // belongs to an action that is already settled.
    if (!state.pending_message || !(result.command == *state.pending_message))
        return false;
    if (!result.outcome) {
        const engine::OperationFailure code = result.outcome.error();
        state.message_status = std::to_underlying(code);
        // For these three codes the text of a reply or an edit is kept for
        // give_back_refused_draft. A reaction's key never came from the composer, so it is not
        // kept.
        const bool refused = code == engine::OperationFailure::invalid_input ||
                             code == engine::OperationFailure::not_found ||
                             code == engine::OperationFailure::forbidden;
        // A reference into `pending_message`: the text has to be copied to `refused_draft` before
        // the reset further down destroys it.
        const auto& action = state.pending_message->action;
        if (refused && (std::holds_alternative<act::Reply>(action) ||
                        std::holds_alternative<act::Edit>(action)))
            if (const std::string* text = action_text(action))
                state.refused_draft.emplace(state.pending_message->room, *text);
        // Not confirmed in time: the server may still have it, so the same operation can be
        // sent again and is recognised there.
        if (code != engine::OperationFailure::other)
            state.pending_message.reset();
        return true;
    }
    state.pending_message.reset();
    state.message_status = chat_status_none;
    // Failures have returned above, so each entry added here holds an event ID. The reaction
    // checks and toggle_reaction_command rely on that when they read `*outcome` without a test.
    state.outcomes.push_back(result);
    return true;
}

// Strips repeated suffixes too, so the caller can add exactly one. The view points into the
// argument's text, and the loop ends only because the suffix is not empty.
std::string_view without_edited_suffix(std::string_view meta) {
    while (meta.ends_with(meta_edited_suffix))
        meta.remove_suffix(meta_edited_suffix.size());
    return meta;
}

TimelineRow reply_row(const RoomHistory& history, const ActionOutcome& outcome) {
    TimelineRow row;
    // The row takes the event ID the server returned, so the next pass finds it with find_row and
    // does not add the reply a second time.
    row.identity = RowIdentity{RowKind::event, *outcome.outcome, history.room.room_id,
                               history.room.account_id};
    const std::string* text = action_text(outcome.command.action);
    row.text = text ? *text : std::string();
    row.meta_line = std::string(meta_reply);
    row.confirmed = true;
    row.own_message = true;
    row.delivery_state = DeliveryState::on_server;
    return row;
}

void apply_outcome(RoomHistory& history, const ActionOutcome& outcome) {
    const cmd::MessageAction& command = outcome.command;
    std::visit(domain::overloaded{
                   // The server's copy often comes with a page before the confirmation, or
                   // replaces the added row on the next page: either way it reads as a reply.
                   [&](const act::Reply&) {
                       if (TimelineRow* row = find_row(history.rows, *outcome.outcome)) {
                           // The whole meta line is replaced, so an edited mark already on the row
                           // is noted first and put back after it.
                           const bool edited = row->meta_line.ends_with(meta_edited_suffix);
                           row->meta_line = std::string(meta_reply);
                           if (edited)
                               row->meta_line += meta_edited_suffix;
                       } else {
                           history.rows.push_back(reply_row(history, outcome));
                       }
                   },
                   [&](const act::Edit& edit) {
                       // When the target is not among the rows, nothing happens now; the outcome
                       // stays in the list and takes effect on a later pass that finds the row.
                       TimelineRow* row = find_row(history.rows, command.target);
                       if (!row)
                           return;
                       row->text = edit.text;
                       row->text_ranges.clear();
                       // Stripping before adding keeps repeated passes stable: "A" becomes "A"
                       // plus the suffix, and the next pass cuts that back to "A" and adds it once
                       // more. The text is copied before the row's line, which the view points
                       // into, is replaced.
                       std::string meta(without_edited_suffix(row->meta_line));
                       meta += meta_edited_suffix;
                       row->meta_line = std::move(meta);
                   },
                   // Laid over the server's reactions once every row is in place.
                   [&](const act::Reaction&) {},
                   [&](const act::Redaction&) {
                       // A redaction that takes back a reaction names the reaction's event, so it
                       // ends here when no row has that ID; its effect is shown by
                       // with_confirmed_reactions.
                       TimelineRow* row = find_row(history.rows, command.target);
                       if (!row)
                           return;
                       row->text = std::string(text_redacted);
                       row->text_ranges.clear();
                       row->redacted = true;
                   },
               },
               command.action);
}

// The server's reactions of a row with the account's confirmed ones laid over them. The
// server's copy of a confirmed reaction carries its event ID, so it is counted once; one the
// server does not show yet counts as one more, and one taken back that the server still shows
// as one less.
std::vector<engine::ReactionCount>
with_confirmed_reactions(std::vector<engine::ReactionCount> reactions,
                         const std::vector<ActionOutcome>& outcomes,
                         const std::vector<const ActionOutcome*>& confirmed) {
    // The server's own reaction from an earlier session or another device, taken back here.
    for (auto group = reactions.begin(); group != reactions.end();) {
        if (!group->own_event_id || !redacted_here(outcomes, *group->own_event_id)) {
            ++group;
            continue;
        }
        // Clearing the ID also keeps the loop below from subtracting the same reaction again. With
        // 3 senders the group stays with 2; with 1 it is erased, and erase returns the next group
        // to look at.
        group->own_event_id.reset();
        group = --group->senders == 0 ? reactions.erase(group) : group + 1;
    }
    for (const ActionOutcome* outcome : confirmed) {
        // `confirmed` may hold only reactions with a value: std::get throws for any other kind of
        // action.
        const std::string& key = std::get<act::Reaction>(outcome->command.action).text;
        const std::string& event_id = *outcome->outcome;
        auto group = std::ranges::find(reactions, key, &engine::ReactionCount::key);
        if (reaction_taken_back(outcomes, *outcome)) {
            if (group == reactions.end() || group->own_event_id != event_id)
                continue;
            group->own_event_id.reset();
            if (--group->senders == 0)
                reactions.erase(group);
            continue;
        }
        // A missing group is created with one sender. A group of 2 without an own event becomes 3
        // and takes this event ID. A group that already has an own event is left alone, as the
        // account is counted in it. So if `$r` was taken back from a group of 3, leaving 2, a new
        // reaction `$s` brings it to 3 again.
        if (group == reactions.end())
            reactions.push_back(engine::ReactionCount{key, 1, event_id});
        else if (!group->own_event_id) {
            ++group->senders;
            group->own_event_id = event_id;
        }
    }
    return reactions;
}

} // namespace

bool open_event_actions(ChatState& state, const RowIdentity& target) {
    if (target.kind != RowKind::event)
        return false;
    // The request is begun before any other field changes, so a failure here leaves the actions
    // that were open as they are.
    auto ticket =
        begin_request(state.actions_request, domain::RoomKey{target.room_id, target.account_id});
    if (!ticket)
        return false;
    state.actions_request_copy = *ticket;
    state.actions_send = cmd::FocusEvent{ticket->key, ticket->cancel, ticket->number, target.id};
    state.action_target = target;
    // An answer kept from the previous row would let queue_message_command judge the new target by
    // the old one's permissions.
    state.lookup.reset();
    state.actions_status = chat_status_none;
    return true;
}

void clear_pending_room_state(ChatState& state) {
    state.actions_request.cancel();
    state.actions_request_copy.reset();
    state.action_target.reset();
    state.lookup.reset();
    // A lookup not yet handed out would otherwise still be sent for actions that are closed.
    state.actions_send.reset();
}

bool queue_message_command(ChatState& state, engine::MessageActionKind action,
                           std::string operation_id) {
    if (state.pending_message || operation_id.empty() || !is_event_row(state.action_target))
        return false;
    // The limit counts bytes, not characters, so "è" takes two in UTF-8; a text of exactly the
    // limit passes. Trimming serves only the blank test, and the text is sent untrimmed. A
    // redaction has no text and skips both tests.
    if (const std::string* text = action_text(action))
        if (mx::trim_white_space(*text).empty() || text->size() > engine::max_command_text_bytes)
            return false;
    // Until the lookup is answered there is none, so actions are refused in that time as well.
    if (!state.lookup || !permitted(*state.lookup, engine::message_action_code(action)))
        return false;
    queue(state, target_command(*state.action_target, std::move(action), std::move(operation_id),
                                state.action_target->id));
    return true;
}

bool send_draft_command(ChatState& state, engine::MessageActionCode kind, std::string operation_id,
                        ComposerBuffer& composer) {
    if (composer.locked)
        return false;
    engine::MessageActionKind action;
    if (kind == engine::MessageActionCode::reply)
        action = act::Reply{composer.text};
    else if (kind == engine::MessageActionCode::edit)
        action = act::Edit{composer.text};
    else
        return false;
    // The action holds a copy of the text, so a refusal here leaves the draft in the composer
    // untouched.
    if (!queue_message_command(state, std::move(action), std::move(operation_id)))
        return false;
    (void)take_composer_text(composer, false);
    return true;
}

bool close_actions_of_deleted_target(ChatState& state, const RoomHistory& history) {
    const auto& target = state.action_target;
    if (!target || target->kind != RowKind::event || target->room_id != history.room.room_id ||
        target->account_id != history.room.account_id)
        return false;
    // Both lists are searched because a deleted row may be among the hidden ones. A row found in
    // neither does not count as deleted, and its actions stay open.
    const TimelineRow* row = find_row(history.rows, target->id);
    if (!row)
        row = find_row(history.hidden_rows, target->id);
    if (!row || !row->redacted)
        return false;
    clear_pending_room_state(state);
    return true;
}

bool give_back_refused_draft(ChatState& state, ComposerBuffer& draft) {
    if (!state.refused_draft || draft.locked)
        return false;
    // Emptying the slot as it is read gives the text back once only. The room key is not compared
    // here, so the caller must pass the composer of the room stored with the text.
    const std::string text = std::exchange(state.refused_draft, std::nullopt)->second;
    // An empty range at the end inserts without replacing: draft "ab" and refused "c" give "\nc"
    // at {2, 2}, so "ab\nc". An empty draft gets just "c".
    const std::uint64_t end = draft.text.size();
    return replace_composer_range(draft, ComposerRange{end, end},
                                  draft.text.empty() ? text : "\n" + text);
}

bool toggle_reaction_command(ChatState& state, std::string key, std::string operation_id,
                             const std::vector<engine::ReactionCount>& shown) {
    if (state.pending_message || operation_id.empty() || !state.action_target)
        return false;
    const RowIdentity& target = *state.action_target;
    const domain::RoomKey room{target.room_id, target.account_id};
    // Reactions already taken back are skipped, so the same key can be switched on and off
    // repeatedly: after `$r` was added and redacted, the search finds nothing and the next click
    // adds a new reaction.
    for (const ActionOutcome& outcome : std::views::reverse(state.outcomes)) {
        const auto* reaction = std::get_if<act::Reaction>(&outcome.command.action);
        if (!reaction || outcome.command.room != room || outcome.command.target != target.id ||
            reaction->text != key || reaction_taken_back(state.outcomes, outcome))
            continue;
        // The own reaction is taken back as it was confirmed; no lookup is needed for that.
        queue(state,
              target_command(target, act::Redaction{}, std::move(operation_id), *outcome.outcome));
        return true;
    }
    // `shown` can still list a reaction that was taken back here; without the redacted_here test a
    // click would redact it again instead of adding a new one.
    if (const auto group = std::ranges::find(shown, key, &engine::ReactionCount::key);
        group != shown.end() && group->own_event_id &&
        !redacted_here(state.outcomes, *group->own_event_id)) {
        queue(state, target_command(target, act::Redaction{}, std::move(operation_id),
                                    *group->own_event_id));
        return true;
    }
    // Only adding goes through the full checks, including the lookup's permission for reactions.
    return queue_message_command(state, act::Reaction{std::move(key)}, std::move(operation_id));
}

bool retry_pending_command(ChatState& state) {
    // While an action is on its way the status is chat_status_none, so it cannot be sent twice.
    // Resetting the status below has the same effect: a second retry does nothing until the next
    // failure. Until the action is settled, new ones are refused.
    if (state.message_status != std::to_underlying(engine::OperationFailure::other) ||
        !state.pending_message)
        return false;
    state.message_send = *state.pending_message;
    state.message_status = chat_status_none;
    return true;
}

bool apply_command_result(ChatState& state, const engine::CommandResult& result) {
    if (const auto* page = std::get_if<res::FocusPage>(&result))
        return apply_focus_page(state, *page);
    if (const auto* outcome = std::get_if<res::ActionOutcome>(&result))
        return apply_action_outcome(state, *outcome);
    return false;
}

std::optional<engine::Command> take_chat_command(ChatState& state) {
    // Taking a command empties its slot, so each is handed out once. One call returns at most one;
    // with both waiting, the lookup comes out on the next call.
    if (auto message = std::exchange(state.message_send, std::nullopt))
        return engine::Command{std::move(*message)};
    if (auto lookup = std::exchange(state.actions_send, std::nullopt))
        return engine::Command{std::move(*lookup)};
    return std::nullopt;
}

void apply_operation_outcomes(RoomHistory& history, const std::vector<ActionOutcome>& outcomes) {
    // The keys are views into the targets held by `outcomes`, and the values point at its entries,
    // so the list must not change during the pass.
    std::unordered_map<std::string_view, std::vector<const ActionOutcome*>> reactions;
    // The order of confirmation matters: an edit of a reply made here finds the row that the reply
    // added earlier in the same pass, and of several edits the last one wins.
    for (const ActionOutcome& outcome : outcomes) {
        if (!outcome.outcome || outcome.command.room != history.room)
            continue;
        apply_outcome(history, outcome);
        if (is_kind(outcome, engine::MessageActionCode::reaction))
            reactions[outcome.command.target].push_back(&outcome);
    }
    for (TimelineRow& row : history.rows) {
        if (row.redacted) {
            row.reactions_line.clear();
            continue;
        }
        // Rows without a reaction confirmed here still go through the count with this empty list,
        // since a reaction shown by the server may have been taken back.
        static const std::vector<const ActionOutcome*> none;
        const auto confirmed =
            row.identity.kind == RowKind::event ? reactions.find(row.identity.id) : reactions.end();
        // `row.reactions` is passed as a copy and keeps the server's counts; only the drawn line
        // is written, so repeated passes never add the same reaction twice.
        row.reactions_line = reactions_text(with_confirmed_reactions(
            row.reactions, outcomes, confirmed == reactions.end() ? none : confirmed->second));
    }
    refilter_rows(history);
}

bool timeline_apply_outcomes(TimelineState& timeline, const std::vector<ActionOutcome>& outcomes) {
    // The rows are changed in place, so a copy is needed to tell whether anything changed and how
    // many items the list held before.
    const std::vector<TimelineRow> before = timeline.history.rows;
    apply_operation_outcomes(timeline.history, outcomes);
    if (timeline.history.rows == before)
        return false;
    // Rows change in place or are added at the end: the list measures them all again and stays
    // where it was, at the bottom when it was there.
    const bool bottom = timeline.list.distance_to_bottom() <= bottom_slack;
    // Read before the splice, which replaces the items this position refers to.
    const ListTop top = timeline.list.logical_scroll_top();
    prune_row_caches(timeline);
    // All old items give way to the new count: 40 rows and one added reply make splice(0, 40, 41).
    // At the bottom the view then goes to index 41, one past the last row.
    timeline.list.splice(0, before.size(), timeline.history.rows.size());
    if (bottom)
        timeline.list.scroll_to(timeline.history.rows.size(), 0.0f);
    else
        timeline.list.scroll_to(top.index, top.offset);
    return true;
}

} // namespace pomeli
