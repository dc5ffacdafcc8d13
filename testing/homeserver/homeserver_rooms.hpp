// What the fixture homeserver keeps of rooms and of each user's data beside them: events in one
// server-wide stream order, current state, receipts, typing, account data, profiles, to-device
// messages and sliding sync connections. Changes go through the functions below, which stamp
// them with the next stream position so that a sync can tell what is new since a point.
#pragma once

#include "testing/homeserver/homeserver_keys.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::testing {

struct HomeserverState;
struct HttpResponse;

struct StoredEvent {
    // As every client sees it; the sender's own transaction ID is added for its device only.
    nlohmann::json event;
    std::uint64_t stream = 0;
    std::string txn_device{};
    std::string txn_id{};
};

struct StoredReceipt {
    std::string event_id;
    std::int64_t ts = 0;
    std::optional<std::string> thread_id{};
    std::uint64_t stream = 0;
};

using StateKey = std::pair<std::string, std::string>; // event type, state key

// Orders state keys as StateKey does and finds them by views, so that a lookup makes no strings.
struct StateKeyOrder {
    using is_transparent = void;
    template <class A, class B> bool operator()(const A& a, const B& b) const {
        return std::pair<std::string_view, std::string_view>(a.first, a.second) <
               std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
};

struct Room {
    std::string room_id;
    std::string version;
    std::vector<StoredEvent> events;                      // oldest first
    std::map<std::string, std::size_t> event_index;       // event ID to its place in `events`
    std::map<StateKey, std::size_t, StateKeyOrder> state; // current state, places in `events`
    // Events whose `m.relates_to` names a parent, by the parent's event ID, oldest first. A
    // redacted child stays listed; readers check that its relation still holds.
    std::map<std::string, std::vector<std::size_t>, std::less<>> children;
    // Stream position of the last event that counts as activity for ordering the room.
    std::uint64_t bump_stamp = 0;
    // User ID, then receipt type and thread ("" when unthreaded) to the receipt.
    std::map<std::string, std::map<std::pair<std::string, std::string>, StoredReceipt>> receipts;
    std::vector<std::string> typing;
    std::uint64_t typing_stream = 0;
    // Listed in the server's public room directory.
    bool published = false;

    const nlohmann::json* state_event(std::string_view type, std::string_view state_key) const;
    // The user's membership ("join", "invite", "leave", "ban", "knock"), empty without one.
    std::string membership_of(std::string_view user_id) const;
};

struct StampedContent {
    nlohmann::json content;
    std::uint64_t stream = 0;
};

struct ToDeviceMessage {
    std::uint64_t id = 0;
    nlohmann::json event; // {"type", "sender", "content"}
};

struct DeviceListChange {
    std::string user_id;
    bool left = false;
    std::uint64_t stream = 0;
};

// The larger part of what an answer told the client about a room. Every later snapshot of the
// connection holds the same one until the room changes, so that a new snapshot costs a pointer
// per room rather than a copy of every room's summary.
struct SentRoomDetail {
    nlohmann::json summary{};                          // name, avatar, heroes, counts as last sent
    std::map<std::string, std::string> members_sent{}; // user ID to the member event ID sent
    // The user's display name the counts were computed with: it decides what is a highlight.
    std::optional<std::string> displayname{};
};

// What one sliding sync answer told the client about a room, so the next one sends changes only.
struct SentRoom {
    std::uint64_t stream = 0;     // events and state sent up to this stream position
    std::uint64_t ext_stream = 0; // receipts, typing and room account data sent up to here
    std::string membership{};
    std::shared_ptr<const SentRoomDetail> detail{}; // absent for invites and knocks
    std::uint64_t timeline_limit = 0;               // of the configuration last sent with
};

// The client's view after one answer, kept under the `pos` that answer carried.
struct SyncSnapshot {
    std::uint64_t stream = 0;
    std::map<std::string, SentRoom> rooms{};
    std::map<std::string, std::uint64_t> list_counts{};
};

struct SlidingSyncRooms; // the sliding sync's own

struct SyncConnection {
    std::uint64_t serial = 0;
    std::uint64_t next_sequence = 1;
    std::map<std::uint64_t, SyncSnapshot> positions{}; // by the sequence number in `pos`
    std::uint64_t request_generation = 0; // a newer request on the connection ends a long poll
};

struct UserData {
    std::optional<std::string> displayname{};
    std::optional<std::string> avatar_url{};
    std::map<std::string, StampedContent> account_data{};                             // by type
    std::map<std::string, std::map<std::string, StampedContent>> room_account_data{}; // room, type
    nlohmann::json push_rules{};                                    // the "global" ruleset
    std::map<std::string, std::deque<ToDeviceMessage>> to_device{}; // by device ID
    std::vector<DeviceListChange> device_list_changes{};
    std::map<std::string, DeviceE2ee> device_keys{}; // by device ID
    CrossSigningE2ee cross_signing{};
    // (device, transaction ID) of every to-device send, so a retry delivers nothing twice.
    std::set<std::pair<std::string, std::string>> to_device_transactions{};
    // (device, "<room>/<type>/<transaction ID>") to the event ID it made, so a retried send makes
    // no second event: a retry is the same transaction on the same path.
    std::map<std::pair<std::string, std::string>, std::string> transactions{};
    // The same for the redaction endpoint ("<room>/<event>/<transaction ID>"), a scope of its own.
    std::map<std::pair<std::string, std::string>, std::string> redaction_transactions{};
    // Rooms the user left and then forgot.
    std::set<std::string, std::less<>> forgotten_rooms{};
    // (device, conn_id) to the connection.
    std::map<std::pair<std::string, std::string>, SyncConnection> sync_connections{};
    // The user's rooms as sliding sync last listed them, while the server's stream stays there.
    std::shared_ptr<const SlidingSyncRooms> sliding_sync_rooms{};
};

struct RoomsData {
    std::uint64_t stream = 0;
    std::uint64_t next_to_device_id = 0;
    std::uint64_t next_connection_serial = 0;
    std::int64_t last_ts = 0;
    std::map<std::string, Room, std::less<>> rooms;          // by room ID
    std::map<std::string, std::string, std::less<>> aliases; // alias to room ID
    std::map<std::string, UserData, std::less<>> users;      // by user ID
    std::uint64_t upload_size = 50 * 1024 * 1024;

    // Long polls waiting for news; each returns true once it has answered.
    std::map<std::uint64_t, std::function<bool()>> waiters;
    std::uint64_t next_waiter = 0;
    bool wake_scheduled = false;
};

// The content of a new room, as createRoom takes it and the account builders use it.
struct RoomSpec {
    std::string creator;
    std::optional<std::string> name{};
    std::optional<std::string> topic{};
    std::optional<std::string> alias_localpart{};
    std::string preset = "private_chat"; // private_chat, trusted_private_chat, public_chat
    bool is_direct = false;
    std::vector<std::string> invite{};
    std::vector<nlohmann::json> initial_state{}; // {"type", "state_key", "content"}
    nlohmann::json creation_content = nlohmann::json::object();
    std::string room_version = "10";
    bool published = false; // visibility "public"
};

// Failures of the operations below, each the Matrix answer a route gives for it.
struct RoomFailure {
    int status;
    std::string errcode;
    std::string message;
};

// Members of client-written content read without trusting their type: a test may store odd
// events on purpose, and the server must go on answering.
std::string string_in(const nlohmann::json& object, std::string_view key);
std::int64_t integer_in(const nlohmann::json& object, std::string_view key, std::int64_t fallback);

std::uint64_t next_stream(HomeserverState& state);
// Wakes the long polls once the current change is done (at most once per server turn).
void notify_change(HomeserverState& state);
std::int64_t now_ms(HomeserverState& state);

// The user's data, made with the default push rules on first use.
UserData& user_data(HomeserverState& state, std::string_view user_id);
std::string new_room_id(const HomeserverState& state);
std::string new_event_id(HomeserverState& state);

std::expected<std::string, RoomFailure> create_room(HomeserverState& state, const RoomSpec& spec);
// Appends an event (a state event when `state_key` is given) without permission checks.
std::string append_event(HomeserverState& state, Room& room, std::string_view sender,
                         std::string_view type, nlohmann::json content,
                         std::optional<std::string> state_key = std::nullopt,
                         std::string_view txn_device = {}, std::string_view txn_id = {});
// Member event for `target` with that membership, carrying the target's profile on joins.
std::string set_membership(HomeserverState& state, Room& room, std::string_view sender,
                           std::string_view target, std::string_view membership,
                           nlohmann::json extra = nlohmann::json::object());

// The permission checks a client request goes through, then the change.
std::expected<std::string, RoomFailure> send_event(HomeserverState& state, std::string_view room_id,
                                                   std::string_view user_id,
                                                   std::string_view device_id,
                                                   std::string_view type, std::string_view txn_id,
                                                   nlohmann::json content);
std::expected<std::string, RoomFailure>
send_state_event(HomeserverState& state, std::string_view room_id, std::string_view user_id,
                 std::string_view type, std::string_view state_key, nlohmann::json content);
// Redacts `target` in the room as `user_id`: a redaction event, then the target stripped to what
// the room's version keeps, with the redaction under `unsigned.redacted_because`. Own events
// need the power to send redactions; others' also the room's `redact` level. Repeating a
// transaction answers with the event it made.
std::expected<std::string, RoomFailure>
redact_event(HomeserverState& state, std::string_view room_id, std::string_view user_id,
             std::string_view device_id, std::string_view target, std::string_view txn_id,
             nlohmann::json content);
std::expected<std::string, RoomFailure>
join_room(HomeserverState& state, std::string_view room_id_or_alias, std::string_view user_id);
std::expected<void, RoomFailure> leave_room(HomeserverState& state, std::string_view room_id,
                                            std::string_view user_id);
std::expected<void, RoomFailure> invite_user(HomeserverState& state, std::string_view room_id,
                                             std::string_view inviter, std::string_view invitee);

int power_level(const Room& room, std::string_view user_id);

// Account data; `room_id` empty for global data.
void put_account_data(HomeserverState& state, std::string_view user_id, std::string_view room_id,
                      std::string_view type, nlohmann::json content);
void put_receipt(HomeserverState& state, Room& room, std::string_view user_id,
                 std::string_view receipt_type, std::string_view event_id,
                 std::optional<std::string> thread_id);
void set_typing(HomeserverState& state, Room& room, std::vector<std::string> user_ids);
void send_to_device(HomeserverState& state, std::string_view sender, std::string_view user_id,
                    std::string_view device_id, std::string_view type, nlohmann::json content);
void mark_device_list_change(HomeserverState& state, std::string_view user_id,
                             std::string_view subject, bool left);
// Sets the profile and, as servers do, sends a new member event into every joined room.
void set_profile(HomeserverState& state, std::string_view user_id,
                 std::optional<std::optional<std::string>> displayname,
                 std::optional<std::optional<std::string>> avatar_url);
// Replaces the user's push rules and delivers them as `m.push_rules` account data.
void store_push_rules(HomeserverState& state, std::string_view user_id, nlohmann::json global);
// The server's default rules for a user, in priority order per kind.
nlohmann::json default_push_rules(std::string_view user_id);

// Forgets every sync position of the user (all users when empty), so the next request with
// one of them gets M_UNKNOWN_POS.
void expire_sync_positions(HomeserverState& state, std::string_view user_id = {});

HttpResponse failure_response(const RoomFailure& failure);

} // namespace pomeli::testing
