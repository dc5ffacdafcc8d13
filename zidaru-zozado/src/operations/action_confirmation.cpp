// Waiting for the server's copy of what a message action sent.
#include "zidaru-zozado/src/operations/action_confirmation.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/timeline/event_lookup.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <initializer_list>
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

// The value at `path`, when every step is an object member.
const json* at_path(const json& event, std::initializer_list<std::string_view> path) {
    // Goes down one member per key. The result points into the caller's event and must not outlive
    // it; an empty path would give the event itself.
    const json* value = &event;
    for (const auto key : path) {
        value = mx::json_member(*value, key);
        if (!value)
            return nullptr;
    }
    return value;
}

// A missing member and a value that is not a string both give false, just like a different string.
// Callers that negate this therefore treat an absent field as a mismatch.
bool string_at(const json& event, std::initializer_list<std::string_view> path,
               std::string_view want) {
    const auto* value = at_path(event, path);
    return value && value->is_string() && value->get_ref<const std::string&>() == want;
}

// Copies the string out, so the result stays valid after the event is gone, unlike the pointer
// from at_path.
std::optional<std::string> string_of(const json& event,
                                     std::initializer_list<std::string_view> path) {
    const auto* value = at_path(event, path);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Only an echo that is both sent and has its event ID yields an ID. One marked sent without an ID
// falls through to enabling the room and gives an empty result.
std::expected<QueuedAction, mx::Error> already_queued(mx::SendQueue& queue,
                                                      const mx::QueuedEcho& echo) {
    if (echo.state == mx::SendState::sent && echo.event_id)
        return QueuedAction{echo.event_id};
    // The user asked again: a failed entry goes at once, and a wait before an automatic retry
    // is cut short.
    if (echo.state == mx::SendState::failed)
        (void)queue.retry(echo.room_id, echo.transaction_id);
    else
        queue.enable_room(echo.room_id);
    // Empty: the event ID is not known yet and has to be learned from a later update.
    return QueuedAction{};
}

// Has no time limit of its own; confirm_sent puts one around it. A candidate whose fetch fails
// counts as no match and is not fetched again for the same update.
asio::awaitable<OrCode<std::string>> wait_for_match(mx::Client& client, SendUpdates updates,
                                                    mx::RoomId room, SentEventMatch matches,
                                                    std::optional<std::string> already_sent) {
    // The coroutine gets only a reference, so this shared pointer keeps the client alive while it
    // is suspended. The body first runs when awaited, so the caller must keep the client alive
    // until then.
    const auto self = client.shared_from_this();
    const auto matching = [&](std::string event_id) -> asio::awaitable<bool> {
        const auto id = mx::EventId::parse(event_id);
        if (!id)
            co_return false;
        // The awaitable gets a name before it is awaited, since GCC 12 may destroy temporaries of
        // a co_await expression a second time. The other awaits of coroutines here have the same
        // shape.
        auto fetching = mx::fetch_server_event(client, room, *id);
        auto event = co_await std::move(fetching);
        co_return event&& matches(*event);
    };
    // Looked at before the updates, as the one for this event may have gone by already. If it does
    // not match, the wait goes on instead of failing.
    if (already_sent) {
        auto checking = matching(*already_sent);
        if (co_await std::move(checking))
            co_return std::move(*already_sent);
    }
    for (;;) {
        auto receiving = updates.next();
        auto update = co_await std::move(receiving);
        // No update means there is nothing left to wait for, so the loop ends here rather than
        // spinning.
        if (!update)
            co_return std::unexpected(OperationFailure::other);
        // Other kinds of update and other rooms are dropped first, so that only plausible events
        // cost a fetch.
        const auto* sent = std::get_if<mx::send_queue_update::Sent>(&*update);
        if (!sent || sent->room_id != room.str())
            continue;
        // Other messages of the account sent meanwhile pass by; only the action's own counts.
        auto checking = matching(sent->event_id);
        if (co_await std::move(checking))
            co_return sent->event_id;
    }
}

// Never reports a failure itself: a failed fetch and a target not yet redacted both come back
// empty and are tried again. It needs the limit confirm_redaction sets. The arguments are copied
// into each check, because the next round needs them again.
asio::awaitable<OrCode<std::string>> keep_checking(mx::Client& client, mx::RoomId room,
                                                   std::string target, std::string own_user,
                                                   std::optional<std::string> transaction_id) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto checking = check_redaction(client, room, target, own_user, transaction_id);
        auto found = co_await std::move(checking);
        if (found)
            co_return std::move(*found);
        // Counted from the end of a check, so a slow fetch delays the next one and two never
        // overlap.
        pause.expires_after(redaction_check_pause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

} // namespace

// Ignores rel_type, so a thread message that quotes the target counts too; is_thread_reply depends
// on that.
bool is_reply_to(const json& event, const std::string& target) {
    return string_at(event, {"content", "m.relates_to", "m.in_reply_to", "event_id"}, target);
}

// The event ID alone would not do: thread replies and reactions name their target in the same
// field.
bool is_edit_of(const json& event, const std::string& target) {
    return string_at(event, {"content", "m.relates_to", "rel_type"}, "m.replace") &&
           string_at(event, {"content", "m.relates_to", "event_id"}, target);
}

// The key is compared byte for byte, so an emoji with a variation selector differs from the same
// emoji without one.
bool is_reaction_to(const json& event, const std::string& target, const std::string& key) {
    return string_at(event, {"type"}, "m.reaction") &&
           string_at(event, {"content", "m.relates_to", "rel_type"}, "m.annotation") &&
           string_at(event, {"content", "m.relates_to", "event_id"}, target) &&
           string_at(event, {"content", "m.relates_to", "key"}, key);
}

bool is_thread_reply(const json& event, const std::string& root,
                     const std::optional<std::string>& quoted) {
    if (!string_at(event, {"content", "m.relates_to", "rel_type"}, "m.thread") ||
        !string_at(event, {"content", "m.relates_to", "event_id"}, root))
        return false;
    // Without a quoted event, any reply reference in the message is ignored. With root "$r" and
    // quoted "$q", the relation must name "$r" and the reply reference "$q".
    return !quoted || is_reply_to(event, *quoted);
}

bool transaction_id_differs(const std::optional<std::string>& transaction_id, const json& event) {
    // With no transaction ID there is nothing to compare, so the answer is false. With "t1", an
    // event that carries no transaction ID counts as different.
    return transaction_id && !string_at(event, {"unsigned", "transaction_id"}, *transaction_id);
}

asio::awaitable<OrCode<std::string>> confirm_sent(mx::Client& client, SendUpdates updates,
                                                  mx::RoomId room, SentEventMatch matches,
                                                  std::optional<std::string> already_sent) {
    auto bounded = with_timeout(action_step_timeout,
                                wait_for_match(client, std::move(updates), std::move(room),
                                               std::move(matches), std::move(already_sent)));
    auto outcome = co_await std::move(bounded);
    // A time-out and the end of the updates both reach the caller as the same code.
    if (!outcome)
        co_return std::unexpected(OperationFailure::other);
    co_return std::move(*outcome);
}

// Takes two fetches: the target, which names its redaction, then the redaction itself. An empty
// result means only that nothing is confirmed so far.
asio::awaitable<std::optional<std::string>>
check_redaction(mx::Client& client, mx::RoomId room, std::string target, std::string own_user,
                std::optional<std::string> transaction_id) {
    const auto self = client.shared_from_this();
    const auto target_id = mx::EventId::parse(target);
    if (!target_id)
        co_return std::nullopt;
    auto fetching = mx::fetch_server_event(client, room, *target_id);
    const auto redacted = co_await std::move(fetching);
    if (!redacted)
        co_return std::nullopt;
    // Only the ID is taken from the copy embedded in the target; the checks below use the
    // redaction as fetched by that ID.
    const auto because = string_of(*redacted, {"unsigned", "redacted_because", "event_id"});
    const auto because_id = because ? mx::EventId::parse(*because) : std::nullopt;
    if (!because_id)
        co_return std::nullopt;
    auto fetching_redaction = mx::fetch_server_event(client, room, *because_id);
    const auto redaction = co_await std::move(fetching_redaction);
    if (!redaction)
        co_return std::nullopt;
    // From room version 11 the target is named inside the content, before it beside it.
    const bool names_in_content = at_path(*redaction, {"content", "redacts"}) != nullptr;
    const auto* room_id = mx::json_member(*redaction, "room_id");
    // A redaction by another user, or one without the given transaction ID, does not count. A room
    // ID that is absent or not a string is let pass, but a different one is refused. Once the
    // content has a "redacts" member, the outer one is not consulted, even if the inner one names
    // another event.
    const bool same = string_at(*redacted, {"event_id"}, target) &&
                      string_at(*redaction, {"event_id"}, *because) &&
                      string_at(*redaction, {"type"}, "m.room.redaction") &&
                      string_at(*redaction, {"sender"}, own_user) &&
                      (!room_id || !room_id->is_string() ||
                       room_id->get_ref<const std::string&>() == room.str()) &&
                      (names_in_content ? string_at(*redaction, {"content", "redacts"}, target)
                                        : string_at(*redaction, {"redacts"}, target)) &&
                      !transaction_id_differs(transaction_id, *redaction);
    if (!same)
        co_return std::nullopt;
    // The ID of the redaction, not of the event it removed.
    co_return *because;
}

asio::awaitable<OrCode<std::string>> confirm_redaction(mx::Client& client, mx::RoomId room,
                                                       std::string target, std::string own_user,
                                                       std::optional<std::string> transaction_id) {
    // One limit covers all rounds together, fetches and pauses included.
    auto bounded = with_timeout(action_step_timeout,
                                keep_checking(client, std::move(room), std::move(target),
                                              std::move(own_user), std::move(transaction_id)));
    auto outcome = co_await std::move(bounded);
    if (!outcome)
        co_return std::unexpected(OperationFailure::other);
    co_return std::move(*outcome);
}

std::expected<QueuedAction, mx::Error> queue_once(mx::SendQueue& queue, const std::string& room_id,
                                                  const std::string& type, json content,
                                                  const std::string& txn_id) {
    // Room and transaction ID alone decide whether this is a repeat; type and content are not
    // compared. A caller must use a new ID for a new action, or it gets the state of the earlier
    // one and nothing is queued.
    if (const auto echo = queue.find_echo(room_id, txn_id))
        return already_queued(queue, *echo);
    auto queuing = queue.queue_event(room_id, type, std::move(content), txn_id);
    if (!queuing)
        return std::unexpected(std::move(queuing.error()));
    return QueuedAction{};
}

std::expected<QueuedAction, mx::Error> queue_redaction_once(mx::SendQueue& queue,
                                                            const std::string& room_id,
                                                            const std::string& target,
                                                            const std::string& txn_id) {
    // Same lookup as in queue_once, so an ID already used there for a message in this room would
    // be taken as this redaction.
    if (const auto echo = queue.find_echo(room_id, txn_id))
        return already_queued(queue, *echo);
    auto queuing = queue.queue_redaction(room_id, target, std::nullopt, txn_id);
    if (!queuing)
        return std::unexpected(std::move(queuing.error()));
    return QueuedAction{};
}

} // namespace pomeli::engine
