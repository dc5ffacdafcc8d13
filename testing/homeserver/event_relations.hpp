// How events relate: the parent an event's `m.relates_to` names, the thread an event belongs
// to, and the aggregations a server bundles into a parent's `unsigned["m.relations"]`.
#pragma once

#include "testing/homeserver/homeserver_rooms.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pomeli::testing {

struct Session;

struct Relation {
    std::string rel_type;
    std::string parent;
};

// The relation the event's content holds now (a redaction breaks it); nothing without one.
std::optional<Relation> relation_of(const nlohmann::json& event);

// The event ID of the thread root the event is in, or "main" for the main timeline. Chains of
// relations are followed a few hops, so a reaction to a thread reply is in that thread too.
std::string thread_of(const Room& room, const nlohmann::json& event);

// The events that still relate to `parent_id` with `rel_type`, oldest first.
std::vector<const StoredEvent*> children_of(const Room& room, std::string_view parent_id,
                                            std::string_view rel_type);

// `unsigned["m.relations"]` for the event as `session` sees it, or null when nothing is
// bundled. `depth` counts the thread summaries already being built around it, since a summary
// carries its latest reply with that reply's own bundle.
nlohmann::json bundled_aggregations(const HomeserverState& state, const Room& room,
                                    const StoredEvent& stored, const Session& session, int depth);

} // namespace pomeli::testing
