// What a redaction leaves of an event, by room version: the keys the protocol needs to go on
// checking the room's history, nothing a user wrote.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace pomeli::testing {

// Strips the event's top-level keys and content to what `room_version` keeps. `unsigned` keeps
// only what says where the event stands (`replaces_state`, `redacted_because`).
void prune_event(nlohmann::json& event, std::string_view room_version);
// The content alone, as prune_event leaves it for an event of that type.
nlohmann::json pruned_content(std::string_view type, const nlohmann::json& content,
                              std::string_view room_version);

} // namespace pomeli::testing
