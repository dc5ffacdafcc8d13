// Homeserver discovery and the engine's HTTP clients: the homeserver URL rule every network
// path shares, the three ways to make a client under the engine's policy (https only, no
// automatic redirects, 10 s per request, system roots plus an optional trust root), and the
// two unauthenticated documents read before a sign-in.
#pragma once

#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {

// Why discovery failed. `detail` is the HTTP status for code 3 and 0 otherwise.
struct DiscoveryFailure {
    std::uint16_t code = 0;
    std::uint16_t detail = 0;

    static constexpr std::uint16_t bad_join = 0;     // no request URL could be formed
    static constexpr std::uint16_t transport = 2;    // not sent or not completed
    static constexpr std::uint16_t bad_status = 3;   // final status outside 200 to 299
    static constexpr std::uint16_t unusable = 4;     // too long, not JSON, wrong shape
    static constexpr std::uint16_t bad_redirect = 5; // Location missing or refused
    static constexpr std::uint16_t too_many_redirects = 6;

    friend bool operator==(const DiscoveryFailure&, const DiscoveryFailure&) = default;
};

struct ServerCapabilities {
    std::vector<std::string> versions; // never empty
    std::vector<std::string> login_flow_types;
    bool sliding_sync = false;

    friend bool operator==(const ServerCapabilities&, const ServerCapabilities&) = default;
};

// Largest response body discovery reads.
inline constexpr std::size_t discovery_body_limit = 65536;

// The homeserver URL rule: nothing when `text` is refused, else the parsed URL with a path
// that ends in "/".
std::optional<mx::Url> check_homeserver_url(std::string_view text);

// A client that trusts the system's roots plus every certificate of `pem`: code 4 when the
// text is over 1 MiB, is not PEM or holds no certificate; code 2 when no client can be made.
std::expected<std::shared_ptr<mx::HttpClient>, DiscoveryFailure>
parse_trust_root(std::span<const std::uint8_t> pem);

// A client that trusts the system's roots only; code 2 when none can be made.
std::expected<std::shared_ptr<mx::HttpClient>, DiscoveryFailure> default_http_client();

// The engine's policy, not yet built: the caller may add a trust root, then builds it.
mx::HttpClientBuilder http_client_builder();

// GETs `url` and reads its body as JSON, following at most three redirects, each target
// checked by the homeserver URL rule.
boost::asio::awaitable<std::expected<nlohmann::json, DiscoveryFailure>>
discovery_get(std::shared_ptr<mx::HttpClient> client, mx::Url url);

// Reads the versions and login documents of `homeserver` (a URL the rule accepted), one
// after the other, and reduces them to the server's capabilities.
boost::asio::awaitable<std::expected<ServerCapabilities, DiscoveryFailure>>
check_homeserver(std::shared_ptr<mx::HttpClient> client, mx::Url homeserver);

} // namespace pomeli::engine
