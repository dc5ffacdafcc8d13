// A narrow WHATWG URL parser for the web's special schemes (http, https, ws, wss, ftp): enough
// to judge homeserver addresses and redirect targets exactly as a browser would read them, and
// to join API paths onto a homeserver URL. Other schemes (file, mailto, custom ones) are not
// parsed at all: callers that only ever talk https treat them as refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

struct Url {
    std::string scheme;   // lower case
    std::string username; // percent-encoded
    std::string password; // percent-encoded
    std::string host;     // serialised: a lower-case domain, a dotted IPv4 address or "[v6]"
    std::optional<std::uint16_t> port; // absent for the scheme's default port
    std::vector<std::string> path;     // percent-encoded segments; "/" is one empty segment
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The path as it appears in the URL: "/" followed by the segments joined by "/".
    std::string path_text() const;
    // The whole URL (WHATWG "href").
    std::string serialize() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` as a URL, relative to `base` when one is given. Nothing when the text is not
// a URL, when it is not valid UTF-8, when its scheme is not one of the special web schemes
// above, or when its host fails the IDNA mapping. A host outside ASCII comes back in its
// "xn--" form; libidn2's rules are stricter than a browser's in a few corners (symbols and
// emoji, ASCII punctuation or misplaced hyphens beside non-ASCII letters, names past the DNS
// lengths), and such hosts are refused.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Percent-encodes one path segment or query component: everything but the unreserved
// characters A-Z a-z 0-9 - . _ ~ becomes %XX, and so do the dots of a segment that is "." or
// "..", so the text can never change the URL's shape.
std::string percent_encode_component(std::string_view text);

} // namespace pomeli::mx
