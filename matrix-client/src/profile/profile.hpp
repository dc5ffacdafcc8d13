// A user's public profile as the homeserver keeps it: display name and avatar.
#pragma once

#include "matrix-client/src/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace pomeli::mx {

class HttpClient;
class SecretBuffer;
class UserId;
struct Url;

struct UserProfile {
    std::optional<std::string> display_name; // absent when unset, null or not a string
    std::optional<std::string> avatar_url;   // absent unless a valid mxc: URI
    friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

inline constexpr std::size_t profile_answer_cap = 64 * 1024;

// GET /v3/profile/{userId}. bad_response when the answer is no object; a field of the wrong
// type counts as unset rather than failing the whole profile, which servers fill loosely.
boost::asio::awaitable<std::expected<UserProfile, Error>>
request_profile(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
                const SecretBuffer& access_token, const UserId& user);

} // namespace pomeli::mx
