// What a simplified sliding sync request asks for, read from its query and body with the
// errors a server gives for each malformed part.
#pragma once

#include "testing/homeserver/http_message.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::testing {

// One pattern over a state event's type and key. An empty field matches anything, so a
// default-constructed filter matches every event; an empty string in `state_key` matches just the
// empty key.
struct StateFilter {
    std::optional<std::string> type;
    std::optional<std::string> state_key;

    bool matches(const std::string& event_type, const std::string& key) const {
        return (!type || *type == event_type) && (!state_key || *state_key == key);
    }
};

// One rule's state selection, where an exclude beats an include. Without includes it matches
// nothing, whatever the excludes say.
struct StateConfig {
    std::vector<StateFilter> include;
    std::vector<StateFilter> exclude;

    bool matches(const std::string& type, const std::string& key) const {
        const auto hit = [&](const StateFilter& filter) { return filter.matches(type, key); };
        return std::any_of(include.begin(), include.end(), hit) &&
               std::none_of(exclude.begin(), exclude.end(), hit);
    }
};

// A room's configuration; several rules matching one room combine into their superset.
struct RoomConfig {
    std::uint64_t timeline_limit = 0;
    std::vector<StateConfig> state;
    bool lazy_members = false;

    // Rules are appended, not merged, so an exclude works only against the includes it came with.
    // If one rule takes all members except "@a:test" and another includes "@a:test", the result
    // wants that member too. Limits of 10 and 20 give 20. `other` must be a different object,
    // because a vector cannot insert a range of itself.
    void combine(const RoomConfig& other) {
        timeline_limit = std::max(timeline_limit, other.timeline_limit);
        state.insert(state.end(), other.state.begin(), other.state.end());
        lazy_members = lazy_members || other.lazy_members;
    }
    bool wants(const std::string& type, const std::string& key) const {
        return std::any_of(state.begin(), state.end(),
                           [&](const StateConfig& config) { return config.matches(type, key); });
    }
};

// An empty optional means the request did not use that filter. In the room type fields an entry
// may itself be empty, standing for a JSON null.
struct ListFilters {
    std::optional<bool> is_dm;
    std::optional<bool> is_invite;
    std::optional<bool> is_encrypted;
    std::optional<std::vector<std::optional<std::string>>> room_types;
    std::optional<std::vector<std::optional<std::string>>> not_room_types;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::vector<std::string>> not_tags;
    std::optional<std::vector<std::string>> spaces;
};

// `ranges` distinguishes a request without ranges from one with an empty list of them.
struct ListRequest {
    std::string name;
    std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges{};
    RoomConfig config{};
    ListFilters filters{};
};

// Off unless enabled; once enabled with nothing else said, the "*" entries remain in both lists.
struct ExtensionScope {
    bool enabled = false;
    std::vector<std::string> lists{"*"};
    std::vector<std::string> rooms{"*"};
};

// `pos` is empty when the request gave none. It is held as unparsed text.
struct SyncRequest {
    std::string conn_id;
    std::optional<std::string> pos;
    std::uint64_t timeout_ms = 0;
    std::vector<ListRequest> lists;
    std::map<std::string, RoomConfig> subscriptions;
    bool to_device = false;
    std::optional<std::string> to_device_since;
    std::uint64_t to_device_limit = 100;
    bool e2ee = false;
    ExtensionScope account_data;
    ExtensionScope receipts;
    ExtensionScope typing;
};

std::expected<SyncRequest, HttpResponse> parse_sync_request(const HttpRequest& request,
                                                            std::string_view user_id);

// A decimal without sign or spaces, as tokens and counters are written.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

} // namespace pomeli::testing
