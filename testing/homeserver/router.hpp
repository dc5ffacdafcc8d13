// The fixture homeserver's routes: a method and a path pattern such as
// "/_matrix/client/v3/rooms/{roomId}/send/{eventType}/{txnId}" lead to a handler, which gets
// the percent-decoded segments by name. Later endpoints are added here one by one.
#pragma once

#include "testing/homeserver/http_message.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pomeli::testing {

struct HomeserverState;

class PathParams {
  public:
    // The decoded segment captured as `{name}`; empty when the pattern has no such name.
    const std::string& operator[](std::string_view name) const;
    void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

  private:
    std::map<std::string, std::string, std::less<>> values_;
};

// What a handler sees. It runs on the server's thread with the state's mutex held, so it may
// read and change `state` freely but must not block.
struct RequestContext {
    const HttpRequest& request;
    const PathParams& params;
    HomeserverState& state;
};

using Handler = std::function<HttpResponse(RequestContext&)>;

// The answer to a request that comes later (a long poll waiting for news). Call it once, from
// any thread; later calls, and calls after the client went away, do nothing.
class Responder {
  public:
    struct Slot;
    explicit Responder(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    void operator()(HttpResponse response) const;

  private:
    std::shared_ptr<Slot> slot_;
};

using DeferredHandler = std::function<void(RequestContext&, Responder)>;

class Router {
  public:
    using AnyHandler = std::variant<Handler, DeferredHandler>;

    // Patterns are absolute paths; a segment "{name}" matches any one non-empty segment. When
    // several routes match a request, the one added last answers it.
    void add(std::string method, std::string_view pattern, Handler handler);
    void add_deferred(std::string method, std::string_view pattern, DeferredHandler handler);

    struct Match {
        const AnyHandler* handler;
        PathParams params;
    };
    // The route for the request, or the Matrix answer for none: 404 M_UNRECOGNIZED for an
    // unknown path, 405 M_UNRECOGNIZED for a known path with another method.
    std::variant<Match, HttpResponse> find(const HttpRequest& request) const;

  private:
    struct Segment {
        std::string text;
        bool is_param;
    };
    struct Route {
        std::string method;
        std::vector<Segment> segments;
        AnyHandler handler;
    };
    void add_route(std::string method, std::string_view pattern, AnyHandler handler);

    std::vector<Route> routes_;
};

} // namespace pomeli::testing
