// Account data endpoints of the fixture homeserver: global and per-room account data, room
// tags (kept as the `m.tag` room account data, as servers do), read receipts and the read
// marker.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/event_relations.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"

#include <array>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Each handler passes its gates before it writes: the token, then the shape of the path's IDs and
// of the body, and a failed gate returns its own error answer at once. The account data and tag
// handlers go through own_account, while the receipt handlers take the user from the session and
// ask for a joined room instead. Tags have no store of their own: room_tags reads them out of the
// room's account data and put_account_data writes the whole set back. Receipts and the read marker
// both end in mark_read, which sends the marker to account data and the rest to put_receipt.
const std::string v3 = "/_matrix/client/v3";

// The session, when the path's user is the token's own: nobody touches another's account data.
std::expected<Session, HttpResponse> own_account(RequestContext& context) {
    // A failed login returns here with authenticate's own answer, so the 403 below is for a valid
    // token used on another user's path.
    auto session = context.state.authenticate(context.request);
    if (!session)
        return session;
    if (context.params["userId"] != session->user_id)
        return std::unexpected(
            matrix_error(403, "M_FORBIDDEN", "Cannot access another user's account data"));
    return session;
}

// Checks the shape only: "!a:b" passes, "#a:b" and "!ab" get the 400. Whether the server has such
// a room is not asked here, so account data can be put on a room ID it does not know.
std::expected<void, HttpResponse> valid_room_id(std::string_view room_id) {
    if (!room_id.starts_with('!') || room_id.find(':') == std::string_view::npos)
        return std::unexpected(matrix_error(400, "M_INVALID_PARAM", "Invalid room ID"));
    return {};
}

// Serves the global and the room path alike. The global path has no {roomId}, so the parameter
// reads as empty, which skips the room check and goes on to put_account_data as an empty room ID.
HttpResponse put_account_data_route(RequestContext& context) {
    const auto session = own_account(context);
    if (!session)
        return session.error();
    const auto& room_id = context.params["roomId"];
    if (!room_id.empty())
        if (auto valid = valid_room_id(room_id); !valid)
            return valid.error();
    // "m.tag" is not among the refused types, so a client can also write it whole through this
    // route. That is why room_tags checks the shape of what it finds.
    const auto& type = context.params["type"];
    // Kept by the server through endpoints of their own.
    if (type == "m.fully_read" || type == "m.push_rules")
        return matrix_error(405, "M_BAD_JSON", "Cannot set " + type + " through this API");
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    put_account_data(context.state, session->user_id, room_id, type, std::move(*body));
    return json_response(200, json::object());
}

HttpResponse get_account_data_route(RequestContext& context) {
    const auto session = own_account(context);
    if (!session)
        return session.error();
    const auto& room_id = context.params["roomId"];
    if (!room_id.empty())
        if (auto valid = valid_room_id(room_id); !valid)
            return valid.error();
    const auto& user = user_data(context.state, session->user_id);
    const auto& type = context.params["type"];
    // A pointer, because the map to search is picked at run time: the global one unless a room ID
    // is given. Both maps go from type to content, so one lookup below serves both.
    const std::map<std::string, StampedContent>* data = &user.account_data;
    if (!room_id.empty()) {
        // Looked up with find, so that reading a room without account data adds no entry for it. A
        // room without any data and a room that lacks just this type give the same 404.
        const auto room = user.room_account_data.find(room_id);
        if (room == user.room_account_data.end())
            return matrix_error(404, "M_NOT_FOUND", "Account data not found");
        data = &room->second;
    }
    const auto it = data->find(type);
    if (it == data->end())
        return matrix_error(404, "M_NOT_FOUND", "Account data not found");
    return json_response(200, it->second.content);
}

// Returns a copy of the object under "tags": from {"tags": {"m.favourite": {"order": 0.5}}} it
// takes {"m.favourite": {"order": 0.5}}. A room without account data, without "m.tag" or with a
// "tags" that is no object gives an empty object, so callers can add or erase without checks. As
// it is a copy, an edit counts only once it is written back.
json room_tags(HomeserverState& state, const std::string& user_id, const std::string& room_id) {
    const auto& user = user_data(state, user_id);
    const auto room = user.room_account_data.find(room_id);
    if (room != user.room_account_data.end())
        if (const auto tag = room->second.find("m.tag"); tag != room->second.end())
            if (tag->second.content.contains("tags") && tag->second.content["tags"].is_object())
                return tag->second.content["tags"];
    return json::object();
}

HttpResponse get_tags_route(RequestContext& context) {
    const auto session = own_account(context);
    if (!session)
        return session.error();
    if (auto valid = valid_room_id(context.params["roomId"]); !valid)
        return valid.error();
    // A room without tags answers 200 with an empty "tags" object, unlike the account data route,
    // which answers 404 when nothing is stored.
    return json_response(
        200, {{"tags", room_tags(context.state, session->user_id, context.params["roomId"])}});
}

HttpResponse put_tag_route(RequestContext& context) {
    const auto session = own_account(context);
    if (!session)
        return session.error();
    const auto& room_id = context.params["roomId"];
    if (auto valid = valid_room_id(room_id); !valid)
        return valid.error();
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    // "order" may be left out, but when present it must be a number: null or "0.5" as a string is
    // refused. No range is enforced.
    if (body->contains("order") && !(*body)["order"].is_number())
        return matrix_error(400, "M_BAD_JSON", "'order' must be a number");
    auto tags = room_tags(context.state, session->user_id, room_id);
    // The body replaces the tag's earlier content instead of merging with it: putting {} on a tag
    // that had {"order": 0.5} drops the order. The room's other tags stay, since they came along
    // in the copy.
    tags[context.params["tag"]] = std::move(*body);
    put_account_data(context.state, session->user_id, room_id, "m.tag", {{"tags", tags}});
    return json_response(200, json::object());
}

HttpResponse delete_tag_route(RequestContext& context) {
    const auto session = own_account(context);
    if (!session)
        return session.error();
    const auto& room_id = context.params["roomId"];
    if (auto valid = valid_room_id(room_id); !valid)
        return valid.error();
    auto tags = room_tags(context.state, session->user_id, room_id);
    // Erasing a tag that is not there does nothing, so the request still succeeds. "m.tag" is
    // written back in either case, and removing the last tag leaves {"tags": {}} rather than no
    // entry.
    tags.erase(context.params["tag"]);
    put_account_data(context.state, session->user_id, room_id, "m.tag", {{"tags", tags}});
    return json_response(200, json::object());
}

// Where the user's joined room is, or the answer for a room they are not in.
std::expected<Room*, HttpResponse>
joined_room_of(HomeserverState& state, const std::string& room_id, const std::string& user_id) {
    // An unknown room gives 404; any membership other than "join", an invite included, gives 403.
    // The pointer leads into state.data.rooms and is good only as long as that entry exists.
    const auto room = state.data.rooms.find(room_id);
    if (room == state.data.rooms.end())
        return std::unexpected(matrix_error(404, "M_NOT_FOUND", "Unknown room"));
    if (room->second.membership_of(user_id) != "join")
        return std::unexpected(matrix_error(403, "M_FORBIDDEN", "User not in room"));
    return &room->second;
}

// Moves one receipt or the read marker; the error answer when the event does not fit.
std::optional<HttpResponse> mark_read(HomeserverState& state, Room& room,
                                      const std::string& user_id, const std::string& type,
                                      const std::string& event_id,
                                      std::optional<std::string> thread_id) {
    // Looked up for every type, so neither a receipt nor the marker can name an event this room
    // does not hold. The index gives the event's position in room.events, which the thread check
    // below needs.
    const auto place = room.event_index.find(event_id);
    if (place == room.event_index.end())
        return matrix_error(404, "M_NOT_FOUND", "Unknown event");
    if (type == "m.fully_read") {
        // The marker is kept as the room's account data, so clients read it back through the
        // account data route. Calling put_account_data directly passes by the refusal of this type
        // in put_account_data_route.
        put_account_data(state, user_id, room.room_id, "m.fully_read", {{"event_id", event_id}});
        return std::nullopt;
    }
    // A threaded receipt must name the thread the event is in; a thread's root may carry
    // either the main timeline, where it stands, or its own thread, which it starts.
    if (thread_id && *thread_id != event_id &&
        *thread_id != thread_of(room, room.events[place->second].event))
        return matrix_error(400, "M_INVALID_PARAM", "event_id is not related to thread_id");
    // Without a thread ID the check above is skipped and the receipt is stored as unthreaded. With
    // one, take a reply $a in the thread of $r: a receipt on $a must name $r, while a receipt on
    // $r itself may name $r because the two IDs are equal.
    put_receipt(state, room, user_id, type, event_id, std::move(thread_id));
    return std::nullopt;
}

HttpResponse receipt_route(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto& type = context.params["receiptType"];
    if (type != "m.read" && type != "m.read.private" && type != "m.fully_read")
        return matrix_error(400, "M_INVALID_PARAM", "Unknown receipt type");
    // The body is optional here: an empty one counts as {}, and only a body with content goes
    // through the parser, which could refuse it.
    json body = json::object();
    if (!context.request.body.empty()) {
        auto parsed = json_object_body(context.request);
        if (!parsed)
            return parsed.error();
        body = std::move(*parsed);
    }
    std::optional<std::string> thread_id;
    if (const auto it = body.find("thread_id"); it != body.end()) {
        if (!it->is_string() || it->get_ref<const std::string&>().empty())
            return matrix_error(400, "M_INVALID_PARAM",
                                "thread_id field must be a non-empty string");
        if (type == "m.fully_read")
            return matrix_error(400, "M_INVALID_PARAM", "A read marker has no thread");
        thread_id = it->get<std::string>();
    }
    // Comes after the checks on type and thread, so a malformed request gets its 400 even when the
    // room is unknown or not joined.
    const auto room = joined_room_of(state, context.params["roomId"], session->user_id);
    if (!room)
        return room.error();
    if (auto refused = mark_read(state, **room, session->user_id, type, context.params["eventId"],
                                 std::move(thread_id)))
        return std::move(*refused);
    return json_response(200, json::object());
}

HttpResponse read_markers_route(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    static constexpr std::array<const char*, 3> types = {"m.fully_read", "m.read",
                                                         "m.read.private"};
    // Holds just the marks the body names, in the order of the types above. A body that names none
    // changes nothing and still answers 200, provided the user is in the room.
    std::vector<std::pair<std::string, std::string>> marks;
    for (const auto* type : types) {
        // Two layers: the outer one fails when the member is malformed, the inner one is empty
        // when it is absent. Hence the double dereference when the ID is taken.
        auto event_id = optional_string_member(*body, type);
        if (!event_id)
            return event_id.error();
        if (*event_id)
            marks.emplace_back(type, std::move(**event_id));
    }
    const auto room = joined_room_of(state, context.params["roomId"], session->user_id);
    if (!room)
        return room.error();
    // Every event is checked before anything moves, so a refused request changes nothing.
    for (const auto& [type, event_id] : marks)
        if (!(*room)->event_index.contains(event_id))
            return matrix_error(404, "M_NOT_FOUND", "Unknown event " + event_id);
    // Without a thread ID an unknown event is mark_read's only reason to refuse, and the loop
    // above has ruled that out, so the marks are applied together.
    for (const auto& [type, event_id] : marks)
        if (auto refused = mark_read(state, **room, session->user_id, type, event_id, std::nullopt))
            return std::move(*refused);
    return json_response(200, json::object());
}

} // namespace

// The names in braces are the keys the handlers read from context.params, so the two must change
// together. The account data handlers are registered twice, with and without {roomId}, and tell
// the paths apart by whether that parameter is empty.
void add_account_data_routes(Router& router) {
    router.add("PUT", v3 + "/user/{userId}/account_data/{type}", put_account_data_route);
    router.add("GET", v3 + "/user/{userId}/account_data/{type}", get_account_data_route);
    router.add("PUT", v3 + "/user/{userId}/rooms/{roomId}/account_data/{type}",
               put_account_data_route);
    router.add("GET", v3 + "/user/{userId}/rooms/{roomId}/account_data/{type}",
               get_account_data_route);
    router.add("GET", v3 + "/user/{userId}/rooms/{roomId}/tags", get_tags_route);
    router.add("PUT", v3 + "/user/{userId}/rooms/{roomId}/tags/{tag}", put_tag_route);
    router.add("DELETE", v3 + "/user/{userId}/rooms/{roomId}/tags/{tag}", delete_tag_route);
    router.add("POST", v3 + "/rooms/{roomId}/receipt/{receiptType}/{eventId}", receipt_route);
    router.add("POST", v3 + "/rooms/{roomId}/read_markers", read_markers_route);
}

} // namespace pomeli::testing
