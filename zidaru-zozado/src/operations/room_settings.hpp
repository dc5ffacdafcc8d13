// Room tags (favourites, low priority, groups) and a room's notification mode: the
// `SetRoomTag` and `SetNotificationMode` commands' operations.
#pragma once

#include "zidaru-zozado/src/channel/commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// Names longer than this are refused, as are server notices and tags of other kinds.
inline constexpr std::size_t max_tag_name_bytes = 255;

// The tag name as written when it is "m.favourite", "m.lowpriority" or a user tag ("u." and a
// name that is not blank) under 256 bytes; nothing otherwise.
std::optional<std::string> validate_tag_name(std::string_view tag);

// 255 done; 1 invalid input; 2 a room not found or whose tags cannot be read; 3 refused by the
// server with 403; 4 any other failure. The first failing request ends it; earlier rooms stay
// changed.
boost::asio::awaitable<OperationFailure> set_room_tag(mx::Client& client,
                                                      const command::SetRoomTag& command);

// 255 done; 0 another account's room or a room ID that does not parse; 2 an unknown room; 4 a
// failed request.
boost::asio::awaitable<OperationFailure>
set_room_notification_mode(domain::AccountId account_id, mx::Client& client,
                           const command::SetNotificationMode& command);

} // namespace pomeli::engine
