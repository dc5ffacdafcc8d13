// The local echoes of one room: what the user sent, under which transaction ID, and whether
// it is pending, failed or confirmed by the server. Plain data changed only through
// `apply_outbox_update`, on the UI thread; also the body text of a new-message notification.
#pragma once

#include "matrix-domain/src/room_key.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pomeli::domain {

// Whether a local echo's key is still its transaction ID or already the server's event ID.
enum class EchoKeyKind : std::uint8_t { local, remote };

enum class EchoState : std::uint8_t {
    pending = 0,
    failed = 1,
    sent = 2, // confirmed by the server
};

struct LocalEcho {
    EchoKeyKind key_kind = EchoKeyKind::local;
    std::string key_id;
    RoomKey key_room;
    std::string body;
    std::optional<std::string> transaction_id;
    EchoState state = EchoState::pending;

    friend bool operator==(const LocalEcho&, const LocalEcho&) = default;
};

struct LocalEchoList {
    RoomKey room;
    std::vector<LocalEcho> items;

    friend bool operator==(const LocalEchoList&, const LocalEchoList&) = default;
};

// One change for a room's list; every variant names the message by its transaction ID.
namespace outbox_update {
struct Queued {
    std::string transaction_id;
    std::string body;
};
struct Failed {
    std::string transaction_id;
};
struct Retried {
    std::string transaction_id;
};
struct Sent {
    std::string transaction_id;
    std::string event_id;
};
struct Cancelled {
    std::string transaction_id;
};
struct Edited {
    std::string transaction_id;
    std::string body;
};
} // namespace outbox_update

using OutboxUpdate =
    std::variant<outbox_update::Queued, outbox_update::Failed, outbox_update::Retried,
                 outbox_update::Sent, outbox_update::Cancelled, outbox_update::Edited>;

// The outcome of `apply_outbox_update`; every value but `applied` means nothing changed.
enum class OutboxUpdateResult : std::uint8_t {
    other_room = 0,
    conflict = 1,
    refused = 2,
    no_such_transaction = 3,
    applied = 255,
};

OutboxUpdateResult apply_outbox_update(LocalEchoList& list, const RoomKey& room,
                                       OutboxUpdate update);

// Removes every echo whose transaction ID equals the text, keeping the others in order.
void remove_local_echo(LocalEchoList& list, std::string_view transaction_id);

// The first echo, from the front, whose transaction ID equals the text.
LocalEcho* find_local_echo(LocalEchoList& list, std::string_view transaction_id);
const LocalEcho* find_local_echo(const LocalEchoList& list, std::string_view transaction_id);
// Whether any echo with that transaction ID has been confirmed by the server.
bool has_sent_local_echo(const LocalEchoList& list, std::string_view transaction_id);
void append_local_echo(LocalEchoList& list, LocalEcho echo);

// The body of a desktop notification for an optional unread count.
std::string unread_label(std::optional<std::uint64_t> count);

} // namespace pomeli::domain
