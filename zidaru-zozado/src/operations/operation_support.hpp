// What the command loop's operations share: the room a key names, the failure code of a client
// error, and the bound on a request that ends with a room to open.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/rooms/room_info.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace pomeli::mx {
class Client;
class RoomId;
} // namespace pomeli::mx

namespace pomeli::engine {

// The bound on creating, opening or joining a room.
inline constexpr std::chrono::seconds await_room_timeout{20};

// The client's room that `key` names, in the membership the operation needs: wrong_account (0)
// for another account's key or a room ID that is empty, lacks its "!" or holds a zero byte;
// not_found (2) for a room the client does not know or in another membership.
OrCode<mx::Room> resolve_room_key(const mx::Client& client, domain::AccountId account_id,
                                  const domain::RoomKey& key, mx::Membership required);

// not_found (2) for M_NOT_FOUND or a 404, forbidden (3) for M_FORBIDDEN, other (4) for anything
// else, a failure without an answer from the server included.
OperationFailure classify_operation_error(const mx::Error& error);

// A request that ends with a room, bounded by `await_room_timeout`: the room's key on this
// account, the classified failure, or other (4) when the time ran out.
boost::asio::awaitable<OrCode<domain::RoomKey>>
await_room(domain::AccountId account_id,
           boost::asio::awaitable<std::expected<mx::RoomId, mx::Error>> request);

// A request without an answer to keep, bounded by `span`: done (255), the classified failure,
// or other (4) when the time ran out.
boost::asio::awaitable<OperationFailure>
outcome_within(std::chrono::steady_clock::duration span,
               boost::asio::awaitable<std::expected<void, mx::Error>> request);

} // namespace pomeli::engine
