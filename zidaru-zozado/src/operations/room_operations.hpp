// The room and membership operations behind the room dialogs and menus: leaving, answering an
// invitation, creating a room, opening a direct chat, joining by address, searching the public
// directory, loading members and editing a room. Each runs in the command loop and answers
// with data or an operation failure code; none keeps state.
#pragma once

#include "zidaru-zozado/src/channel/commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

inline constexpr std::chrono::seconds leave_timeout{30};
inline constexpr std::chrono::seconds forget_timeout{10};
inline constexpr std::chrono::seconds invite_answer_timeout{30};
inline constexpr std::chrono::seconds directory_timeout{20};
inline constexpr std::chrono::seconds members_timeout{10};
inline constexpr std::chrono::seconds edit_step_timeout{20};
inline constexpr std::uint32_t directory_batch = 20;

// Leaves a joined room, then forgets it (whatever the forget gives).
boost::asio::awaitable<OperationFailure>
leave_room(mx::Client& client, domain::AccountId account_id, const domain::RoomKey& room);
// Joins (accept) or declines an invitation.
boost::asio::awaitable<OperationFailure> join_invited_room(mx::Client& client,
                                                           domain::AccountId account_id,
                                                           const domain::RoomKey& room,
                                                           bool accept);
// A private room is created encrypted; a public one is published in the server's directory.
boost::asio::awaitable<OrCode<domain::RoomKey>>
create_room(mx::Client& client, domain::AccountId account_id, std::string_view name,
            std::optional<std::string_view> topic, bool is_public);
// An existing direct chat the other user has not left, else a new encrypted one once their
// profile is known to exist.
boost::asio::awaitable<OrCode<domain::RoomKey>>
open_direct_chat(mx::Client& client, domain::AccountId account_id, std::string_view user_id);
boost::asio::awaitable<OrCode<domain::RoomKey>>
join_room_by_address(mx::Client& client, domain::AccountId account_id, std::string_view address);
// The first batch of the own server's public room directory.
boost::asio::awaitable<OrCode<std::vector<DirectoryEntry>>>
search_room_directory(mx::Client& client, std::string_view search);
boost::asio::awaitable<OrCode<std::vector<UserEntry>>>
fetch_members(mx::Client& client, domain::AccountId account_id, const domain::RoomKey& room);
// Name, topic and avatar in that order; the first failing step ends it, earlier ones stay.
boost::asio::awaitable<OperationFailure> edit_room(mx::Client& client, domain::AccountId account_id,
                                                   const command::EditRoom& edit);

} // namespace pomeli::engine
