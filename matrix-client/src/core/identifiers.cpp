// The identifier grammars.
#include "matrix-client/src/core/identifiers.hpp"

#include "matrix-client/src/core/utf8.hpp"

#include <cstddef>

namespace pomeli::mx {
namespace {

// Checks text against the identifier grammars and stores a copy only when it passes. Identifiers
// that begin with a sigil go through split, which cuts at the first colon and has
// is_valid_server_name check what follows; each parse then applies its own rule to the local part.
// ContentUri takes its text apart itself and keeps both pieces. The accessors of UserId and
// RoomAlias search the stored text again, so they count on a value that parse has accepted.
constexpr std::size_t max_identifier_bytes = 255;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ipv4(std::string_view host) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        // Goes on to a fourth digit, which is enough to know that the group is too long: "1234" is
        // refused by the count below.
        while (i < host.size() && is_digit(host[i]) && digits < 4) {
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3)
            return false;
        ++groups;
        if (i == host.size())
            return groups == 4;
        // A dot after the fourth group is refused here; one that ends the text, as in "1.2.3.",
        // leaves the next pass without digits.
        if (host[i] != '.' || groups == 4)
            return false;
        ++i;
    }
}

bool is_ipv6_literal(std::string_view inner) {
    // Checks length and alphabet alone, on text whose brackets the caller has already cut off;
    // "::" has the least length allowed.
    if (inner.size() < 2 || inner.size() > 45)
        return false;
    for (char c : inner)
        if (!(is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == ':' ||
              c == '.'))
            return false;
    return true;
}

// Labels of letters, digits and "-" joined by single dots. Empty labels are refused: without
// that "." and ".." would pass, and a path built from such a server name would leave its folder.
bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 255)
        return false;
    // Characters since the last dot. Zero at a dot means a leading or doubled one, as in ".a" or
    // "a..b"; zero at the end means a trailing one.
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!(is_digit(c) || is_alpha(c) || c == '-'))
            return false;
        ++label;
    }
    return label != 0;
}

// The historical localpart set: printable ASCII without ":".
bool is_historical_localpart(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b > 0x7E || b == ':')
            return false;
    }
    return true;
}

// Splits sigil, local part and server name at the first ":"; the server part must be valid.
struct Parts {
    // Both views point into the text given to split and are valid only as long as that text is.
    std::string_view local;
    std::string_view server;
    bool has_server = false;
};

std::optional<Parts> split(std::string_view text, char sigil, bool server_required) {
    if (text.size() < 2 || text.size() > max_identifier_bytes || text.front() != sigil)
        return std::nullopt;
    text.remove_prefix(1);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        if (server_required)
            return std::nullopt;
        return Parts{text, {}, false};
    }
    // "@a:example.org:80" gives "a" and "example.org:80". A colon at the very end gives an empty
    // server part, which is refused even where the server is optional.
    Parts parts{text.substr(0, colon), text.substr(colon + 1), true};
    if (!is_valid_server_name(parts.server))
        return std::nullopt;
    return parts;
}

} // namespace

bool is_valid_server_name(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        // The brackets stay in host: "[::1]:80" gives host "[::1]" and port "80", and "::1" goes
        // to the literal check.
        host = text.substr(0, close + 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            port = rest.substr(1);
            if (port.empty())
                return false;
        }
        if (!is_ipv6_literal(host.substr(1, host.size() - 2)))
            return false;
    } else {
        // An IPv6 address without brackets fails in this branch: "::1" is cut into host ":" and
        // port "1", and a colon fits neither host form.
        const auto colon = text.rfind(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty())
                return false;
        }
        if (!is_ipv4(host) && !is_dns_name(host))
            return false;
    }
    // An empty port can only mean that no port was given, as "host:" was refused above, and it
    // passes both tests.
    if (port.size() > 5)
        return false;
    for (char c : port)
        if (!is_digit(c))
            return false;
    return true;
}

std::optional<ServerName> ServerName::parse(std::string_view text) {
    if (!is_valid_server_name(text))
        return std::nullopt;
    ServerName name;
    name.value_ = std::string(text);
    return name;
}

std::optional<UserId> UserId::parse(std::string_view text) {
    auto parts = split(text, '@', true);
    if (!parts || !is_historical_localpart(parts->local))
        return std::nullopt;
    UserId id;
    id.value_ = std::string(text);
    return id;
}

std::string_view UserId::localpart() const {
    const std::string_view v = value_;
    // For "@ab:host" the colon is at 3, so the two characters from position 1 are returned, as a
    // view into value_.
    return v.substr(1, v.find(':') - 1);
}

std::string_view UserId::server_name() const {
    const std::string_view v = value_;
    return v.substr(v.find(':') + 1);
}

std::optional<RoomId> RoomId::parse(std::string_view text) {
    // The server may be left out, but a colon demands a valid one: "!abc" passes and "!abc:" does
    // not.
    auto parts = split(text, '!', false);
    if (!parts || !is_historical_localpart(parts->local))
        return std::nullopt;
    RoomId id;
    id.value_ = std::string(text);
    return id;
}

std::optional<EventId> EventId::parse(std::string_view text) {
    auto parts = split(text, '$', false);
    if (!parts || !is_historical_localpart(parts->local))
        return std::nullopt;
    EventId id;
    id.value_ = std::string(text);
    return id;
}

std::optional<RoomAlias> RoomAlias::parse(std::string_view text) {
    auto parts = split(text, '#', true);
    // NUL is valid UTF-8, so it needs a test of its own.
    if (!parts || parts->local.empty() || parts->local.find('\0') != std::string_view::npos ||
        !is_valid_utf8(parts->local))
        return std::nullopt;
    RoomAlias alias;
    alias.value_ = std::string(text);
    return alias;
}

std::string_view RoomAlias::server_name() const {
    const std::string_view v = value_;
    return v.substr(v.find(':') + 1);
}

std::optional<ContentUri> ContentUri::parse(std::string_view text) {
    constexpr std::string_view prefix = "mxc://";
    if (text.size() > max_identifier_bytes * 2 || !text.starts_with(prefix))
        return std::nullopt;
    const auto rest = text.substr(prefix.size());
    // Cuts at the first slash; a later one lands in the media ID, whose alphabet refuses it.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto server = rest.substr(0, slash);
    const auto media = rest.substr(slash + 1);
    if (!is_valid_server_name(server) || media.empty() || media.size() > max_identifier_bytes)
        return std::nullopt;
    for (char c : media)
        if (!(is_digit(c) || is_alpha(c) || c == '_' || c == '-'))
            return std::nullopt;
    ContentUri uri;
    uri.value_ = std::string(text);
    uri.server_name_ = std::string(server);
    uri.media_id_ = std::string(media);
    return uri;
}

} // namespace pomeli::mx
