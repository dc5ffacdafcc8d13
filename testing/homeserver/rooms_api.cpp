// Room endpoints of the fixture homeserver: creating rooms, state, sending events, joining,
// leaving and inviting.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Serves the client-server API's room endpoints by turning HTTP requests into calls on the shared
// homeserver state. Each handler first authenticates the request, so an unauthenticated one gets
// no further, then checks the body where it takes one, and only then hands over to a room
// operation such as create_room or send_event. A failed operation becomes an answer through
// failure_response. The state and member reads go through readable_room instead, which admits
// joined users only. add_room_routes, the one function visible outside, binds the handlers to
// paths, and their path parameters arrive under the names written in those patterns.
const std::string v3 = "/_matrix/client/v3";

// A coarse shape check, not a full grammar: "@a:b" passes with its four characters, while "@:b"
// fails on length and "alice:b" for want of the leading "@". What stands on either side of the
// colon is not examined.
bool looks_like_user_id(std::string_view id) {
    return id.size() > 3 && id.front() == '@' && id.find(':') != std::string_view::npos;
}

// A list of strings member; absent gives an empty list.
std::expected<std::vector<std::string>, HttpResponse> string_list(const json& body,
                                                                  std::string_view name) {
    std::vector<std::string> out;
    const auto it = body.find(name);
    if (it == body.end())
        return out;
    // An explicit null is a member that is present but no list, so it gets the 400 here rather
    // than counting as absent.
    if (!it->is_array())
        return std::unexpected(
            matrix_error(400, "M_BAD_JSON", "'" + std::string(name) + "' must be a list"));
    for (const auto& item : *it) {
        // One item of another type refuses the whole list; no partial list is returned.
        if (!item.is_string())
            return std::unexpected(
                matrix_error(400, "M_BAD_JSON", "'" + std::string(name) + "' holds strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Builds a RoomSpec from the body and passes it to create_room in one go. Every check on the body
// comes before that call, so a malformed request is refused before any room exists.
HttpResponse create_room_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    // The creator is taken from the session, so a body cannot name someone else.
    RoomSpec spec{.creator = session->user_id};
    // Checks the type of all six string members up front. The lines below dereference
    // optional_string_member's result for the same names without testing it, so a member read that
    // way must also stand in this list; otherwise a value of the wrong type would reach an
    // unchecked dereference.
    for (const auto* field :
         {"name", "topic", "room_alias_name", "preset", "room_version", "visibility"}) {
        auto value = optional_string_member(*body, field);
        if (!value)
            return value.error();
    }
    spec.name = optional_string_member(*body, "name")->value_or("");
    // An absent name and an empty one both end as no name at all. The topic and alias below are
    // passed on as given, even when empty.
    if (spec.name->empty())
        spec.name.reset();
    spec.topic = *optional_string_member(*body, "topic");
    spec.alias_localpart = *optional_string_member(*body, "room_alias_name");
    const auto visibility = optional_string_member(*body, "visibility")->value_or("private");
    if (visibility != "private" && visibility != "public")
        return matrix_error(400, "M_INVALID_PARAM", "'visibility' is public or private");
    spec.published = visibility == "public";
    // Visibility only picks the default preset: "public" alone gives "public_chat", absent or
    // "private" gives "private_chat". An explicit preset stands, so "public" with preset
    // "private_chat" makes a published room that uses the private preset.
    spec.preset = optional_string_member(*body, "preset")
                      ->value_or(visibility == "public" ? "public_chat" : "private_chat");
    spec.room_version = optional_string_member(*body, "room_version")->value_or("10");
    if (const auto it = body->find("is_direct"); it != body->end()) {
        if (!it->is_boolean())
            return matrix_error(400, "M_BAD_JSON", "'is_direct' must be a boolean");
        spec.is_direct = it->get<bool>();
    }
    auto invite = string_list(*body, "invite");
    if (!invite)
        return invite.error();
    // A single bad ID refuses the request as a whole, before anyone is invited.
    for (const auto& user : *invite)
        if (!looks_like_user_id(user))
            return matrix_error(400, "M_INVALID_PARAM", "Invalid user ID " + user);
    spec.invite = std::move(*invite);
    if (const auto it = body->find("creation_content"); it != body->end()) {
        if (!it->is_object())
            return matrix_error(400, "M_BAD_JSON", "'creation_content' must be an object");
        spec.creation_content = *it;
    }
    if (const auto it = body->find("initial_state"); it != body->end()) {
        if (!it->is_array())
            return matrix_error(400, "M_BAD_JSON", "'initial_state' must be a list");
        for (const auto& event : *it) {
            // The contains() tests must come before the lookups: `event` is const, and nlohmann's
            // operator[] on a const object requires the key to exist. An absent `state_key` is
            // accepted, and the event goes into the spec as the client wrote it.
            if (!event.is_object() || !event.contains("type") || !event["type"].is_string() ||
                !event.contains("content") || !event["content"].is_object() ||
                (event.contains("state_key") && !event["state_key"].is_string()))
                return matrix_error(400, "M_BAD_JSON", "Malformed 'initial_state' event");
            spec.initial_state.push_back(event);
        }
    }
    // create_room can still refuse a well-formed spec; its error is then turned into the HTTP
    // answer.
    auto room_id = create_room(context.state, spec);
    if (!room_id)
        return failure_response(room_id.error());
    return json_response(200, {{"room_id", *room_id}});
}

HttpResponse put_state_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    // `stateKey` reads as an empty string when the matched pattern has no such parameter, which is
    // how the two shorter PUT routes set state under the empty key. Whether the room exists and
    // the user may write to it is left to send_state_event.
    auto event_id =
        send_state_event(context.state, context.params["roomId"], session->user_id,
                         context.params["eventType"], context.params["stateKey"], *body);
    if (!event_id)
        return failure_response(event_id.error());
    return json_response(200, {{"event_id", *event_id}});
}

// What a user may read of a room's state: everything while joined; nothing otherwise.
std::expected<const Room*, HttpResponse> readable_room(RequestContext& context,
                                                       std::string_view user_id) {
    // An unknown room answers 404 and a known one the user has not joined answers 403, so the two
    // cases can be told apart here, unlike in readable_history.
    const auto it = context.state.data.rooms.find(context.params["roomId"]);
    if (it == context.state.data.rooms.end())
        return std::unexpected(matrix_error(404, "M_NOT_FOUND", "Unknown room"));
    if (it->second.membership_of(user_id) != "join")
        return std::unexpected(
            matrix_error(403, "M_FORBIDDEN", "User " + std::string(user_id) + " not in room"));
    // Points into the shared room table rather than to a copy. That holds for the length of a
    // handler, which runs with the state's mutex held; the pointer must not be kept beyond it.
    return &it->second;
}

HttpResponse get_state_event_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto room = readable_room(context, session->user_id);
    if (!room)
        return room.error();
    // Looks up the current event for the pair of type and state key. A null result means that the
    // room has no such state, which gets a 404 of its own after the membership check.
    const auto* event =
        (*room)->state_event(context.params["eventType"], context.params["stateKey"]);
    if (!event)
        return matrix_error(404, "M_NOT_FOUND", "Event not found");
    // By default the client gets only the event's content; `?format=event` asks for the whole
    // event, and any other value of `format` falls back to the content.
    const auto format = context.request.query.find("format");
    if (format != context.request.query.end() && format->second == "event")
        return json_response(200, *event);
    return json_response(200, (*event)["content"]);
}

HttpResponse get_state_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto room = readable_room(context, session->user_id);
    if (!room)
        return room.error();
    json events = json::array();
    // The room's `state` maps a pair of type and state key to an index in `events`, so this serves
    // the current event for each pair and leaves out the ones it replaced.
    for (const auto& [key, index] : (*room)->state)
        events.push_back((*room)->events[index].event);
    return json_response(200, events);
}

HttpResponse send_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    // Unlike a state event, a message carries the client's transaction ID, and the device ID goes
    // with it because such an ID belongs to the device that chose it.
    auto event_id =
        send_event(context.state, context.params["roomId"], session->user_id, session->device_id,
                   context.params["eventType"], context.params["txnId"], *body);
    if (!event_id)
        return failure_response(event_id.error());
    return json_response(200, {{"event_id", *event_id}});
}

// Shared by both join paths, which differ only in the parameter holding the room: `/join/` takes
// an ID or an alias, `/rooms/{roomId}/join` an ID. The extra argument is why the routes wrap it in
// lambdas.
HttpResponse join_route(RequestContext& context, std::string_view room) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    // The body is optional in practice; when present it must still be an object.
    if (!context.request.body.empty()) {
        auto body = json_object_body(context.request);
        if (!body)
            return body.error();
    }
    auto room_id = join_room(context.state, room, session->user_id);
    if (!room_id)
        return failure_response(room_id.error());
    // Answers with the ID that join_room returned, not with the text from the path, since that may
    // have been an alias.
    return json_response(200, {{"room_id", *room_id}});
}

HttpResponse leave_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    // As with joining, an empty body is fine but anything else must parse as an object, and this
    // is settled before the membership changes.
    if (!context.request.body.empty()) {
        auto body = json_object_body(context.request);
        if (!body)
            return body.error();
    }
    auto left = leave_room(context.state, context.params["roomId"], session->user_id);
    if (!left)
        return failure_response(left.error());
    return json_response(200, json::object());
}

HttpResponse invite_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    auto invitee = string_member(*body, "user_id");
    if (!invitee)
        return invitee.error();
    // Only the shape of the ID is checked here; whether the inviter may invite this user is
    // decided by invite_user.
    if (!looks_like_user_id(*invitee))
        return matrix_error(400, "M_INVALID_PARAM", "Invalid user ID");
    auto invited = invite_user(context.state, context.params["roomId"], session->user_id, *invitee);
    if (!invited)
        return failure_response(invited.error());
    return json_response(200, json::object());
}

// GET /members: the member events of the room's current state, filtered by `membership` and
// `not_membership` as the query gives them.
HttpResponse members_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto room = readable_room(context, session->user_id);
    if (!room)
        return room.error();
    // Keeps an absent parameter apart from an empty one: absent means no filter, while
    // `membership=` still filters, and so drops every member whose membership is not the empty
    // string.
    const auto query = [&](const char* name) -> std::optional<std::string> {
        const auto found = context.request.query.find(name);
        if (found == context.request.query.end())
            return std::nullopt;
        return found->second;
    };
    const auto wanted = query("membership");
    const auto unwanted = query("not_membership");
    json chunk = json::array();
    for (const auto& [key, index] : (*room)->state) {
        if (key.first != "m.room.member")
            continue;
        const auto& event = (*room)->events[index].event;
        const std::string membership = string_in(event["content"], "membership");
        // Both filters apply together. With `not_membership=leave` a joined member stays and one
        // who left is dropped; with `membership=join&not_membership=join` nobody remains.
        if ((wanted && membership != *wanted) || (unwanted && membership == *unwanted))
            continue;
        chunk.push_back(event);
    }
    return json_response(200, {{"chunk", std::move(chunk)}});
}

// POST /forget: only a room the user is no longer in can be forgotten.
HttpResponse forget_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto it = context.state.data.rooms.find(context.params["roomId"]);
    if (it == context.state.data.rooms.end())
        return matrix_error(404, "M_NOT_FOUND", "Unknown room");
    // Being invited or knocking counts as still involved, so the user has to leave or decline
    // first. Other memberships, such as "leave" or "ban", pass.
    const auto membership = it->second.membership_of(session->user_id);
    if (membership == "join" || membership == "invite" || membership == "knock")
        return matrix_error(400, "M_UNKNOWN", "User is still in the room");
    // Forgetting is a note in this user's own data; the room and its events stay as they are for
    // everyone else.
    context.state.data.users[session->user_id].forgotten_rooms.insert(it->first);
    return json_response(200, json::object());
}

} // namespace

// The order of these calls does not matter among themselves, as no two patterns with the same
// method match the same path. Against routes added elsewhere it does, because the router lets the
// newest match win.
void add_room_routes(Router& router) {
    router.add("POST", v3 + "/createRoom", create_room_route);
    router.add("PUT", v3 + "/rooms/{roomId}/state/{eventType}/{stateKey}", put_state_route);
    // An empty state key is written as a trailing slash or left out.
    router.add("PUT", v3 + "/rooms/{roomId}/state/{eventType}/", put_state_route);
    // The three forms never compete: `{stateKey}` refuses an empty segment, the trailing slash
    // yields exactly one empty segment, and this form has one segment fewer.
    router.add("PUT", v3 + "/rooms/{roomId}/state/{eventType}", put_state_route);
    router.add("GET", v3 + "/rooms/{roomId}/state/{eventType}/{stateKey}", get_state_event_route);
    router.add("GET", v3 + "/rooms/{roomId}/state/{eventType}/", get_state_event_route);
    router.add("GET", v3 + "/rooms/{roomId}/state/{eventType}", get_state_event_route);
    router.add("GET", v3 + "/rooms/{roomId}/state", get_state_route);
    router.add("PUT", v3 + "/rooms/{roomId}/send/{eventType}/{txnId}", send_route);
    router.add("POST", v3 + "/join/{roomIdOrAlias}", [](RequestContext& context) {
        return join_route(context, context.params["roomIdOrAlias"]);
    });
    router.add("POST", v3 + "/rooms/{roomId}/join", [](RequestContext& context) {
        return join_route(context, context.params["roomId"]);
    });
    router.add("POST", v3 + "/rooms/{roomId}/leave", leave_route);
    router.add("POST", v3 + "/rooms/{roomId}/invite", invite_route);
    router.add("GET", v3 + "/rooms/{roomId}/members", members_route);
    router.add("POST", v3 + "/rooms/{roomId}/forget", forget_route);
}

} // namespace pomeli::testing
