// What a redaction leaves of an event's content, by the room version's algorithm. The timeline
// area's own header.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace pomeli::mx {

// The content of an event of `type` once redacted in a room of `room_version` ("1" when the
// create event does not say). A version this program does not know gets the newest rules: they
// keep the least.
nlohmann::json redacted_content(std::string_view type, const nlohmann::json& content,
                                std::string_view room_version);

} // namespace pomeli::mx
