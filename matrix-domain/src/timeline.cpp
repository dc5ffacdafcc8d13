// Applying outbox updates to a room's local echoes, and the unread notification label.
#include "matrix-domain/src/timeline.hpp"

#include <algorithm>
#include <utility>

namespace pomeli::domain {
namespace {

const std::string& transaction_of(const OutboxUpdate& update) {
    return std::visit([](const auto& u) -> const std::string& { return u.transaction_id; }, update);
}

bool carries_transaction(const LocalEcho& echo, std::string_view transaction_id) {
    return echo.transaction_id && *echo.transaction_id == transaction_id;
}

// A `Sent` must not bind a transaction to a second event ID, nor an event ID to a second
// transaction: either would show one server message as two, or two as one.
bool sent_contradicts(const LocalEchoList& list, const outbox_update::Sent& sent) {
    return std::ranges::any_of(list.items, [&](const LocalEcho& echo) {
        const bool remote = echo.key_kind == EchoKeyKind::remote;
        if (carries_transaction(echo, sent.transaction_id) && remote &&
            echo.key_id != sent.event_id)
            return true;
        return remote && echo.key_id == sent.event_id &&
               !carries_transaction(echo, sent.transaction_id);
    });
}

} // namespace

OutboxUpdateResult apply_outbox_update(LocalEchoList& list, const RoomKey& room,
                                       OutboxUpdate update) {
    using result = OutboxUpdateResult;
    if (room != list.room)
        return result::other_room;

    const std::string& transaction_id = transaction_of(update);
    LocalEcho* echo = find_local_echo(list, transaction_id);
    if (!echo && !std::holds_alternative<outbox_update::Queued>(update))
        return result::no_such_transaction;

    if (auto* queued = std::get_if<outbox_update::Queued>(&update)) {
        if (echo)
            return echo->body == queued->body ? result::applied : result::conflict;
        LocalEcho added;
        added.key_kind = EchoKeyKind::local;
        added.key_id = queued->transaction_id;
        added.key_room = list.room;
        added.body = std::move(queued->body);
        added.transaction_id = std::move(queued->transaction_id);
        added.state = EchoState::pending;
        append_local_echo(list, std::move(added));
        return result::applied;
    }
    if (std::holds_alternative<outbox_update::Failed>(update)) {
        if (echo->state == EchoState::sent)
            return result::refused;
        echo->state = EchoState::failed;
        return result::applied;
    }
    if (std::holds_alternative<outbox_update::Retried>(update)) {
        if (echo->state != EchoState::failed)
            return result::refused;
        echo->state = EchoState::pending;
        return result::applied;
    }
    if (auto* sent = std::get_if<outbox_update::Sent>(&update)) {
        if (sent_contradicts(list, *sent))
            return result::conflict;
        echo->key_kind = EchoKeyKind::remote;
        echo->key_id = std::move(sent->event_id);
        echo->state = EchoState::sent;
        return result::applied;
    }
    if (std::holds_alternative<outbox_update::Cancelled>(update)) {
        if (has_sent_local_echo(list, transaction_id))
            return result::refused;
        remove_local_echo(list, transaction_id);
        return result::applied;
    }
    auto& edited = std::get<outbox_update::Edited>(update);
    if (echo->state == EchoState::sent)
        return result::refused;
    echo->body = std::move(edited.body);
    return result::applied;
}

void remove_local_echo(LocalEchoList& list, std::string_view transaction_id) {
    std::erase_if(list.items,
                  [&](const LocalEcho& echo) { return carries_transaction(echo, transaction_id); });
}

template <class List> auto* first_with_transaction(List& list, std::string_view transaction_id) {
    auto found = std::ranges::find_if(list.items, [&](const LocalEcho& echo) {
        return carries_transaction(echo, transaction_id);
    });
    return found == list.items.end() ? nullptr : &*found;
}

LocalEcho* find_local_echo(LocalEchoList& list, std::string_view transaction_id) {
    return first_with_transaction(list, transaction_id);
}

const LocalEcho* find_local_echo(const LocalEchoList& list, std::string_view transaction_id) {
    return first_with_transaction(list, transaction_id);
}

bool has_sent_local_echo(const LocalEchoList& list, std::string_view transaction_id) {
    return std::ranges::any_of(list.items, [&](const LocalEcho& echo) {
        return carries_transaction(echo, transaction_id) && echo.state == EchoState::sent;
    });
}

void append_local_echo(LocalEchoList& list, LocalEcho echo) {
    list.items.push_back(std::move(echo));
}

std::string unread_label(std::optional<std::uint64_t> count) {
    if (!count)
        return "Nuovi messaggi";
    if (*count == 1)
        return "1 nuovo messaggio";
    if (*count >= 100)
        return "99+ nuovi messaggi";
    return std::to_string(*count) + " nuovi messaggi";
}

} // namespace pomeli::domain
