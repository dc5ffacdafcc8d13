// Homeserver discovery.
#include "zidaru-zozado/src/session/discovery.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace pomeli::engine {
namespace {

// Counted in bytes and inclusive: 2048 passes and 2049 is refused, for a homeserver URL and a
// Location value alike.
constexpr std::size_t max_url_bytes = 2048;

// Backslash is refused because many URL parsers read it as a slash, which would end the authority
// somewhere other than where check_homeserver_url cuts it.
bool is_refused_character(char32_t cp) {
    return mx::is_white_space(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == U'\\';
}

// Text that does not decode is refused as a whole; empty text passes here and fails later at the
// prefix test.
bool has_only_allowed_characters(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto cp = mx::next_code_point(text, i);
        if (!cp || is_refused_character(*cp))
            return false;
    }
    return true;
}

// A Location value that may be looked at further: visible ASCII, short, and free of the
// characters the URL rule refuses anywhere (space and tab included).
bool is_acceptable_location(std::string_view value) {
    if (value.size() > max_url_bytes)
        return false;
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t'))
            return false;
        if (is_refused_character(c))
            return false;
    }
    return true;
}

// Other 3xx statuses, such as 300 and 304, are not followed and end as bad_status in
// discovery_get.
bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

DiscoveryFailure failure(std::uint16_t code, std::uint16_t detail = 0) {
    return {code, detail};
}

// The next URL of a redirect from `current`, or nothing when the Location is refused.
std::optional<mx::Url> redirect_target(std::string_view location, const mx::Url& current) {
    if (!is_acceptable_location(location))
        return std::nullopt;
    if (location.starts_with("//")) {
        if (!check_homeserver_url("https:" + std::string(location)))
            return std::nullopt;
    } else if (mx::parse_url(location)) {
        // An absolute target is judged as written, before anything resolves it.
        if (!check_homeserver_url(location))
            return std::nullopt;
    }
    // A relative target such as "/a" skips both branches above and is judged only here, once
    // resolved. The same check refuses "/a?b=1", since the rule allows no query.
    auto resolved = mx::parse_url(location, &current);
    if (!resolved || !check_homeserver_url(resolved->serialize()))
        return std::nullopt;
    // Followed as resolved: the rule's added "/" is for homeserver bases, not for targets.
    return resolved;
}

// api_path has no leading slash, so it is added below the homeserver's path: "/hs/" and
// "_matrix/x" give "/hs/_matrix/x". Without the final slash that check_homeserver_url ensures,
// "hs" would be replaced instead.
std::optional<mx::Url> join(const mx::Url& homeserver, std::string_view api_path) {
    return mx::parse_url(api_path, &homeserver);
}

} // namespace

std::optional<mx::Url> check_homeserver_url(std::string_view text) {
    if (text.size() > max_url_bytes)
        return std::nullopt;
    if (!has_only_allowed_characters(text))
        return std::nullopt;
    constexpr std::string_view prefix = "https://";
    if (!text.starts_with(prefix))
        return std::nullopt;
    const auto rest = text.substr(prefix.size());
    const auto authority = rest.substr(0, rest.find('/'));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    auto url = mx::parse_url(text);
    if (!url || url->scheme != "https" || url->host.empty() || !url->username.empty() ||
        !url->password.empty() || url->query || url->fragment)
        return std::nullopt;
    // The path is a list of segments in which an empty last one stands for the final slash: "/hs"
    // gains one and becomes "/hs/", while "/hs/" stays as it is.
    if (url->path.empty() || !url->path.back().empty())
        url->path.emplace_back();
    return url;
}

mx::HttpClientBuilder http_client_builder() {
    mx::HttpClientBuilder builder;
    builder.timeout(std::chrono::seconds(10));
    return builder;
}

std::expected<std::shared_ptr<mx::HttpClient>, DiscoveryFailure>
parse_trust_root(std::span<const std::uint8_t> pem) {
    auto client = http_client_builder().trust_root_pem(pem).build();
    // A fault in the PEM text surfaces only as an error of build, so the error's kind separates
    // bad input (4) from a client that cannot be made (2).
    if (!client)
        return std::unexpected(failure(client.error().kind == mx::ErrorKind::invalid_input
                                           ? DiscoveryFailure::unusable
                                           : DiscoveryFailure::transport));
    return std::move(*client);
}

std::expected<std::shared_ptr<mx::HttpClient>, DiscoveryFailure> default_http_client() {
    auto client = http_client_builder().build();
    if (!client)
        return std::unexpected(failure(DiscoveryFailure::transport));
    return std::move(*client);
}

// Attempts 0 to 3 allow four requests, so three redirects are followed and a fourth gives
// too_many_redirects, whatever its Location holds. client and url are taken by value because they
// are used again after each suspension.
boost::asio::awaitable<std::expected<nlohmann::json, DiscoveryFailure>>
discovery_get(std::shared_ptr<mx::HttpClient> client, mx::Url url) {
    constexpr int last_attempt = 3;
    for (int attempt = 0; attempt <= last_attempt; ++attempt) {
        mx::HttpRequest request;
        request.url = url.serialize();
        request.max_body_bytes = discovery_body_limit;
        auto response = co_await client->send(std::move(request));
        if (!response)
            co_return std::unexpected(failure(DiscoveryFailure::transport));
        const int status = response->status;
        if (is_followed_redirect(status)) {
            if (attempt == last_attempt)
                co_return std::unexpected(failure(DiscoveryFailure::too_many_redirects));
            const auto location = response->header("location");
            if (!location)
                co_return std::unexpected(failure(DiscoveryFailure::bad_redirect));
            auto next = redirect_target(*location, url);
            if (!next)
                co_return std::unexpected(failure(DiscoveryFailure::bad_redirect));
            // The next Location is resolved against this new URL, not the one first asked for.
            url = std::move(*next);
            continue;
        }
        // The status is judged before the body, so a 404 with an oversized body is still reported
        // as bad_status with detail 404.
        if (status < 200 || status > 299)
            co_return std::unexpected(
                failure(DiscoveryFailure::bad_status, static_cast<std::uint16_t>(status)));
        if (response->body_failure)
            co_return std::unexpected(
                failure(response->body_failure->kind == mx::ErrorKind::body_too_large
                            ? DiscoveryFailure::unusable
                            : DiscoveryFailure::transport));
        auto doc = mx::parse_json_limited(response->body);
        if (!doc)
            co_return std::unexpected(failure(DiscoveryFailure::unusable));
        co_return std::move(*doc);
    }
    co_return std::unexpected(failure(DiscoveryFailure::too_many_redirects));
}

// The login document is requested only once the versions document has passed. A failure in either
// returns just the error, and what was gathered so far is dropped.
boost::asio::awaitable<std::expected<ServerCapabilities, DiscoveryFailure>>
check_homeserver(std::shared_ptr<mx::HttpClient> client, mx::Url homeserver) {
    const auto unusable = failure(DiscoveryFailure::unusable);
    ServerCapabilities capabilities;

    auto versions_url = join(homeserver, "_matrix/client/versions");
    if (!versions_url)
        co_return std::unexpected(failure(DiscoveryFailure::bad_join));
    auto versions = co_await discovery_get(client, std::move(*versions_url));
    if (!versions)
        co_return std::unexpected(versions.error());
    if (!versions->is_object())
        co_return std::unexpected(unusable);
    const auto list = versions->find("versions");
    if (list == versions->end() || !list->is_array() || list->empty())
        co_return std::unexpected(unusable);
    // One bad entry refuses the whole document: ["v1.1", ""] fails although its first entry is
    // usable. The is_string test must come first, as get_ref throws on another type.
    for (const auto& entry : *list) {
        if (!entry.is_string() || entry.get_ref<const std::string&>().empty())
            co_return std::unexpected(unusable);
        capabilities.versions.push_back(entry.get<std::string>());
    }
    // Unlike the version list, this part is optional: if it is missing or has the wrong type,
    // sliding_sync stays false and the check goes on. Only a JSON true counts, not the string
    // "true".
    const auto features = versions->find("unstable_features");
    if (features != versions->end() && features->is_object()) {
        const auto flag = features->find("org.matrix.simplified_msc3575");
        capabilities.sliding_sync =
            flag != features->end() && flag->is_boolean() && flag->get<bool>();
    }

    auto login_url = join(homeserver, "_matrix/client/v3/login");
    if (!login_url)
        co_return std::unexpected(failure(DiscoveryFailure::bad_join));
    auto login = co_await discovery_get(client, std::move(*login_url));
    if (!login)
        co_return std::unexpected(login.error());
    if (!login->is_object())
        co_return std::unexpected(unusable);
    // An empty flows array is accepted, unlike an empty versions array, and leaves
    // login_flow_types empty, so callers must handle a server that offers no login type.
    const auto flows = login->find("flows");
    if (flows == login->end() || !flows->is_array())
        co_return std::unexpected(unusable);
    for (const auto& flow : *flows) {
        if (!flow.is_object())
            co_return std::unexpected(unusable);
        const auto type = flow.find("type");
        if (type == flow.end() || !type->is_string() || type->get_ref<const std::string&>().empty())
            co_return std::unexpected(unusable);
        // Types are kept in the server's order, with duplicates and unknown ones included.
        capabilities.login_flow_types.push_back(type->get<std::string>());
    }
    co_return capabilities;
}

} // namespace pomeli::engine
