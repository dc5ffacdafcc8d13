// What a redaction leaves of an event's content, by the room version's algorithm. The timeline
// area's own header.
#pragma once

#include "matrix-client/src/timeline/timeline_event.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pomeli::mx {

// The content of an event of `type` once redacted in a room of `room_version` ("1" when the
// create event does not say). A version this program does not know gets the newest rules: they
// keep the least.
nlohmann::json redacted_content(std::string_view type, const nlohmann::json& content,
                                std::string_view room_version);

// The event a redaction event (as the server sent it) takes back: named beside its content
// before room version 11 and inside it from then on, so both places are read. Nothing for any
// other event.
std::optional<std::string> redaction_target(const nlohmann::json& raw);

// `target` as `redaction` leaves it in a room of `room_version`: its content redacted, and the
// redaction in place of everything the server said of it besides (edits bundled with it among
// them), so nothing of what its sender took back is shown.
TimelineEvent redacted_event(TimelineEvent target, const TimelineEvent& redaction,
                             std::string_view room_version);

} // namespace pomeli::mx
