// Where encrypted room events meet the machine that can decrypt them: the timelines ask it for
// each `m.room.encrypted` event, and it tells them when a room key arrived, so an event that could
// not be read yet is tried again and its item changes in place.
#pragma once

#include "matrix-client/src/core/observable.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace pomeli::mx {

// The clear event an encrypted one carried: its `type` and `content` as the sender wrote them.
struct DecryptedEvent {
    std::string type;
    nlohmann::json content = nlohmann::json::object();
    // The sender could not be confirmed: their devices were not known, so the key that opened
    // the event could not be tied to one of them, or the key came from an import (the key
    // backup) rather than from the sender.
    bool sender_unchecked = false;

    bool operator==(const DecryptedEvent&) const = default;
};

enum class DecryptionFailure : std::uint8_t {
    missing_room_key = 1,  // the session's key has not arrived (yet)
    unknown_message_index, // the key arrived, but starts after this message
    malformed,             // not an event any key could open
    unsupported_algorithm,
};

// Keys that arrived for sessions of one room; the timelines of that room try its undecryptable
// events of those sessions again.
struct RoomKeysArrived {
    std::string room_id;
    std::vector<std::string> session_ids;
};

// Events of one room that read differently since a room key arrived after them (opened, or
// their sender now confirmed): their items changed in place, in every open timeline of the
// room, without any sync. Sorted by event ID.
struct RoomEventsDecrypted {
    std::string room_id;
    std::vector<std::string> event_ids;

    bool operator==(const RoomEventsDecrypted&) const = default;
};

class DecryptionHook {
  public:
    virtual ~DecryptionHook() = default;

    // `event` is the whole encrypted event as the server sent it. Called on the worker's thread,
    // each time an item is built from it until it succeeds, so it must be cheap to refuse.
    virtual std::expected<DecryptedEvent, DecryptionFailure>
    decrypt(const std::string& room_id, const nlohmann::json& event) = 0;

    // Followed by the event cache; the implementation calls `keys_arrived` whenever it stores
    // new inbound room keys.
    Broadcaster<RoomKeysArrived>& key_arrivals() { return key_arrivals_; }

  protected:
    void keys_arrived(RoomKeysArrived keys) { key_arrivals_.publish(keys); }

  private:
    Broadcaster<RoomKeysArrived> key_arrivals_;
};

} // namespace pomeli::mx
