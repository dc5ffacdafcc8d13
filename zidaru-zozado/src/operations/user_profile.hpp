// One user's profile for the window's profile card: the `FetchProfile` command's operation.
#pragma once

#include "zidaru-zozado/src/channel/commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

inline constexpr std::chrono::seconds user_profile_timeout{15};

// invalid_input (1) for a user ID that does not parse; not_found (2) when the server knows no
// such profile; forbidden (3) when it refuses; other (4) for any other failure or the time
// limit. The display name is the profile's when present and not empty, else the user ID.
boost::asio::awaitable<OrCode<ProfileDetails>>
fetch_user_profile(std::shared_ptr<mx::Client> client, std::string_view user_id,
                   std::chrono::steady_clock::duration timeout = user_profile_timeout);

} // namespace pomeli::engine
