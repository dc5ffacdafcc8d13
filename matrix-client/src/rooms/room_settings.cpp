// Room tags and the push rules that set a room's notification mode.
#include "matrix-client/src/rooms/room_settings.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/rooms/room_store.hpp"

#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Builds and sends the account requests behind a room's tags and its mute. Tag requests carry the
// user ID in their path, so they are refused before sending when there is no session or the tag is
// empty; push rule requests are named after the room alone. Muting sends its rule without looking
// at the current ones, whereas unmuting first consults the rules held in the room store and may
// send nothing. None of these calls writes to that store: it changes when a sync brings the new
// account data.
std::expected<MatrixRequest, Error> tag_request(const Client& client, const RoomId& room,
                                                const std::string& tag) {
    const auto* session = client.session();
    if (!session)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "no session"));
    if (tag.empty())
        return std::unexpected(Error::make(ErrorKind::invalid_input, "no tag"));
    MatrixRequest request;
    request.path = {"_matrix", "client",         "v3",
                    "user",    session->user_id, "rooms",
                    room,      "tags",           PathSegment::text(tag)};
    return request;
}

// Muting and unmuting both take their path from here, so the override rule one creates is the rule
// the other deletes.
MatrixRequest rule_request(const std::string& method, const std::string& kind, const RoomId& room) {
    MatrixRequest request;
    request.method = method;
    request.path = {"_matrix", "client", "v3", "pushrules", "global", PathSegment::text(kind),
                    room};
    return request;
}

} // namespace

asio::awaitable<std::expected<void, Error>>
set_room_tag(Client& client, RoomId room, std::string tag, std::optional<double> order) {
    auto request = tag_request(client, room, tag);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    request->method = "PUT";
    // The body is an object even without an order: `{}` then, and `{"order":0.25}` for an order of
    // 0.25.
    json body = json::object();
    if (order)
        body["order"] = *order;
    request->body = std::move(body);
    auto sending = client.call_done(std::move(*request));
    co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, Error>> remove_room_tag(Client& client, RoomId room,
                                                            std::string tag) {
    auto request = tag_request(client, room, tag);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    request->method = "DELETE";
    auto sending = client.call_done(std::move(*request));
    co_return co_await std::move(sending);
}

PushRuleSet account_push_rules(const Client& client) {
    // Falls through to the empty set when there is no room store, no `m.push_rules` in it, or
    // content that does not parse; the caller cannot tell these from an account without rules.
    if (const auto rooms = client.rooms())
        if (const auto content = rooms->account_data("m.push_rules"))
            if (auto rules = read_push_rules(*content))
                return std::move(*rules);
    return {};
}

asio::awaitable<std::expected<void, Error>> mute_room(Client& client, RoomId room) {
    auto request = rule_request("PUT", "override", room);
    // The empty action list is what silences the room. Override rules are evaluated before the
    // other kinds, so this one wins over a room rule. The room ID serves twice, as the rule's name
    // in the path and as the pattern to match.
    request.body = json{
        {"actions", json::array()},
        {"conditions",
         json::array({{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room.str()}}})}};
    auto sending = client.call_done(std::move(request));
    co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, Error>> unmute_room(Client& client, RoomId room) {
    // A copy of its own, because the loop below still reads it after a suspension, during which a
    // sync may replace the stored rules.
    const PushRuleSet rules = account_push_rules(client);
    if (user_defined_notification_mode(rules, room.str()) != RoomNotificationMode::mute)
        co_return std::expected<void, Error>{};
    // The mute itself, and a room rule left beside it, which would otherwise set a mode of its
    // own once the mute is gone.
    auto dropping = client.call_done(rule_request("DELETE", "override", room));
    // A failure ends the call here, with the room rule still in place.
    if (auto dropped = co_await std::move(dropping); !dropped)
        co_return dropped;
    // Returns at the first match, so at most two requests are sent, and the answer to the second
    // becomes the answer of the call.
    for (const auto& rule : rules.room) {
        if (rule.rule_id != room.str())
            continue;
        auto removing = client.call_done(rule_request("DELETE", "room", room));
        co_return co_await std::move(removing);
    }
    co_return std::expected<void, Error>{};
}

} // namespace pomeli::mx
