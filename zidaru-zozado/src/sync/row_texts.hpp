// The Italian texts of timeline rows that do not come from a message body: names of members,
// the sentences of membership and room-state changes, and the shown name of an attachment.
#pragma once

#include "zidaru-zozado/src/channel/history_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pomeli::mx {
struct RoomMember;
}

namespace pomeli::engine {

// The kinds of state rows, numbered as the rows carry them.
namespace state_change {
struct Created {};
struct Invited {};
struct Joined {};
struct Left {};
struct Banned {};
struct Unbanned {};
struct Kicked {};
struct DirectCreated {};
struct InvitationRejected {};
struct InvitationRevoked {};
struct RoomName {
    std::string name; // empty when the name was removed
};
struct Topic {
    std::string topic; // empty when the topic was removed
};
struct RoomAvatar {};
struct DisplayName {
    std::optional<std::string> old_name;
    std::optional<std::string> new_name;
};
struct MemberAvatar {};
} // namespace state_change

using StateChange =
    std::variant<state_change::Created, state_change::Invited, state_change::Joined,
                 state_change::Left, state_change::Banned, state_change::Unbanned,
                 state_change::Kicked, state_change::DirectCreated,
                 state_change::InvitationRejected, state_change::InvitationRevoked,
                 state_change::RoomName, state_change::Topic, state_change::RoomAvatar,
                 state_change::DisplayName, state_change::MemberAvatar>;

// What a room member lookup found, as a row shows it: the user ID alone when nothing was
// found; an ambiguous name followed by the user ID in parentheses; names trimmed.
MemberProfile member_profile_of(std::string_view user_id,
                                const std::optional<mx::RoomMember>& member);

// The name a sentence uses for a member: the display name when it says more than the user ID,
// else the ID's localpart, shortened to 24 characters.
std::string member_display_name(const std::optional<std::string>& display_name,
                                std::string_view user_id);

// The sentence of a state row; `actor` did the change, `subject` is the member it concerns.
std::string state_event_summary(const StateChange& change, std::string_view actor,
                                std::string_view subject);

// A file name or message body reduced to a short base name that is safe to show and to offer
// as a file name: no directories, no control characters, no hidden-file dot.
std::string attachment_display_name(std::string_view name);

} // namespace pomeli::engine
