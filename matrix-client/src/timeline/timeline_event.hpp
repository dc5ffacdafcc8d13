// One event of a room's timeline as sync delivered it, with what every reader needs taken out of
// its JSON; the content stays JSON for the readers of each event type.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace pomeli::mx {

// An event as sync delivered it, with the fields every reader needs already taken out. The
// relation is the `m.relates_to` of its content, unchecked beyond its shape.
struct TimelineEvent {
    std::string event_id;
    std::string sender;
    std::int64_t origin_server_ts = 0;
    std::string type;
    std::optional<std::string> state_key;
    nlohmann::json content = nlohmann::json::object();
    nlohmann::json unsigned_data = nlohmann::json::object();

    struct Relation {
        std::string rel_type; // "m.thread", "m.replace", "m.annotation", ... or empty for a reply
        std::string event_id; // the related event; empty for a plain reply
        std::optional<std::string> in_reply_to;
        bool is_falling_back = false;
        std::optional<std::string> key; // an annotation's key

        bool operator==(const Relation&) const = default;
    };
    std::optional<Relation> relation;

    bool operator==(const TimelineEvent&) const = default;
};

// Nothing when the JSON lacks an event ID, a sender, a type or a time stamp of the right types:
// such an event cannot be placed or attributed, so it is left out.
std::optional<TimelineEvent> read_timeline_event(const nlohmann::json& event);
nlohmann::json to_json(const TimelineEvent& event);

} // namespace pomeli::mx
