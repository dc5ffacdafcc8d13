// Parsing request heads and writing response heads for the fixture homeserver.
#include "testing/homeserver/http_message.hpp"

#include "matrix-client/src/core/characters.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace pomeli::testing {
namespace {

// Turns the text of a request head into a RequestHead and a response's status and headers back
// into text. Parsing goes from lines to the request line, then the query, then the headers one by
// one, and stops at the first problem with a HeadError holding the status to answer. The small
// helpers above the parser decide which characters may appear where. Bodies are not handled here:
// the parser only reports the length to read, and the serializer stops after the blank line.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Strips only spaces and tabs. A stray CR or LF at either end survives, so that has_control_chars
// can still refuse it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool is_token_char(char c) {
    if (std::isalnum(static_cast<unsigned char>(c)))
        return true;
    // The punctuation HTTP allows in a token besides letters and digits. Space and colon are not
    // among it, so "Host : x" is refused as a header line.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool has_control_chars(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, count as
        // below 0x20 and make UTF-8 text fail.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// Splits on CRLF pairs only, so a lone CR or LF stays inside its line for the later checks to
// find. A trailing CRLF adds no empty last line, and the views returned point into `head`.
std::vector<std::string_view> split_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        if (end == std::string_view::npos) {
            lines.push_back(head);
            break;
        }
        lines.push_back(head.substr(0, end));
        head.remove_prefix(end + 2);
    }
    return lines;
}

bool parse_query(std::string_view query, std::map<std::string, std::string>& out) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // When there is no further '&', the rest becomes empty and the loop ends after this pair.
        // For "a=1&&b" the pairs are "a=1", an empty one that is skipped, and "b", which is stored
        // with an empty value.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        // Splitting happens at the first '=' and before decoding, so "a=b=c" gives "b=c" as the
        // value and an escaped "%3D" never separates a name from its value.
        const auto eq = pair.find('=');
        auto name = percent_decode(pair.substr(0, eq), true);
        auto value = percent_decode(
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!name || !value)
            return false;
        out[std::move(*name)] = std::move(*value);
    }
    return true;
}

} // namespace

// The view returned points into this request's headers and is valid only as long as they are
// unchanged.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (mx::equals_ascii_ignoring_case(h.name, name))
            return std::string_view(h.value);
    return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "%41" the last index is 2 and passes, while
            // in "%4" index 2 equals the size and is refused.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, the character '/'. The loop's own ++i steps over the
            // '%', so only the two digits are skipped below.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<RequestHead> parse_request_head(std::string_view head, HeadError& error) {
    // Returning std::nullopt lets every `return bad(...)` fill in the error and yield the empty
    // result in one statement. `error` is written only on failure.
    auto bad = [&](std::string message) {
        error = HeadError{400, std::move(message)};
        return std::nullopt;
    };
    const auto lines = split_lines(head);
    if (lines.empty())
        return bad("empty request");

    // Request line: METHOD SP target SP HTTP/1.x
    const std::string_view line = lines.front();
    // The first and last space delimit the target, so they must be two different ones. With "GET
    // /a b HTTP/1.1" the target becomes "/a b", which the search for an inner space then refuses.
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space)
        return bad("malformed request line");
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = line.substr(last_space + 1);
    if (!is_token(method) || target.empty() || target.front() != '/' ||
        target.find(' ') != std::string_view::npos || has_control_chars(target))
        return bad("malformed request line");
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        error = HeadError{505, "only HTTP/1.1 is spoken here"};
        return std::nullopt;
    }

    RequestHead parsed;
    parsed.request.method = std::string(method);
    parsed.request.target = std::string(target);
    // Without a '?', `question` is npos and substr takes the whole target as the path.
    const auto question = target.find('?');
    parsed.request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos &&
        !parse_query(target.substr(question + 1), parsed.request.query))
        return bad("malformed query string");
    // The version sets the default: HTTP/1.1 keeps the connection open and HTTP/1.0 closes it. A
    // Connection header further down can override it either way.
    parsed.keep_alive = version == "HTTP/1.1";

    std::optional<std::size_t> content_length;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view header_line = lines[i];
        const auto colon = header_line.find(':');
        // The name must be a token right up to the colon. This also refuses a continuation line,
        // since it starts with a space or tab.
        if (colon == std::string_view::npos || !is_token(header_line.substr(0, colon)))
            return bad("malformed header line");
        const std::string_view name = header_line.substr(0, colon);
        const std::string_view value = trim(header_line.substr(colon + 1));
        if (has_control_chars(value))
            return bad("control character in a header");
        parsed.request.headers.push_back({std::string(name), std::string(value)});

        if (mx::equals_ascii_ignoring_case(name, "Content-Length")) {
            std::size_t length = 0;
            // from_chars skips no whitespace and accepts no sign for an unsigned type, so "-1" and
            // "+5" fail. "5x" stops before the end, and a number too large for size_t sets `ec`.
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), length);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size())
                return bad("malformed Content-Length");
            // Repeated headers are accepted when they agree, as with 5 and 5, because the body's
            // end is then still unambiguous.
            if (content_length && *content_length != length)
                return bad("conflicting Content-Length headers");
            content_length = length;
        } else if (mx::equals_ascii_ignoring_case(name, "Transfer-Encoding")) {
            error = HeadError{411, "send the body with a Content-Length"};
            return std::nullopt;
        } else if (mx::equals_ascii_ignoring_case(name, "Connection")) {
            // The whole value is compared, so a list such as "close, x" matches neither word and
            // leaves the default in place.
            if (mx::equals_ascii_ignoring_case(value, "close"))
                parsed.keep_alive = false;
            else if (mx::equals_ascii_ignoring_case(value, "keep-alive"))
                parsed.keep_alive = true;
        } else if (mx::equals_ascii_ignoring_case(name, "Expect")) {
            if (!mx::equals_ascii_ignoring_case(value, "100-continue")) {
                error = HeadError{417, "only 100-continue is understood"};
                return std::nullopt;
            }
            parsed.expects_continue = true;
        }
    }
    // No Content-Length means no body, because a Transfer-Encoding has already been refused above.
    parsed.content_length = content_length.value_or(0);
    return parsed;
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 417:
        return "Expectation Failed";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        // A status without an entry still gets a phrase, so the status line keeps its three parts.
        return "Status";
    }
}

std::string serialize_head(const HttpResponse& response, std::optional<std::size_t> content_length,
                           bool keep_alive) {
    // The head is always labelled HTTP/1.1, also when the request came in as HTTP/1.0.
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
    out += reason_phrase(response.status);
    out += "\r\n";
    // Names and values are written exactly as given. A Content-Length or Connection among them
    // would appear twice, as both are added below.
    for (const auto& h : response.headers)
        out += h.name + ": " + h.value + "\r\n";
    if (content_length)
        out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    return out;
}

} // namespace pomeli::testing
