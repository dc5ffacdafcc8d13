// Small builders of history items, rows and echoes shared by the timeline model's tests.
#pragma once

#include "dezazo-rurodir/src/timeline/history.hpp"

#include <string>

namespace pomeli::testrows {

// Fills in the fields a timeline test rarely cares about, so that a test names just an id, a time
// or a text. The row variants start from `item` and the sent echo from `pending_echo`, each
// changing what sets it apart. Histories, identities and echo keys all take their room and account
// from this one key, so they agree with each other.
inline const domain::RoomKey room{"!room:example.org", 7};

inline engine::HistoryRow item(const std::string& event_id, std::uint64_t time_ms,
                               std::string text = "testo") {
    engine::HistoryRow row;
    row.event_id = event_id;
    row.text = std::move(text);
    row.timestamp_ms = time_ms;
    row.sender = engine::MemberProfile{"@anna:example.org", "Anna", std::nullopt};
    return row;
}

inline engine::HistoryRow redacted_item(const std::string& event_id, std::uint64_t time_ms) {
    // The empty text has to be passed: the default would leave "testo" on a redacted row.
    auto row = item(event_id, time_ms, "");
    row.is_redacted = true;
    return row;
}

inline engine::HistoryRow status_item(const std::string& event_id, std::uint64_t time_ms) {
    auto row = item(event_id, time_ms, "Anna è entrata");
    row.is_state = true;
    return row;
}

inline RoomHistory empty_history() {
    RoomHistory history;
    history.room = room;
    return history;
}

inline RowIdentity event_id(const std::string& id) {
    return RowIdentity{RowKind::event, id, room.room_id, room.account_id};
}

// Carries the same id and room as the key of `pending_echo(id)`.
inline RowIdentity local_id(const std::string& id) {
    return RowIdentity{RowKind::local, id, room.room_id, room.account_id};
}

inline domain::LocalEcho pending_echo(const std::string& txn, std::string body = "ciao") {
    domain::LocalEcho echo;
    echo.key_kind = domain::EchoKeyKind::local;
    echo.key_id = txn;
    echo.key_room = room;
    echo.body = std::move(body);
    echo.transaction_id = txn;
    echo.state = domain::EchoState::pending;
    return echo;
}

inline domain::LocalEcho sent_echo(const std::string& txn, const std::string& event,
                                   std::string body = "ciao") {
    auto echo = pending_echo(txn, std::move(body));
    // The key moves from the transaction to the event, while `transaction_id` keeps `txn`, still
    // linking the echo to its pending form.
    echo.key_kind = domain::EchoKeyKind::remote;
    echo.key_id = event;
    echo.state = domain::EchoState::sent;
    return echo;
}

} // namespace pomeli::testrows
