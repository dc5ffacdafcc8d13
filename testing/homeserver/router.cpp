// Matching requests to the fixture homeserver's routes.
#include "testing/homeserver/router.hpp"

#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/responder_slot.hpp"

#include <optional>
#include <stdexcept>

namespace pomeli::testing {
namespace {

// Splits "/a/b%2Fc" into decoded segments {"a", "b/c"}; nothing when an escape is broken.
// Decoding per segment keeps an encoded "/" inside its segment, as identifiers need.
std::optional<std::vector<std::string>> decoded_segments(std::string_view path) {
    std::vector<std::string> segments;
    // A path without a leading slash has no segments to offer, and find then treats it as unknown.
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    path.remove_prefix(1);
    // Runs once more after the last slash, so "/a/" gives {"a", ""} and "/" gives {""}. add_route
    // splits patterns the same way; both must agree for trailing slashes to match.
    for (;;) {
        const auto slash = path.find('/');
        auto segment = percent_decode(path.substr(0, slash));
        if (!segment)
            return std::nullopt;
        segments.push_back(std::move(*segment));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

} // namespace

const std::string& PathParams::operator[](std::string_view name) const {
    // Static because a reference is returned: it must outlive the call when the name is absent.
    static const std::string none;
    const auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

void Responder::operator()(HttpResponse response) const {
    if (slot_)
        slot_->answer(std::move(response));
}

void Router::add(std::string method, std::string_view pattern, Handler handler) {
    // The variant's alternative records which kind of handler this is, so whoever gets the match
    // from find can tell an immediate answer from a deferred one.
    add_route(std::move(method), pattern, AnyHandler(std::move(handler)));
}

void Router::add_deferred(std::string method, std::string_view pattern, DeferredHandler handler) {
    add_route(std::move(method), pattern, AnyHandler(std::move(handler)));
}

void Router::add_route(std::string method, std::string_view pattern, AnyHandler handler) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("route patterns are absolute paths");
    Route route{std::move(method), {}, std::move(handler)};
    pattern.remove_prefix(1);
    for (;;) {
        const auto slash = pattern.find('/');
        const std::string_view text = pattern.substr(0, slash);
        // "{roomId}" becomes a parameter named "roomId", while "{}" is too short and stays literal
        // text. Literal segments are not percent-decoded here, yet are compared with decoded
        // request segments, so patterns must spell them decoded.
        const bool is_param = text.size() > 2 && text.front() == '{' && text.back() == '}';
        route.segments.push_back(
            {std::string(is_param ? text.substr(1, text.size() - 2) : text), is_param});
        if (slash == std::string_view::npos)
            break;
        pattern.remove_prefix(slash + 1);
    }
    // Adding a route may move the stored ones, which leaves handler pointers from earlier find
    // calls dangling.
    routes_.push_back(std::move(route));
}

std::variant<Router::Match, HttpResponse> Router::find(const HttpRequest& request) const {
    const auto segments = decoded_segments(request.path);
    bool path_known = false;
    std::string allowed;
    std::optional<Match> found;
    // A broken escape skips the search altogether and ends in the 404 below.
    if (segments) {
        for (const auto& route : routes_) {
            if (route.segments.size() != segments->size())
                continue;
            PathParams params;
            bool matches = true;
            for (std::size_t i = 0; i < segments->size() && matches; ++i) {
                const auto& want = route.segments[i];
                const auto& got = (*segments)[i];
                if (want.is_param) {
                    // An empty segment never fills a parameter. The value is stored even so, but
                    // `params` is dropped with the failed route.
                    matches = !got.empty();
                    params.set(want.text, got);
                } else {
                    matches = want.text == got;
                }
            }
            if (!matches)
                continue;
            // The newest route wins: a test's own route replaces a built-in endpoint.
            if (route.method == request.method) {
                // Keeps searching instead of returning, so a later match overwrites this one. The
                // handler is pointed to, not copied.
                found = Match{&route.handler, std::move(params)};
                continue;
            }
            path_known = true;
            // Lists the methods in the order their routes were added: a PUT to a path with GET and
            // POST routes gets "GET, POST".
            allowed += allowed.empty() ? route.method : ", " + route.method;
        }
    }
    // Must come before the 405 test, since a path can match both a route with the right method and
    // others with different ones.
    if (found)
        return std::move(*found);
    if (path_known)
        return matrix_error(405, "M_UNRECOGNIZED", "Unrecognized request")
            .with_header("Allow", allowed);
    return matrix_error(404, "M_UNRECOGNIZED", "Unrecognized request");
}

} // namespace pomeli::testing
