// Room and membership requests over the client's authenticated call.
#include "matrix-client/src/rooms/room_operations.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/rooms/room_store.hpp"

#include <algorithm>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Room lists, member lists and directory pages are small; far past this, none is one to hold.
constexpr std::size_t list_answer_cap = 8 * 1024 * 1024;

// For a call that succeeded but whose JSON lacks what the caller needs; a failed call keeps its
// own error instead.
Error bad_answer(std::string detail) {
    return Error::make(ErrorKind::bad_response, std::move(detail));
}

// A missing key and a value of another type both come back as nullopt, so callers treat a
// malformed field as an absent one. Whether that fails the whole answer, skips one entry or leaves
// a field empty is up to them.
std::optional<std::string> string_of(const json& object, std::string_view key) {
    const auto* value = json_member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Missing, non-string and unparsable IDs end in the same bad_response error, so create_room and
// join_room never hand out a room ID that did not parse.
std::expected<RoomId, Error> room_id_of(const json& answer) {
    const auto text = string_of(answer, "room_id");
    auto room = text ? RoomId::parse(*text) : std::nullopt;
    if (!room)
        return std::unexpected(bad_answer("answer without a valid room_id"));
    return std::move(*room);
}

// Text that is not a content URI is dropped rather than reported: a member with a broken
// avatar_url is still listed, just without an avatar.
std::optional<std::string> content_uri_of(const json& object, std::string_view key) {
    auto text = string_of(object, key);
    if (!text || !ContentUri::parse(*text))
        return std::nullopt;
    return text;
}

// Matches the protocol's spelling exactly. Other text, the empty string included, gives nullopt,
// which fetch_joined_members relies on when an event has no membership.
std::optional<Membership> membership_named(std::string_view name) {
    if (name == "join")
        return Membership::joined;
    if (name == "invite")
        return Membership::invited;
    if (name == "knock")
        return Membership::knocked;
    if (name == "leave")
        return Membership::left;
    if (name == "ban")
        return Membership::banned;
    return std::nullopt;
}

// The account's `m.direct` as the server has it now: an edit made from the store's copy could
// drop what another device added since the last sync. An account without one has an empty one.
asio::awaitable<std::expected<json, Error>> direct_content(Client& client) {
    const auto* session = client.session();
    if (!session)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no session"));
    MatrixRequest request;
    request.path = {"_matrix",        "client",       "v3",      "user",
                    session->user_id, "account_data", "m.direct"};
    request.max_body_bytes = list_answer_cap;
    auto calling = client.call(std::move(request));
    // An Asio awaitable is move-only and can be awaited once, hence the move out of the named
    // variable, here and in the other requests.
    auto answer = co_await std::move(calling);
    if (!answer) {
        // Either sign of "not found" is enough to mean that no m.direct was ever set. Other errors
        // must reach the caller: taken for an empty object, a failed read would lead create_room
        // to write back a map holding only the new chat, wiping the rest.
        if (answer.error().errcode == "M_NOT_FOUND" || answer.error().http_status == 404)
            co_return json::object();
        co_return std::unexpected(std::move(answer.error()));
    }
    // Callers index the result by user ID or walk it as an object, and nlohmann throws when an
    // array or a string is indexed by a key, so what leaves here is an object in every case.
    if (!answer->is_object())
        co_return json::object();
    co_return std::move(*answer);
}

} // namespace

// One entry for create_room's initial_state, which makes the room encrypted from the start. Keys
// are to be rotated after 604800000 ms (7 * 24 * 3600 * 1000, one week) or after 100 messages.
json megolm_initial_state() {
    return {{"type", "m.room.encryption"},
            {"state_key", ""},
            {"content",
             {{"algorithm", "m.megolm.v1.aes-sha2"},
              {"rotation_period_ms", 604800000},
              {"rotation_period_msgs", 100}}}};
}

// Works in two steps: the room is created, then, for a direct chat with invited users, its ID is
// added to the account's m.direct under each of them. Only the first step decides the result.
asio::awaitable<std::expected<RoomId, Error>> create_room(Client& client,
                                                          CreateRoomOptions options) {
    // `visibility` only controls the listing in the server's public room directory; who may join
    // follows from the preset.
    json body = {{"preset", options.preset},
                 {"visibility", options.publish ? "public" : "private"}};
    // Optional settings are left out of the body when unset, not sent as null or empty values.
    if (options.name)
        body["name"] = *options.name;
    if (options.topic)
        body["topic"] = *options.topic;
    if (!options.invite.empty()) {
        json invite = json::array();
        for (const auto& user : options.invite)
            invite.push_back(user.str());
        body["invite"] = std::move(invite);
    }
    if (options.is_direct)
        body["is_direct"] = true;
    if (!options.initial_state.empty())
        body["initial_state"] = options.initial_state;
    // Not marked repeat_safe as the searches are: sending this request twice would make two rooms.
    MatrixRequest request;
    request.method = "POST";
    request.path = {"_matrix", "client", "v3", "createRoom"};
    request.body = std::move(body);
    auto calling = client.call(std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto room = room_id_of(*answer);
    // Three cases end here: an answer without a usable ID, which returns its error, a room that is
    // not direct, and a direct one with nobody invited to list it under.
    if (!room || !options.is_direct || options.invite.empty())
        co_return room;

    // The chat exists and its invitations went out whatever happens next: reporting a failure
    // now would have the user make a second one.
    auto reading = direct_content(client);
    auto current = co_await std::move(reading);
    if (!current)
        co_return room;
    json direct = std::move(*current);
    for (const auto& user : options.invite) {
        // For a user not listed yet, operator[] inserts a null, which the check below turns into
        // an empty array. A malformed value under a known user is replaced the same way, since
        // push_back needs an array.
        json& list = direct[user.str()];
        if (!list.is_array())
            list = json::array();
        // Keeps the room from being listed twice under one user. With invite [A, A], the first
        // pass adds the room to A's list and the second finds it there.
        if (std::ranges::find(list, json(room->str())) == list.end())
            list.push_back(room->str());
    }
    // The write replaces the whole m.direct content, so the merged object goes out, with the
    // entries of users this chat does not concern.
    auto recording = set_account_data(client, "m.direct", std::move(direct));
    (void)co_await std::move(recording);
    co_return room;
}

// Takes an ID or an alias, as the endpoint does. The returned ID comes from the server's answer,
// so joining by alias also tells the caller which room it leads to.
asio::awaitable<std::expected<RoomId, Error>>
join_room(Client& client, std::string room_id_or_alias, std::vector<ServerName> via) {
    if (room_id_or_alias.empty())
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no room to join"));
    MatrixRequest request;
    request.method = "POST";
    request.path = {"_matrix", "client", "v3", "join", PathSegment::text(room_id_or_alias)};
    // Each server gets a `via` parameter of its own; the key repeats instead of holding a joined
    // list.
    for (const auto& server : via)
        request.query.emplace_back("via", server.str());
    request.body = json::object();
    auto calling = client.call(std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return room_id_of(*answer);
}

asio::awaitable<std::expected<void, Error>> leave_room(Client& client, RoomId room) {
    MatrixRequest request;
    request.method = "POST";
    request.path = {"_matrix", "client", "v3", "rooms", room, "leave"};
    request.body = json::object();
    auto calling = client.call_done(std::move(request));
    co_return co_await std::move(calling);
}

// The server forgets only rooms the account has left, so leave_room comes first. The room is then
// taken out of m.direct. Unlike in create_room, a failure of that second part is returned, so an
// error here does not prove that the room is still remembered.
asio::awaitable<std::expected<void, Error>> forget_room(Client& client, RoomId room) {
    MatrixRequest request;
    request.method = "POST";
    request.path = {"_matrix", "client", "v3", "rooms", room, "forget"};
    request.body = json::object();
    auto calling = client.call(std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));

    auto reading = direct_content(client);
    auto current = co_await std::move(reading);
    if (!current)
        co_return std::unexpected(std::move(current.error()));
    json direct = std::move(*current);
    bool changed = false;
    // `list` refers to the value inside `direct`, so the erase below edits the object that is sent
    // back. Values that are not arrays stay as they are.
    for (auto& [user, list] : direct.items()) {
        if (!list.is_array())
            continue;
        const auto before = list.size();
        // Removes every occurrence: forgetting R1 turns [R1, R2, R1] into [R2], and the size going
        // from 3 to 1 marks a change. A list that becomes empty stays under its user as an empty
        // array.
        list.erase(std::remove(list.begin(), list.end(), json(room.str())), list.end());
        changed = changed || list.size() != before;
    }
    // A room that was listed under nobody needs no write.
    if (!changed)
        co_return std::expected<void, Error>{};
    auto recording = set_account_data(client, "m.direct", std::move(direct));
    co_return co_await std::move(recording);
}

asio::awaitable<std::expected<void, Error>> invite_user(Client& client, RoomId room, UserId user) {
    MatrixRequest request;
    request.method = "POST";
    request.path = {"_matrix", "client", "v3", "rooms", room, "invite"};
    request.body = json{{"user_id", user.str()}};
    auto calling = client.call_done(std::move(request));
    co_return co_await std::move(calling);
}

// Sets the room's state for this type and state key, replacing the current event of the same pair.
// The content is sent as given, and the result is the new event's ID.
asio::awaitable<std::expected<std::string, Error>> send_state_event(Client& client, RoomId room,
                                                                    std::string type,
                                                                    std::string state_key,
                                                                    json content) {
    if (type.empty())
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no event type"));
    MatrixRequest request;
    request.method = "PUT";
    request.path = {"_matrix", "client", "v3", "rooms", room, "state", PathSegment::text(type)};
    // An empty state key is the path's trailing slash.
    request.path.push_back(PathSegment::text(state_key));
    request.body = std::move(content);
    auto calling = client.call(std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto event_id = string_of(*answer, "event_id");
    if (!event_id || !EventId::parse(*event_id))
        co_return std::unexpected(bad_answer("state answer without a valid event_id"));
    co_return std::move(*event_id);
}

// Asks the server rather than the rooms store. Malformed entries are skipped instead of failing
// the list, and display_name_ambiguous keeps its default, as names are not compared here.
asio::awaitable<std::expected<std::vector<RoomMember>, Error>> fetch_joined_members(Client& client,
                                                                                    RoomId room) {
    MatrixRequest request;
    request.path = {"_matrix", "client", "v3", "rooms", room, "members"};
    request.query = {{"membership", "join"}};
    request.max_body_bytes = 64 * 1024 * 1024; // a room of many thousand members
    auto calling = client.call(std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    const auto* chunk = json_member(*answer, "chunk");
    if (!chunk || !chunk->is_array())
        co_return std::unexpected(bad_answer("members answer without chunk"));
    std::vector<RoomMember> members;
    members.reserve(chunk->size());
    for (const auto& event : *chunk) {
        // A member event is about the user in its state key; its sender can be someone else, such
        // as whoever invited them.
        const auto user = string_of(event, "state_key");
        const auto* content = json_member(event, "content");
        if (string_of(event, "type") != "m.room.member" || !user || !UserId::parse(*user) ||
            !content)
            continue;
        // Checked again although the query asks for joined members only. A missing or unknown
        // membership gives nullopt, which differs from `joined` and is skipped too, so the
        // dereference below has a value.
        const auto membership = membership_named(string_of(*content, "membership").value_or(""));
        if (membership != Membership::joined)
            continue;
        RoomMember member;
        member.user_id = *user;
        member.membership = *membership;
        member.display_name = string_of(*content, "displayname");
        member.avatar_url = content_uri_of(*content, "avatar_url");
        members.push_back(std::move(member));
    }
    co_return members;
}

// Makes one request and returns its one page, with at most what the server gives for `limit`. Only
// a valid room_id is required of an entry; its other fields may be absent.
asio::awaitable<std::expected<std::vector<PublicRoom>, Error>>
search_public_rooms(Client& client, std::optional<std::string> filter, std::uint32_t limit) {
    json body = {{"limit", limit}};
    if (filter)
        body["filter"] = {{"generic_search_term", *filter}};
    MatrixRequest request;
    request.method = "POST";
    request.repeat_safe = true; // a search only reads
    request.path = {"_matrix", "client", "v3", "publicRooms"};
    request.body = std::move(body);
    request.max_body_bytes = list_answer_cap;
    auto calling = client.call(std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    const auto* chunk = json_member(*answer, "chunk");
    if (!chunk || !chunk->is_array())
        co_return std::unexpected(bad_answer("directory answer without chunk"));
    std::vector<PublicRoom> rooms;
    for (const auto& entry : *chunk) {
        const auto room_id = string_of(entry, "room_id");
        if (!room_id || !RoomId::parse(*room_id))
            continue;
        PublicRoom room;
        room.room_id = *room_id;
        room.name = string_of(entry, "name");
        room.canonical_alias = string_of(entry, "canonical_alias");
        room.topic = string_of(entry, "topic");
        // A count that does not read as an unsigned number becomes 0, and the room stays in the
        // list.
        if (const auto* count = json_member(entry, "num_joined_members"))
            room.joined_members = json_unsigned(*count).value_or(0);
        rooms.push_back(std::move(room));
    }
    co_return rooms;
}

asio::awaitable<std::expected<UserDirectoryPage, Error>>
search_user_directory(Client& client, std::string search_term, std::uint32_t limit) {
    MatrixRequest request;
    request.method = "POST";
    request.repeat_safe = true; // a search only reads
    request.path = {"_matrix", "client", "v3", "user_directory", "search"};
    request.body = json{{"search_term", std::move(search_term)}, {"limit", limit}};
    request.max_body_bytes = list_answer_cap;
    auto calling = client.call(std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    const auto* results = json_member(*answer, "results");
    if (!results || !results->is_array())
        co_return std::unexpected(bad_answer("user directory answer without results"));
    UserDirectoryPage page;
    // Only a real boolean is taken; otherwise the page keeps its default for `limited`.
    if (const auto* limited = json_member(*answer, "limited"); limited && limited->is_boolean())
        page.limited = limited->get<bool>();
    for (const auto& result : *results) {
        const auto user = string_of(result, "user_id");
        if (!user || !UserId::parse(*user))
            continue;
        page.results.push_back(
            {*user, string_of(result, "display_name"), content_uri_of(result, "avatar_url")});
    }
    co_return page;
}

// Replaces the account's whole content for this type. To change part of it, read the current
// content and send it back merged, as create_room and forget_room do for m.direct.
asio::awaitable<std::expected<void, Error>> set_account_data(Client& client, std::string type,
                                                             json content) {
    const auto* session = client.session();
    if (!session)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no session"));
    MatrixRequest request;
    request.method = "PUT";
    request.path = {"_matrix",
                    "client",
                    "v3",
                    "user",
                    session->user_id,
                    "account_data",
                    PathSegment::text(type)};
    request.body = std::move(content);
    auto calling = client.call_done(std::move(request));
    co_return co_await std::move(calling);
}

// Like set_account_data, but the data belongs to the account within one room, so the room ID
// stands between the user and the type in the path.
asio::awaitable<std::expected<void, Error>> set_room_account_data(Client& client, RoomId room,
                                                                  std::string type, json content) {
    const auto* session = client.session();
    if (!session)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no session"));
    MatrixRequest request;
    request.method = "PUT";
    request.path = {"_matrix", "client",         "v3",
                    "user",    session->user_id, "rooms",
                    room,      "account_data",   PathSegment::text(type)};
    request.body = std::move(content);
    auto calling = client.call_done(std::move(request));
    co_return co_await std::move(calling);
}

// Finds joined rooms that m.direct lists under this user alone: one listed under both A and B is
// returned for neither. It reads the store and sends no request.
std::vector<Room> direct_chats_with(const RoomStore& rooms, const UserId& user) {
    std::vector<Room> found;
    for (auto& room : rooms.rooms()) {
        const auto& info = room.info();
        // The size test must come before front(), which is undefined on an empty vector. `info` is
        // used only up to here, before the handle is moved away.
        if (room.membership() == Membership::joined && info.direct_targets.size() == 1 &&
            info.direct_targets.front() == user.str())
            found.push_back(std::move(room));
    }
    return found;
}

} // namespace pomeli::mx
