// Replies, edits, reactions and redactions through the send queue, each confirmed by the
// server's copy of its result.
#include "zidaru-zozado/src/operations/message_actions.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/send/relation_content.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "matrix-client/src/timeline/event_lookup.hpp"
#include "matrix-domain/src/overloaded.hpp"
#include "zidaru-zozado/src/operations/action_confirmation.hpp"
#include "zidaru-zozado/src/operations/event_focus.hpp"
#include "zidaru-zozado/src/operations/operation_support.hpp"
#include "zidaru-zozado/src/outbox/message_content.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <variant>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Carries out one message action and returns the event ID that proves it, keeping a record per
// operation ID so that a repeated command continues the earlier attempt. run_message_action takes
// the table's lock, finds or adds the record, and passes an Attempt to apply_message_action, which
// checks the input, finds the target and picks the handler. Replies, edits and reactions share
// send_and_confirm; a redaction goes through the queue, or straight to the server when its target
// is a reaction that is not a timeline item. The operation ID doubles as the transaction ID on
// each of these paths, so it must stay the same across repeats of one action.
constexpr std::string_view message_type = "m.room.message";

// Expects the whole event, not its content. A missing or non-string type counts as no reaction.
bool is_reaction_type(const json& event) {
    const auto type = event.find("type");
    return type != event.end() && type->is_string() && *type == "m.reaction";
}

// Passed by value, but its copies share the command and redaction_txn by reference: what
// redact_item writes there reaches run_message_action. The referenced objects must outlive every
// coroutine given a copy, which holds because run_message_action awaits the action while its own
// frame keeps both.
struct Attempt {
    mx::Client& client;
    TimelineCache& timelines;
    const command::MessageAction& command;
    bool retry = false;
    std::optional<std::string>& redaction_txn;
};

// Points into the action, so it is valid only as long as the command is; null means the action
// carries no text to check. A new kind of action does not compile until it gets a case here.
const std::string* action_text(const MessageActionKind& action) {
    return std::visit(
        domain::overloaded{
            [](const message_action::Reply& a) -> const std::string* { return &a.text; },
            [](const message_action::Edit& a) -> const std::string* { return &a.text; },
            [](const message_action::Reaction& a) -> const std::string* { return &a.text; },
            [](const message_action::Redaction&) -> const std::string* { return nullptr; },
        },
        action);
}

// Keep the six kinds equal to those of editable_msgtype in event_focus.cpp: that list decides
// whether an edit is offered, this one whether it is carried out.
bool editable(const mx::TimelineItem& item) {
    constexpr std::array<std::string_view, 6> kinds{"m.text", "m.emote", "m.audio",
                                                    "m.file", "m.image", "m.video"};
    if (item.redacted)
        return false;
    const auto msgtype = item.event.content.find("msgtype");
    return msgtype != item.event.content.end() && msgtype->is_string() &&
           std::ranges::find(kinds, msgtype->get_ref<const std::string&>()) != kinds.end();
}

// The account's own reaction with `key` on the item, from the reactions the timeline gathered.
std::optional<std::string> find_own_reaction(const mx::TimelineItem& item,
                                             const std::string& own_user, const std::string& key) {
    for (const auto& group : item.reactions) {
        if (group.key != key)
            continue;
        // A sender entry without an event ID is passed over, since there would be no ID to return
        // for it.
        for (const auto& sender : group.senders)
            if (sender.user_id == own_user && !sender.event_id.empty())
                return sender.event_id;
    }
    return std::nullopt;
}

// Queues the action's event under the operation ID and waits for the server's copy.
asio::awaitable<OrCode<std::string>> send_and_confirm(Attempt attempt, mx::RoomId room,
                                                      std::string type, json content,
                                                      SentEventMatch matches) {
    auto queue = attempt.client.send_queue();
    if (!queue)
        co_return std::unexpected(OperationFailure::other);
    // Subscribed before anything is queued, so the sent update cannot pass unseen.
    auto updates = queue->updates().subscribe(co_await asio::this_coro::executor);
    // On a repeat the queue may already hold this transaction; then nothing new is queued for a
    // sent event, and its ID comes back here instead.
    auto queued =
        queue_once(*queue, room.str(), type, std::move(content), attempt.command.operation_id);
    if (!queued)
        co_return std::unexpected(OperationFailure::other);
    // The ID from the queue has to be handed on: an event sent before the subscription gives no
    // update to wait for, and without the ID the wait would end in a time-out.
    auto confirming = confirm_sent(attempt.client, std::move(updates), std::move(room),
                                   std::move(matches), std::move(queued->sent_event_id));
    co_return co_await std::move(confirming);
}

asio::awaitable<OrCode<std::string>> reply(Attempt attempt, mx::RoomId room, std::string text) {
    const auto& target = attempt.command.target;
    auto content = mx::reply_content(compose_text_content(text, {}), target);
    // The matcher copies the target although the name is a reference, so it does not depend on the
    // command's lifetime.
    auto sending =
        send_and_confirm(attempt, std::move(room), std::string(message_type), std::move(content),
                         [target](const json& event) { return is_reply_to(event, target); });
    co_return co_await std::move(sending);
}

asio::awaitable<OrCode<std::string>> edit(Attempt attempt, mx::RoomId room,
                                          const mx::TimelineItem& item, std::string text) {
    // The order of the checks decides the failure: something other than a message is not_found
    // whoever sent it, another's message is forbidden even when it is also redacted, and an own
    // message that is redacted or of another kind is not_found.
    if (item.event.type != message_type)
        co_return std::unexpected(OperationFailure::not_found);
    if (!item.own)
        co_return std::unexpected(OperationFailure::forbidden);
    if (!editable(item))
        co_return std::unexpected(OperationFailure::not_found);
    const auto& target = attempt.command.target;
    auto content = mx::edit_content(compose_text_content(text, {}), target);
    auto sending =
        send_and_confirm(attempt, std::move(room), std::string(message_type), std::move(content),
                         [target](const json& event) { return is_edit_of(event, target); });
    co_return co_await std::move(sending);
}

asio::awaitable<OrCode<std::string>> react(Attempt attempt, mx::RoomId room,
                                           const mx::TimelineItem& item, std::string own_user,
                                           std::string key) {
    const auto& target = attempt.command.target;
    // Looked up before anything is queued, so neither outcome below leaves an event in the queue.
    const auto existing = find_own_reaction(item, own_user, key);
    // A retry may find what its first attempt made after all; a new reaction the account
    // already made is no action at all.
    if (existing && attempt.retry)
        co_return *existing;
    if (existing)
        co_return std::unexpected(OperationFailure::invalid_input);
    auto content = mx::reaction_content(target, key);
    auto sending = send_and_confirm(
        attempt, std::move(room), "m.reaction", std::move(content),
        [target, key](const json& event) { return is_reaction_to(event, target, key); });
    co_return co_await std::move(sending);
}

asio::awaitable<OrCode<std::string>> redact_item(Attempt attempt, mx::Room& room_handle,
                                                 mx::RoomId room, const mx::TimelineItem& item,
                                                 std::string own_user) {
    const auto levels = room_handle.state_content("m.room.power_levels", "");
    if (!levels || !levels->is_object())
        co_return std::unexpected(OperationFailure::not_found);
    // Checked before the echo is touched, so a refused redaction withdraws nothing.
    if (!may_redact(*levels, own_user, item.own))
        co_return std::unexpected(OperationFailure::forbidden);
    std::string target = attempt.command.target;
    auto queue = attempt.client.send_queue();
    if (!queue)
        co_return std::unexpected(OperationFailure::other);
    // An echo that has its event ID is on the server and skips this block, to be redacted like any
    // other event.
    if (item.local_echo && !item.local_echo->event_id) {
        // An echo not sent yet is withdrawn, and then the server never holds it: done.
        auto aborting = queue->abort(room.str(), item.local_echo->transaction_id);
        const auto aborted = co_await std::move(aborting);
        // No redaction event exists in this case, so the command's own target ID stands in as the
        // result.
        if (aborted.outcome == mx::AbortOutcome::cancelled)
            co_return std::move(target);
        // The abort can lose the race against the send. Then the event is on the server under the
        // ID given here, and that ID, not the one in the command, is what must be redacted. Any
        // other outcome leaves nothing to redact.
        if (aborted.outcome != mx::AbortOutcome::sent || !aborted.event_id)
            co_return std::unexpected(OperationFailure::other);
        target = *aborted.event_id;
    }
    // A repeat queues it again under the same transaction ID: the server keeps one redaction,
    // and an entry still waiting for its automatic retry goes at once.
    auto queued = queue_redaction_once(*queue, room.str(), target, attempt.command.operation_id);
    if (!queued)
        co_return std::unexpected(OperationFailure::other);
    // Set only once the redaction is queued, and before the wait, so that the record learns of the
    // transaction even if the confirmation times out.
    attempt.redaction_txn = attempt.command.operation_id;
    // A first run takes any redaction of the target by the account; a retry only its own.
    std::optional<std::string> txn = attempt.retry ? attempt.redaction_txn : std::nullopt;
    auto confirming =
        confirm_redaction(attempt.client, std::move(room), target, own_user, std::move(txn));
    co_return co_await std::move(confirming);
}

// A reaction the timeline shows on its target, never as an item: redacted directly, the
// operation ID as the request's transaction ID.
asio::awaitable<OrCode<std::string>> redact_reaction(Attempt attempt, mx::RoomId room,
                                                     mx::EventId target, std::string own_user) {
    // A retry sends no second request; it takes one look for a redaction made by this operation's
    // transaction. A time-out, a failed fetch and a target not redacted that way all give other.
    if (attempt.retry) {
        auto bounded = with_timeout(action_step_timeout,
                                    check_redaction(attempt.client, room, target.str(), own_user,
                                                    attempt.command.operation_id));
        auto checked = co_await std::move(bounded);
        if (!checked || !*checked)
            co_return std::unexpected(OperationFailure::other);
        co_return std::move(**checked);
    }
    auto fetching =
        with_timeout(action_step_timeout, mx::fetch_server_event(attempt.client, room, target));
    auto fetched = co_await std::move(fetching);
    if (!fetched)
        co_return std::unexpected(OperationFailure::other);
    // An event the server does not give and one of another type are both not_found; only a
    // time-out is other.
    if (!*fetched || !is_reaction_type(**fetched))
        co_return std::unexpected(OperationFailure::not_found);
    // No power levels are read on this path. The server judges the right to redact, and its
    // M_FORBIDDEN becomes the same failure redact_item gives after its own check.
    auto redacting = with_timeout(
        action_step_timeout,
        attempt.client.redact_event(room, target, std::nullopt, attempt.command.operation_id));
    auto redacted = co_await std::move(redacting);
    if (!redacted)
        co_return std::unexpected(OperationFailure::other);
    if (!*redacted)
        co_return std::unexpected((*redacted).error().errcode == "M_FORBIDDEN"
                                      ? OperationFailure::forbidden
                                      : OperationFailure::other);
    co_return std::move(**redacted);
}

asio::awaitable<OrCode<std::string>> apply_message_action(Attempt attempt,
                                                          domain::AccountId account_id) {
    const auto& command = attempt.command;
    const auto target = mx::EventId::parse(command.target);
    // The operation ID becomes a transaction ID further on, so an empty one is refused before
    // anything is looked up or sent.
    if (!target || command.operation_id.empty())
        co_return std::unexpected(OperationFailure::invalid_input);
    const auto* text = action_text(command.action);
    // A null text, as a redaction has, passes unchecked.
    if (text && !command_text_acceptable(*text))
        co_return std::unexpected(OperationFailure::invalid_input);
    const auto* session = attempt.client.session();
    if (!session)
        co_return std::unexpected(OperationFailure::not_found);
    const std::string own_user = session->user_id.str();
    const bool redaction = std::holds_alternative<message_action::Redaction>(command.action);

    // A redaction takes only one look at first: its target may be a reaction, which would never
    // turn up as an item, and waiting would cost 3 s of pauses for nothing. The other actions need
    // an item and wait at once.
    auto focusing = focus_on_event(attempt.client, account_id, attempt.timelines, command.room,
                                   command.target, !redaction);
    auto focused = co_await std::move(focusing);
    if (!focused)
        co_return std::unexpected(focused.error());
    const auto room = mx::RoomId::parse(command.room.room_id);
    if (!room)
        co_return std::unexpected(OperationFailure::wrong_account);

    // The server's copy tells a reaction from a message the timeline has not loaded yet. Only a
    // confirmed reaction takes the direct path; when the fetch fails, times out or shows another
    // type, the search is repeated with waiting.
    if (redaction && !focused->item) {
        auto fetching = with_timeout(action_step_timeout,
                                     mx::fetch_server_event(attempt.client, *room, *target));
        auto fetched = co_await std::move(fetching);
        if (fetched && *fetched && is_reaction_type(**fetched)) {
            auto redacting = redact_reaction(attempt, *room, *target, own_user);
            co_return co_await std::move(redacting);
        }
        auto again = focus_on_event(attempt.client, account_id, attempt.timelines, command.room,
                                    command.target, true);
        focused = co_await std::move(again);
        if (!focused)
            co_return std::unexpected(focused.error());
    }
    if (!focused->item)
        co_return std::unexpected(OperationFailure::not_found);
    // A reference into focused, which must therefore stay unchanged until the action below is
    // done.
    const auto& item = *focused->item;

    // The lambdas are ordinary functions that call a coroutine and return its awaitable. Their
    // captures may thus be gone by the time acting is awaited; a lambda that used co_await itself
    // would read dead captures. Texts are copied into the coroutine's parameters, while item and
    // the room handle go by reference and live in focused.
    auto acting = std::visit(
        domain::overloaded{
            [&](const message_action::Reply& a) { return reply(attempt, *room, a.text); },
            [&](const message_action::Edit& a) { return edit(attempt, *room, item, a.text); },
            [&](const message_action::Reaction& a) {
                return react(attempt, *room, item, own_user, a.text);
            },
            [&](const message_action::Redaction&) {
                return redact_item(attempt, focused->room, *room, item, own_user);
            },
        },
        command.action);
    co_return co_await std::move(acting);
}

// Guards against an operation ID used for something else: the same ID with another target, for
// instance, is refused as invalid_input and does not return the first action's event.
bool same_action(const MessageActionRecord& record, const command::MessageAction& command) {
    return record.room == command.room && record.target == command.target &&
           record.action == command.action;
}

} // namespace

// The command is taken by value because the attempt refers to it across every suspension.
asio::awaitable<OrCode<std::string>>
run_message_action(domain::AccountId account_id, MessageActionTable& table, mx::Client& client,
                   TimelineCache& timelines, command::MessageAction command) {
    if (command.room.account_id != account_id)
        co_return std::unexpected(OperationFailure::wrong_account);
    // Held until the function returns, so actions on one table run one after another and a repeat
    // sent while the first attempt runs waits for its outcome. Without it, both could find no
    // record and start as new.
    auto locking = table.mutex.lock();
    const auto guard = co_await std::move(locking);

    auto& records = table.records;
    auto record =
        std::ranges::find(records, command.operation_id, &MessageActionRecord::operation_id);
    bool retry = false;
    if (record != records.end()) {
        if (!same_action(*record, command))
            co_return std::unexpected(OperationFailure::invalid_input);
        // Already proven: the stored ID is returned with no look at the timeline or the server.
        if (record->confirmed_event_id)
            co_return *record->confirmed_event_id;
        // A record without a confirmed ID means an earlier attempt failed or ran out of time, and
        // its event may still have reached the server.
        retry = true;
    } else {
        if (command.operation_id.empty())
            co_return std::unexpected(OperationFailure::invalid_input);
        // Checked ahead of apply_message_action so that a reaction with an unacceptable key takes
        // no place in the table and evicts nothing.
        if (const auto* reaction = std::get_if<message_action::Reaction>(&command.action);
            reaction && !command_text_acceptable(reaction->text))
            co_return std::unexpected(OperationFailure::invalid_input);
        if (records.size() >= MessageActionTable::capacity) {
            // Records are appended, so this finds the oldest confirmed one. Unconfirmed records
            // stay, because a repeat needs its record to be treated as a retry.
            const auto settled = std::ranges::find_if(records, [](const MessageActionRecord& r) {
                return r.confirmed_event_id.has_value();
            });
            const bool may_evict = std::holds_alternative<message_action::Reply>(command.action) ||
                                   std::holds_alternative<message_action::Edit>(command.action);
            // In a full table only a reply or an edit may push out a confirmed record; a reaction
            // or a redaction is turned away even when one could go.
            if (settled == records.end() || !may_evict)
                co_return std::unexpected(OperationFailure::not_found);
            records.erase(settled);
        }
        // Added before the action runs, so a failure leaves the record behind and the next command
        // with this ID counts as a retry.
        records.push_back({command.action, command.room, command.operation_id, command.target,
                           std::nullopt, std::nullopt});
        // Taken anew because erasing and appending can invalidate iterators, and the search above
        // had ended at the old end.
        record = std::prev(records.end());
    }

    // A local copy that the attempt writes through its reference; it goes back to the record once
    // the action has ended, whether or not it succeeded.
    std::optional<std::string> redaction_txn = record->redaction_transaction_id;
    auto applying =
        apply_message_action(Attempt{client, timelines, command, retry, redaction_txn}, account_id);
    auto outcome = co_await std::move(applying);
    // The deque is not changed while the action runs (the lock is held), so `record` still
    // names the action's own entry.
    record->redaction_transaction_id = std::move(redaction_txn);
    // On failure the field stays empty, which is what makes the next run a retry and not a
    // finished action.
    if (outcome)
        record->confirmed_event_id = *outcome;
    co_return outcome;
}

} // namespace pomeli::engine
