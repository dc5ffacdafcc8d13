// History tokens, history visibility and served events of the fixture homeserver.
#include "testing/homeserver/room_history.hpp"

#include "testing/homeserver/event_relations.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/sliding_sync_request.hpp"

#include <algorithm>

namespace pomeli::testing {
namespace {

using nlohmann::json;

enum class Visibility : std::uint8_t { world_readable, shared, invited, joined };
// The value none covers both a user without a member event so far and a membership string that is
// not recognised.
enum class Membership : std::uint8_t { none, join, invite, leave, ban, knock };

Visibility visibility_from(const json& content) {
    const auto value = string_in(content, "history_visibility");
    if (value == "world_readable")
        return Visibility::world_readable;
    if (value == "invited")
        return Visibility::invited;
    if (value == "joined")
        return Visibility::joined;
    // Anything not understood reads as the default.
    return Visibility::shared;
}

// Unlike an unknown visibility, which falls back to shared, an unknown membership becomes none and
// gives no access by itself.
Membership membership_from(const json& content) {
    const auto value = string_in(content, "membership");
    if (value == "join")
        return Membership::join;
    if (value == "invite")
        return Membership::invite;
    if (value == "leave")
        return Membership::leave;
    if (value == "ban")
        return Membership::ban;
    if (value == "knock")
        return Membership::knock;
    return Membership::none;
}

// The rule for one event, given the state around it. A joined user sees it under any visibility.
// Otherwise shared needs a join at or after the event, and invited needs an invitation in force at
// that moment. A user who has left, was banned or has knocked gets no access from that membership.
bool allowed(Visibility visibility, Membership membership, bool joins_later) {
    return visibility == Visibility::world_readable || membership == Membership::join ||
           (visibility == Visibility::shared && joins_later) ||
           (visibility == Visibility::invited && membership == Membership::invite);
}

} // namespace

std::string history_token(std::uint64_t position) {
    return "t" + std::to_string(position);
}

std::optional<std::uint64_t> parse_history_token(const HomeserverState& state,
                                                 std::string_view token) {
    // The prefix is required, so a bare number is not a token.
    if (!token.starts_with('t'))
        return std::nullopt;
    const auto position = parse_unsigned(token.substr(1));
    // One past the current stream must be accepted, because a forwards page hands out its last
    // event's place plus one. With the stream at 41, t42 parses and t43 does not.
    if (!position || *position > state.data.stream + 1)
        return std::nullopt;
    return position;
}

// The view points into the request's own query string, so it must not outlive the request. A
// parameter present but empty gives an empty view, not nullopt.
std::optional<std::string_view> query_value(const HttpRequest& request, std::string_view name) {
    const auto it = request.query.find(std::string(name));
    if (it == request.query.end())
        return std::nullopt;
    return it->second;
}

std::expected<std::uint64_t, HttpResponse> page_limit(const HttpRequest& request,
                                                      std::uint64_t fallback) {
    // A thousand is far more than any client asks for at once.
    constexpr std::uint64_t max_page = 1000;
    const auto text = query_value(request, "limit");
    if (!text)
        return fallback;
    const auto limit = parse_unsigned(*text);
    if (!limit)
        return std::unexpected(
            matrix_error(400, "M_INVALID_PARAM", "'limit' must be a non-negative integer"));
    // A larger limit is lowered, not refused: 5000 becomes 1000. Zero passes through, and the
    // caller decides whether it makes sense.
    return std::min(*limit, max_page);
}

std::expected<std::optional<std::uint64_t>, HttpResponse>
token_param(const HomeserverState& state, const HttpRequest& request, std::string_view name) {
    const auto text = query_value(request, name);
    // A missing token is a success holding an empty optional, while a malformed one is an error.
    // Callers therefore test twice: first for the error, then whether a position was given.
    if (!text)
        return std::optional<std::uint64_t>();
    const auto position = parse_history_token(state, *text);
    if (!position)
        return std::unexpected(
            matrix_error(400, "M_INVALID_PARAM", "Invalid '" + std::string(name) + "' token"));
    return position;
}

// The fallback decides whether "dir" is required: with nullopt a missing parameter is a 400,
// otherwise the fallback is returned.
std::expected<bool, HttpResponse> backwards_param(const HttpRequest& request,
                                                  std::optional<bool> fallback) {
    const auto dir = query_value(request, "dir");
    if (!dir) {
        if (fallback)
            return *fallback;
        return std::unexpected(matrix_error(400, "M_MISSING_PARAM", "Missing 'dir'"));
    }
    if (*dir != "b" && *dir != "f")
        return std::unexpected(matrix_error(400, "M_INVALID_PARAM", "'dir' must be 'b' or 'f'"));
    return *dir == "b";
}

// Answers for each place in room.events whether the user may see that event. A forward pass
// records the state around each event; a backward pass then decides, because shared history
// depends on a join that may come later.
std::vector<bool> visible_events(const Room& room, std::string_view user_id) {
    const auto count = room.events.size();
    // The state each event was sent in, and what the event itself changed it to.
    struct Point {
        Visibility visibility_before, visibility_after;
        Membership membership_before, membership_after;
        bool own_member_event;
        bool visibility_event;
    };
    std::vector<Point> points(count);
    // These hold until the room's first visibility event and the user's first member event.
    auto visibility = Visibility::shared;
    auto membership = Membership::none;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& event = room.events[i].event;
        auto& point = points[i];
        point.visibility_before = visibility;
        point.membership_before = membership;
        const auto state_key = event.find("state_key");
        const bool is_state = state_key != event.end() && state_key->is_string();
        const auto type = string_in(event, "type");
        // Only a state event with an empty state key sets the room's visibility. The is_state test
        // comes first because get_ref throws if the key is not a string.
        point.visibility_event = is_state && type == "m.room.history_visibility" &&
                                 state_key->get_ref<const std::string&>().empty();
        point.own_member_event = is_state && type == "m.room.member" &&
                                 state_key->get_ref<const std::string&>() == user_id;
        if (point.visibility_event)
            visibility = visibility_from(event["content"]);
        if (point.own_member_event)
            membership = membership_from(event["content"]);
        point.visibility_after = visibility;
        point.membership_after = membership;
    }

    std::vector<bool> out(count);
    bool joins_later = false;
    // Counts down from the last place to 0 without the unsigned index wrapping in the test; an
    // empty room skips the loop.
    for (std::size_t i = count; i-- > 0;) {
        const auto& point = points[i];
        // Once a join is met, the flag stays set for all earlier events. If the user joins at 1
        // and leaves at 3 under shared visibility, event 0 is visible through the later join, 3
        // through the membership before it, and 4 is hidden.
        joins_later = joins_later || point.membership_after == Membership::join;
        bool can_see = allowed(point.visibility_before, point.membership_before, joins_later);
        // A change of visibility, or of the user's own membership, is seen when either side of
        // it would let the user see it: a member sees the change that shut them out.
        if (point.visibility_event)
            can_see =
                can_see || allowed(point.visibility_after, point.membership_before, joins_later);
        if (point.own_member_event)
            can_see =
                can_see || allowed(point.visibility_before, point.membership_after, joins_later);
        out[i] = can_see;
    }
    return out;
}

// Decides only whether the user may open the room's history at all; single events still have to be
// filtered with visible_events. The pointer refers to the room inside the state, not to a copy.
std::expected<const Room*, HttpResponse>
readable_history(HomeserverState& state, std::string_view room_id, std::string_view user_id) {
    const auto it = state.data.rooms.find(room_id);
    const auto refused = [&] {
        return std::unexpected(
            matrix_error(403, "M_FORBIDDEN", "User " + std::string(user_id) + " not in room"));
    };
    // An unknown room gets the same refusal as a room the user is not in, so the answer does not
    // tell the two apart.
    if (it == state.data.rooms.end())
        return refused();
    const auto& room = it->second;
    const auto membership = room.membership_of(user_id);
    // Users who left or were banned keep access to the room, since visible_events may still show
    // them older events. An invitation or a knock is not enough here unless the room is world
    // readable.
    if (membership == "join" || membership == "leave" || membership == "ban")
        return &room;
    const auto* visibility = room.state_event("m.room.history_visibility", "");
    if (visibility && string_in((*visibility)["content"], "history_visibility") == "world_readable")
        return &room;
    return refused();
}

json served_event(const HomeserverState& state, const Room& room, const StoredEvent& stored,
                  const Session& session, int depth) {
    // Works on a copy, so the additions to "unsigned" are for this reader only and do not reach
    // the stored event.
    json event = stored.event;
    // The transaction ID goes only to the device and user that sent the event; other readers get
    // the event without it.
    if (!stored.txn_id.empty() && stored.txn_device == session.device_id &&
        event.value("sender", "") == session.user_id)
        event["unsigned"]["transaction_id"] = stored.txn_id;
    // A null result means there is nothing to bundle, and the key is then left out.
    if (auto relations = bundled_aggregations(state, room, stored, session, depth);
        !relations.is_null())
        event["unsigned"]["m.relations"] = std::move(relations);
    return event;
}

} // namespace pomeli::testing
