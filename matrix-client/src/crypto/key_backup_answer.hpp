// Reading the server's answer of backed-up room keys straight from its text: a whole backup is
// megabytes of JSON, and building its document only to free it again costs nearly half as much
// as reading it. The crypto area's own header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

// The members of one key's `session_data` that opening it reads; nothing for a member that is
// missing or not a string.
struct SessionDataFields {
    std::optional<std::string> ephemeral;
    std::optional<std::string> ciphertext;
    std::optional<std::string> mac;

    bool operator==(const SessionDataFields&) const = default;
};

// One key of the answer; no fields when its `session_data` is missing or not an object.
struct BackedUpSession {
    std::string room_id;
    std::string session_id;
    std::optional<SessionDataFields> session_data;

    bool operator==(const BackedUpSession&) const = default;
};

// The keys of an answer for every room ({"rooms": {room: {"sessions": {id: key}}}}) or, given
// `room_id`, of that one room ({"sessions": ...}), as walking the parsed document finds them:
// by room, then by session ID, each in byte order, and of a member written twice the later;
// whatever is not shaped like that is passed over. Nothing when the text is not JSON or nests
// deeper than any answer the request layer reads.
std::optional<std::vector<BackedUpSession>> read_backed_up_sessions(std::string_view answer,
                                                                    std::string_view room_id = {});

} // namespace pomeli::mx
