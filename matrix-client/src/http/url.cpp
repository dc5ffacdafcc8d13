// The WHATWG basic URL parser, cut down to the special web schemes. It walks the input byte by
// byte: every byte of a multi-byte UTF-8 character is above 0x7F and is percent-encoded on its
// own, which gives exactly the encoding of the whole character, so no code point decoding is
// needed outside the host.
#include "matrix-client/src/http/url.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace pomeli::mx {
namespace {

// The byte tests take an unsigned char, so a UTF-8 byte above 0x7F compares as a large number and
// fails every range here. They use fixed ASCII ranges and do not depend on the locale.
bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a byte that is_hex accepted. Anything else falls to the last line and gives a
// meaningless number, so callers test first.
unsigned hex_value(unsigned char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Does two jobs. The port state compares against it to drop a redundant port, and is_special
// treats having a default port as the mark of a supported scheme. Adding a scheme here therefore
// also makes parse_url accept it. The scheme must already be lowercase.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return default_port(scheme).has_value();
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Control bytes, DEL and everything above 0x7E are encoded in every set, so the switch only
// decides about printable ASCII. special_query and path both build on query, and userinfo builds
// on path. No set holds '%', so escapes already present in the input pass through unchanged.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
    case EncodeSet::c0_control:
        return false;
    case EncodeSet::fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
        return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
        return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
        return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
               c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    // Reached only by a value outside the enumeration, where the byte is encoded.
    return true;
}

// Writes one byte, either as it is or as '%' and two uppercase hex digits taken from its high and
// low half. For example a space in a path, 0x20, becomes "%20".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". A '%' without two hex digits after it
// is kept as it stands, and parse_host later refuses the host because '%' is forbidden there.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // i + 2 must itself be a valid index, so that an escape ending exactly at the end of the
        // text still counts: "%41" has size 3, and 0 + 2 < 3 holds.
        if (c == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
            is_hex(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(
                static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                  hex_value(static_cast<unsigned char>(text[i + 2]))));
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Tested on the host after percent-decoding and IDNA mapping, so an escaped delimiter is caught
// like a bare one. The default branch adds the control bytes not listed by name.
bool is_forbidden_domain_code_point(unsigned char c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
    case 0x7F:
        return true;
    default:
        return c < 0x20;
    }
}

// An IPv4 number: decimal, "0x" hexadecimal or leading-zero octal. Values are capped just
// past 2^32 so that long digit runs cannot overflow; anything that large fails later anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" has nothing left after its prefix and counts as zero. A bare "0" becomes empty
    // in the octal branch and gets the same answer.
    if (text.empty())
        return 0;
    std::uint64_t value = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        // The cap keeps value at or below 2^33, so the next step stays under 2^38 even in
        // hexadecimal. It lies above the largest limit parse_ipv4 uses, 2^32, so a capped number
        // is still refused there.
        value = value * radix + digit;
        if (value > (std::uint64_t{1} << 33))
            value = std::uint64_t{1} << 33;
    }
    return value;
}

// Returns one more part than there are dots, keeping empty ones: "a..b" gives "a", "" and "b", and
// empty text gives one empty part. The result is never empty, which lets callers use back()
// unchecked. The parts are views into the text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a host must be an IPv4 address, looking only at the last label and ignoring one
// trailing dot. If it says yes, parse_host gives the name to parse_ipv4 and a failure there
// refuses the host instead of treating it as a domain.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last)
            digits = digits && is_digit(static_cast<unsigned char>(c));
        if (digits)
            return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // With n parts the last one covers 5 - n bytes: four parts give a limit of 2^8, and a single
    // part gives 2^32. The check for more than four parts above keeps the shift positive.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
            out.push_back('.');
    }
    return out;
}

// Takes the text between the brackets and returns the canonical form with the brackets back on. It
// reads up to eight 16-bit pieces, remembers where "::" stood, moves the pieces after it to the
// end, and then serialises.
std::optional<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Returns -1 past the end. The int result keeps that apart from every byte value, so the code
    // can look ahead without bounds checks.
    auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return std::nullopt;
        // A leading "::" counts as one zero piece, and compress marks the index just after it. A
        // single leading colon is refused above.
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8)
            return std::nullopt;
        if (at(p) == ':') {
            // Only one "::" is allowed, since with two the number of zeros each stands for would
            // be ambiguous.
            if (compress)
                return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Reads at most four hex digits. A fifth digit is then neither '.', ':' nor the end, so
        // the piece is refused below.
        while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return std::nullopt;
            // The digits just read as hexadecimal are the first decimal number of an embedded IPv4
            // address, so step back and read them again as decimal.
            p -= length;
            // The IPv4 address fills two pieces, so it can start at index 6 at the latest.
            if (piece > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p))))
                    return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    // Once a number is 0 no digit may follow, which refuses leading zeros such as
                    // "01". The check against 255 runs after every digit, so the value cannot
                    // overflow.
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        } else if (at(p) == ':') {
            // A single colon must be followed by something, so "1:" is refused. In "1::" the
            // second colon is still there and the top of the loop handles it.
            ++p;
            if (at(p) == -1)
                return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first, and the zeros they displace fill
        // the gap. For "1::2" the array starts as 1, 0, 2 with compress at 2 and piece at 3, so
        // one swap exchanges indexes 7 and 2.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }

    // Serialise with the first longest run of two or more zero pieces compressed.
    std::optional<std::size_t> zero_start;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        // The strict comparison keeps the earlier of two equal runs: 1:0:0:2:0:0:3:4 becomes
        // "1::2:0:0:3:4".
        if (j - i > best_length) {
            best_length = j - i;
            zero_start = i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0)
            continue;
        ignore_zero = false;
        if (zero_start && *zero_start == i) {
            // The piece before the run has already written its own colon, so one more makes "::".
            // At index 0 there is no such piece and both are needed.
            out += (i == 0) ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece_text;
        unsigned v = address[i];
        // The body runs at least once, so a zero piece outside the compressed run is written as
        // "0". Digits go in at the front, which leaves no leading zeros.
        do {
            piece_text.insert(piece_text.begin(), digits[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece_text;
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// The IDNA mapping every host goes through: lowercasing, the mapping table and Punycode for
// names outside ASCII, and a check of labels that are already in "xn--" form. A plain ASCII
// name with no such label comes out of the full mapping merely lowercased, so it skips
// libidn2. Anything libidn2 refuses (a disallowed code point, a lone combining mark, a
// right-to-left label that breaks the bidi rule, a misplaced joiner, a bad "xn--" label)
// makes the host, and so the URL, invalid.
std::optional<std::string> domain_to_ascii(std::string domain) {
    bool all_ascii = true;
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80)
            all_ascii = false;
        else
            c = ascii_lower(c);
    }
    if (all_ascii) {
        bool has_a_label = false;
        // Tests the start of every label, not just the first, so "a.xn--b" also goes to libidn2.
        // When no dot is left, end is the size of the name, and start then passes it and ends the
        // loop.
        for (std::size_t start = 0; start <= domain.size();) {
            const auto end = std::min(domain.find('.', start), domain.size());
            if (std::string_view(domain).substr(start, end - start).starts_with("xn--"))
                has_a_label = true;
            start = end + 1;
        }
        if (!has_a_label)
            return domain;
    }
    // Bytes that are not UTF-8 would decode to U+FFFD, which the mapping table disallows; a
    // NUL is a forbidden host code point and would cut the C string short.
    if (!is_valid_utf8(domain) || domain.find('\0') != std::string::npos)
        return std::nullopt;
    char* output = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // Takes ownership before the result is checked, so the buffer libidn2 allocated is released
    // with its own function on every path out.
    const std::unique_ptr<char, decltype(&idn2_free)> owned(output, &idn2_free);
    if (rc != IDN2_OK || output == nullptr)
        return std::nullopt;
    return std::string(output);
}

// The order matters: decode escapes, map to ASCII, refuse forbidden characters, then look for an
// IPv4 address. For example "a%2Fb" decodes to "a/b" and is refused. An empty result is refused as
// well.
std::optional<std::string> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" fails because its last byte is not ']'. After this check, substr has both
        // brackets to remove.
        if (input.back() != ']' || input.size() < 2)
            return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii || ascii->empty())
        return std::nullopt;
    std::string domain = std::move(*ascii);
    for (char c : domain)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return std::nullopt;
    if (ends_in_a_number(domain))
        return parse_ipv4(domain);
    return domain;
}

// The dot tests also accept the escaped spellings in either case, because the path state keeps the
// input's escapes and would otherwise miss "%2e".
bool is_single_dot(std::string_view s) {
    return s == "." || equals_ascii_ignoring_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ascii_ignoring_case(s, ".%2e") ||
           equals_ascii_ignoring_case(s, "%2e.") || equals_ascii_ignoring_case(s, "%2e%2e");
}

// The states of parse_url. Each one looks at the byte at p, and to hand that same byte to the next
// state it steps p back by one, which the loop's increment undoes.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    path_start,
    path,
    query,
    fragment,
};

// Removes control bytes and spaces from both ends, and tabs and line breaks from everywhere. It
// has to run before the state machine, whose positions count bytes of this cleaned copy.
std::string trim_and_strip(std::string_view input) {
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
        --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r')
            out.push_back(input[i]);
    return out;
}

} // namespace

// Puts a slash before each segment, so a last empty segment gives a trailing slash: "a" and ""
// become "/a/". With no segments the result is empty.
std::string Url::path_text() const {
    std::string out;
    for (const auto& segment : path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// Joins the parts as they are, since parse_url has already encoded them, and an IPv6 host already
// carries its brackets.
std::string Url::serialize() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty())
            out += ":" + password;
        out.push_back('@');
    }
    out += host;
    if (port)
        out += ":" + std::to_string(*port);
    out += path_text();
    // A query that is present but empty still writes its "?", unlike one that is absent. The
    // fragment follows the same rule.
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

// Resolves the text against base, which may be null when only absolute URLs are wanted. Any
// refusal returns nullopt, so a partly filled Url never gets out. The base is only read.
std::optional<Url> parse_url(std::string_view raw_input, const Url* base) {
    if (!is_valid_utf8(raw_input))
        return std::nullopt;
    const std::string input = trim_and_strip(raw_input);
    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // Signed, because "start over" and "step back" may leave it one before the first byte.
    const auto end = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t p = 0;
    auto c_at = [&](std::ptrdiff_t i) -> int {
        return (i >= 0 && i < end) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)])
                                   : -1;
    };
    auto remaining_starts_with = [&](char ch) { return c_at(p + 1) == ch; };

    // Runs once more at p == end, with c as -1, so that the last component can be finished. A
    // state that steps back there keeps the loop alive for its successor.
    for (;; ++p) {
        const int c = c_at(p);
        const bool is_eof = (p >= end);
        switch (state) {
        case State::scheme_start:
            if (!is_eof && is_alpha(static_cast<unsigned char>(c))) {
                buffer.push_back(ascii_lower(static_cast<char>(c)));
                state = State::scheme;
            } else {
                state = State::no_scheme;
                --p;
            }
            break;
        case State::scheme:
            if (!is_eof &&
                (is_alpha(static_cast<unsigned char>(c)) ||
                 is_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
                buffer.push_back(ascii_lower(static_cast<char>(c)));
            } else if (c == ':') {
                url.scheme = buffer;
                buffer.clear();
                if (!is_special(url.scheme))
                    return std::nullopt;
                // With a base of the same scheme, "https:page" is relative to that base. Without
                // one, the same text names the host "page".
                if (base && base->scheme == url.scheme)
                    state = State::special_relative_or_authority;
                else
                    state = State::special_authority_slashes;
            } else {
                buffer.clear();
                state = State::no_scheme;
                p = -1; // start over from the first byte
            }
            break;
        case State::no_scheme:
            if (!base)
                return std::nullopt;
            state = State::relative;
            --p;
            break;
        case State::special_relative_or_authority:
            if (c == '/' && remaining_starts_with('/')) {
                state = State::special_authority_ignore_slashes;
                ++p;
            } else {
                state = State::relative;
                --p;
            }
            break;
        case State::relative:
            // This state is reached only after base was found non-null, in no_scheme or at the
            // scheme's colon, so it can be used without a check.
            url.scheme = base->scheme;
            if (c == '/' || c == '\\') {
                state = State::relative_slash;
            } else {
                // Starts from all of the base except its fragment, then replaces what the input
                // gives. Empty input keeps the base's path and query, "?x" replaces the query, and
                // "#x" leaves both.
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (!is_eof) {
                    // A relative path drops the base's query and its last segment: "c" against
                    // "/a/b" gives "/a/c".
                    url.query.reset();
                    if (!url.path.empty())
                        url.path.pop_back();
                    state = State::path;
                    --p;
                }
            }
            break;
        case State::relative_slash:
            if (c == '/' || c == '\\') {
                state = State::special_authority_ignore_slashes;
            } else {
                // A single leading slash keeps the base's host but not its path or query, so
                // url.path starts empty. Two slashes start a new authority instead.
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                state = State::path;
                --p;
            }
            break;
        case State::special_authority_slashes:
            state = State::special_authority_ignore_slashes;
            // Steps over "//" when it is there and otherwise lets the next state read this byte
            // again. That state skips any further slashes, so a missing or extra slash still leads
            // to the authority.
            if (c == '/' && remaining_starts_with('/'))
                ++p;
            else
                --p;
            break;
        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --p;
            }
            break;
        case State::authority:
            if (c == '@') {
                // An earlier '@' turned out to be part of the credentials, so it is put back in
                // escaped form. For "a@b@host" the username is "a" first and then becomes "a%40b".
                if (at_sign_seen)
                    buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char ch : buffer) {
                    // Only the first ':' separates name from password, and the flag lasts across
                    // several '@' signs. For "u:p:q@h" the password becomes "p%3Aq".
                    if (ch == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username,
                                   static_cast<unsigned char>(ch), EncodeSet::userinfo);
                }
                buffer.clear();
            } else if (is_eof || c == '/' || c == '?' || c == '#' || c == '\\') {
                if (at_sign_seen && buffer.empty())
                    return std::nullopt;
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::host:
            if ((c == ':' && !inside_brackets) || is_eof || c == '/' || c == '?' || c == '#' ||
                c == '\\') {
                // A colon ends the host only outside brackets, so the colons of "[::1]:8448" stay
                // in the address until the ']'. That colon is consumed, while any other terminator
                // is left for path_start.
                const bool port_follows = c == ':' && !inside_brackets;
                if (!port_follows)
                    --p;
                if (buffer.empty())
                    return std::nullopt;
                auto host = parse_host(buffer);
                if (!host)
                    return std::nullopt;
                url.host = std::move(*host);
                buffer.clear();
                state = port_follows ? State::port : State::path_start;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::port:
            if (!is_eof && is_digit(static_cast<unsigned char>(c))) {
                buffer.push_back(static_cast<char>(c));
            } else if (is_eof || c == '/' || c == '?' || c == '#' || c == '\\') {
                // An empty port, as in "host:/", leaves the port unset.
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        // Checked after each digit, so a long run of digits is refused before the
                        // 32-bit value can overflow.
                        if (port > 65535)
                            return std::nullopt;
                    }
                    if (default_port(url.scheme) == port)
                        url.port.reset();
                    else
                        url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::path_start;
                --p;
            } else {
                return std::nullopt;
            }
            break;
        case State::path_start:
            state = State::path;
            if (c != '/' && c != '\\')
                --p;
            break;
        case State::path:
            if (is_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                const bool slash = (c == '/' || c == '\\');
                // A double dot removes the last segment and has no effect at the root. When no
                // slash follows, an empty segment keeps the trailing slash: "/a/b/.." becomes
                // "/a/" and not "/a".
                if (is_double_dot(buffer)) {
                    if (!url.path.empty())
                        url.path.pop_back();
                    if (!slash)
                        url.path.emplace_back();
                } else if (is_single_dot(buffer)) {
                    if (!slash)
                        url.path.emplace_back();
                } else {
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                }
            } else {
                append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
            }
            break;
        case State::query:
            if (is_eof || c == '#') {
                // The query is collected raw and encoded in one go at its end. The dereference is
                // valid because each transition into this state sets url.query first, and the same
                // holds for the fragment.
                for (char ch : buffer)
                    append_encoded(*url.query, static_cast<unsigned char>(ch),
                                   EncodeSet::special_query);
                buffer.clear();
                if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::fragment:
            if (!is_eof)
                append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
            break;
        }
        // Tested after the switch, so a state that stepped back at the end of input has made p
        // smaller than end and the loop goes on.
        if (p >= end)
            break;
    }
    return url;
}

// Encodes one path segment or query value so that it cannot introduce a delimiter: only letters,
// digits and "-._~" stay. "!a:b" becomes "%21a%3Ab". Since '%' is encoded too, pass the raw text,
// because "%20" would turn into "%2520".
std::string percent_encode_component(std::string_view text) {
    // A segment of dots alone would be read as "this" or "parent" directory and could move
    // the request to another endpoint.
    if (text == ".")
        return "%2E";
    if (text == "..")
        return "%2E%2E";
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

} // namespace pomeli::mx
