// One answer of the simplified sliding sync endpoint, read into plain values: what the
// connection keeps (`pos`, list counts, the to-device `next_batch`) and what the room state
// and the crypto machine consume. Events stay JSON: each consumer checks the event types it
// knows and ignores the rest, so one malformed event never costs the whole answer.
#pragma once

#include "matrix-client/src/core/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {

// A member of the room the server picked for naming it while the room has no name.
struct SlidingHero {
    std::string user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
};

// A field the server may leave out (unchanged, or unset when `initial`), send as null
// (removed) or send with a value.
template <class T> using Nullable = std::optional<std::optional<T>>;

struct SlidingRoom {
    // Replace everything known of the room with this answer rather than merge it.
    bool initial = false;
    std::optional<std::string> membership; // "join", "invite", "knock", "leave", "ban"
    Nullable<std::string> name;
    Nullable<std::string> avatar;
    std::optional<std::vector<SlidingHero>> heroes;
    std::optional<bool> is_dm;
    // State events, and stubs (type and state_key without content) for removed state.
    std::vector<nlohmann::json> required_state;
    // Oldest first.
    std::vector<nlohmann::json> timeline;
    // For invites and knocks: the stripped state the invite carried.
    std::optional<std::vector<nlohmann::json>> stripped_state;
    std::optional<std::string> prev_batch;
    bool limited = false;
    std::optional<std::uint64_t> num_live;
    std::optional<std::uint64_t> joined_count;
    std::optional<std::uint64_t> invited_count;
    std::optional<std::uint64_t> notification_count;
    std::optional<std::uint64_t> highlight_count;
    std::optional<std::int64_t> bump_stamp;
    std::vector<std::string> lists;
};

struct ToDeviceResult {
    std::string next_batch;
    std::vector<nlohmann::json> events;
};

struct DeviceListChanges {
    std::vector<std::string> changed;
    std::vector<std::string> left;
};

struct E2eeResult {
    std::map<std::string, std::uint64_t> one_time_keys_count;
    // Absent when the server did not say; an empty list means no unused fallback key.
    std::optional<std::vector<std::string>> unused_fallback_key_types;
    std::optional<DeviceListChanges> device_lists;
};

// Account data events as `{ "type": T, "content": C }`.
struct AccountDataResult {
    std::vector<nlohmann::json> global;
    std::map<std::string, std::vector<nlohmann::json>> rooms;
};

struct SlidingExtensions {
    std::optional<ToDeviceResult> to_device;
    std::optional<E2eeResult> e2ee;
    std::optional<AccountDataResult> account_data;
    // Room ID to its `m.receipt` ephemeral event.
    std::map<std::string, nlohmann::json> receipts;
    // Room ID to its `m.typing` ephemeral event.
    std::map<std::string, nlohmann::json> typing;
};

struct SlidingSyncResponse {
    std::string pos;
    std::map<std::string, std::uint64_t> list_counts; // list name to its `count`
    std::map<std::string, SlidingRoom> rooms;         // room ID to what changed in it
    SlidingExtensions extensions;
};

// Reads an answer body already parsed under the nesting limit. bad_response when `pos` is
// missing or a member the connection relies on has the wrong type; room IDs that are not
// valid room IDs, and events that are not objects, are left out rather than failing the answer.
std::expected<SlidingSyncResponse, Error> read_sliding_sync_response(const nlohmann::json& body);
// The same, moving the events out of `body` instead of copying them.
std::expected<SlidingSyncResponse, Error> read_sliding_sync_response(nlohmann::json&& body);

} // namespace pomeli::mx
