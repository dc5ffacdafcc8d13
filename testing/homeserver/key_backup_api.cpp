// Server-side key backup endpoints of the fixture homeserver: backup versions (create, read the
// latest or one, update, delete) and the encrypted room keys in them, whole, per room or per
// session, with the count and etag answers.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_backup.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"

#include <charconv>

namespace pomeli::testing {

using nlohmann::json;

// Stores and serves encrypted room keys for each user, grouped into numbered backup versions that
// map room ID to session ID to key data. Handlers authenticate first, then check their input, and
// only then change the state, so a refused request leaves stored versions and keys as they were.
// Uploads of all three shapes are reduced to one KeyUpload map and go through put_backup_key,
// which decides whether a new key replaces the held one. A version's etag moves when its keys
// change, and the answers report it with the key count so that clients can notice a difference.
std::size_t KeyBackupVersion::count() const {
    std::size_t total = 0;
    for (const auto& [room, sessions] : keys)
        total += sessions.size();
    return total;
}

// The highest number is the newest version, since create_key_backup counts upwards. Once the
// newest is deleted, the next lower live version becomes the latest again.
std::optional<std::uint64_t> UserKeyBackups::latest() const {
    if (versions.empty())
        return std::nullopt;
    return versions.rbegin()->first;
}

// Creates an empty entry on a user's first access, even for a read, so callers get a reference
// without handling a missing user.
UserKeyBackups& key_backups(HomeserverState& state, std::string_view user_id) {
    const auto it = state.backups.find(user_id);
    if (it != state.backups.end())
        return it->second;
    return state.backups[std::string(user_id)];
}

std::uint64_t create_key_backup(HomeserverState& state, std::string_view user_id,
                                std::string algorithm, json auth_data) {
    auto& backups = key_backups(state, user_id);
    // The counter only moves forward and deletion does not turn it back, so a deleted version's
    // number is not handed out again.
    const auto number = backups.next_version++;
    auto& version = backups.versions[number];
    version.algorithm = std::move(algorithm);
    version.auth_data = std::move(auth_data);
    return number;
}

namespace {

// A std::string rather than a literal, so that the routes below can be built with +.
const std::string v3 = "/_matrix/client/v3";

// The later key wins only when it is better by the rule, so replaying an upload changes nothing.
bool better_key(const json& candidate, const json& held) {
    // Both arguments must have passed the check_key_data rules: operator[] on a const json needs
    // the member to exist, and get throws on a wrong type.
    const bool candidate_verified = candidate["is_verified"].get<bool>();
    const bool held_verified = held["is_verified"].get<bool>();
    // Verification outranks everything else: a verified key at index 50 replaces an unverified one
    // at index 0.
    if (candidate_verified != held_verified)
        return candidate_verified;
    const auto candidate_index = candidate["first_message_index"].get<std::int64_t>();
    const auto held_index = held["first_message_index"].get<std::int64_t>();
    // A lower first index is better because the key then decrypts from an earlier message on. At
    // equal verification, index 3 replaces index 10.
    if (candidate_index != held_index)
        return candidate_index < held_index;
    // The last tie-break prefers fewer forwards. The comparison is strict, so an equally good key
    // does not replace the held one.
    return candidate["forwarded_count"].get<std::int64_t>() <
           held["forwarded_count"].get<std::int64_t>();
}

} // namespace

bool put_backup_key(KeyBackupVersion& version, const std::string& room_id,
                    const std::string& session_id, json key_data) {
    // May create the room, but leaves no empty one behind: a refused key implies that the room
    // already held a session.
    auto& sessions = version.keys[room_id];
    const auto held = sessions.find(session_id);
    if (held != sessions.end() && !better_key(key_data, held->second))
        return false;
    sessions[session_id] = std::move(key_data);
    // The etag counts stored keys rather than requests, so uploading three new sessions raises it
    // by 3.
    ++version.etag;
    return true;
}

namespace {

// Shared by malformed, never issued and deleted version numbers, so a client gets the same answer
// for all three.
HttpResponse unknown_version() {
    return matrix_error(404, "M_NOT_FOUND", "Unknown backup version");
}

std::optional<std::uint64_t> version_number(std::string_view text) {
    std::uint64_t number = 0;
    // The whole text must be a number that fits 64 bits: "", "1x" and "-1" are refused, as is an
    // overflowing value. Leading zeros pass, so "01" reads as 1.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

// The etag and the version go out as JSON strings, while the count stays a number.
json version_info(std::uint64_t number, const KeyBackupVersion& version) {
    return {{"algorithm", version.algorithm},
            {"auth_data", version.auth_data},
            {"count", version.count()},
            {"etag", std::to_string(version.etag)},
            {"version", std::to_string(number)}};
}

json update_answer(const KeyBackupVersion& version) {
    return {{"etag", std::to_string(version.etag)}, {"count", version.count()}};
}

// Algorithm and auth data of a version body, checked before anything changes.
std::expected<std::pair<std::string, json>, HttpResponse> version_body(const json& body) {
    auto algorithm = string_member(body, "algorithm");
    if (!algorithm)
        return std::unexpected(algorithm.error());
    const auto auth_data = body.find("auth_data");
    if (auth_data == body.end())
        return std::unexpected(matrix_error(400, "M_MISSING_PARAM", "Missing 'auth_data'"));
    if (!auth_data->is_object())
        return std::unexpected(matrix_error(400, "M_BAD_JSON", "'auth_data' must be an object"));
    return std::pair{std::move(*algorithm), *auth_data};
}

HttpResponse create_version(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    auto parts = version_body(*body);
    if (!parts)
        return parts.error();
    const auto number = create_key_backup(context.state, session->user_id, std::move(parts->first),
                                          std::move(parts->second));
    return json_response(200, {{"version", std::to_string(number)}});
}

HttpResponse get_latest_version(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    // Held by reference, so that the version looked up below is read in place with its keys rather
    // than copied.
    auto& backups = key_backups(context.state, session->user_id);
    const auto latest = backups.latest();
    if (!latest)
        return matrix_error(404, "M_NOT_FOUND", "No current backup version");
    return json_response(200, version_info(*latest, backups.versions.at(*latest)));
}

// The live version the path names, or the 404 for one that never was or is gone.
std::expected<std::pair<std::uint64_t, KeyBackupVersion*>, HttpResponse>
live_version(UserKeyBackups& backups, std::string_view text) {
    const auto number = version_number(text);
    if (!number)
        return std::unexpected(unknown_version());
    const auto it = backups.versions.find(*number);
    if (it == backups.versions.end())
        return std::unexpected(unknown_version());
    // The pointer leads into `backups.versions` and holds until that version is erased.
    return std::pair{*number, &it->second};
}

HttpResponse get_version(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto found =
        live_version(key_backups(context.state, session->user_id), context.params["version"]);
    if (!found)
        return found.error();
    return json_response(200, version_info(found->first, *found->second));
}

HttpResponse put_version(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    auto parts = version_body(*body);
    if (!parts)
        return parts.error();
    // The result is an optional inside an expected: the outer layer fails for a bad member, the
    // inner one is empty when the body names no version.
    const auto named = optional_string_member(*body, "version");
    if (!named)
        return named.error();
    const auto& path_version = context.params["version"];
    // Compared as text and before the lookup, so a mismatch answers 400 even when the path names
    // an unknown version.
    if (*named && **named != path_version)
        return matrix_error(400, "M_INVALID_PARAM", "Version in body does not match");
    const auto found = live_version(key_backups(context.state, session->user_id), path_version);
    if (!found)
        return found.error();
    // The algorithm of a version is fixed at creation. An update replaces only the auth data and
    // leaves the keys, count and etag alone.
    if (parts->first != found->second->algorithm)
        return matrix_error(400, "M_INVALID_PARAM", "Algorithm does not match");
    found->second->auth_data = std::move(parts->second);
    return json_response(200, json::object());
}

HttpResponse delete_version(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    auto& backups = key_backups(context.state, session->user_id);
    const auto number = version_number(context.params["version"]);
    // Repeating a delete succeeds again. This has to come before the lookup below, which no longer
    // finds the version and would answer 404.
    if (number && backups.deleted.contains(*number))
        return json_response(200, json::object());
    if (!number || !backups.versions.contains(*number))
        return unknown_version();
    // The keys go with the version; only its number is remembered, for repeated deletes.
    backups.versions.erase(*number);
    backups.deleted.insert(*number);
    return json_response(200, json::object());
}

// The `version` query parameter every key request carries.
std::expected<std::string, HttpResponse> version_parameter(const HttpRequest& request) {
    const auto it = request.query.find("version");
    if (it == request.query.end())
        return std::unexpected(
            matrix_error(400, "M_MISSING_PARAM", "Missing 'version' query parameter"));
    return it->second;
}

// Makes uploaded data fit for better_key, which reads these members without checking them. Further
// members are allowed and are stored along with the rest.
std::expected<void, HttpResponse> check_key_data(const json& data) {
    if (!data.is_object())
        return std::unexpected(matrix_error(400, "M_BAD_JSON", "Key data must be an object"));
    // A missing member and one of the wrong type both give false and so share one error. Integers
    // must be written as such: 1.0 is a float and fails.
    const auto has = [&](const char* name, auto check) {
        const auto it = data.find(name);
        return it != data.end() && check(*it);
    };
    if (!has("first_message_index", [](const json& v) { return v.is_number_integer(); }) ||
        !has("forwarded_count", [](const json& v) { return v.is_number_integer(); }) ||
        !has("is_verified", [](const json& v) { return v.is_boolean(); }) ||
        !has("session_data", [](const json& v) { return v.is_object(); }))
        return std::unexpected(matrix_error(400, "M_BAD_JSON",
                                            "Key data needs first_message_index, forwarded_count, "
                                            "is_verified and session_data"));
    return {};
}

// `{"sessions": {...}}` checked whole.
std::expected<const json*, HttpResponse> sessions_of(const json& room) {
    if (!room.is_object())
        return std::unexpected(matrix_error(400, "M_BAD_JSON", "A room must be an object"));
    const auto sessions = room.find("sessions");
    if (sessions == room.end() || !sessions->is_object())
        return std::unexpected(matrix_error(400, "M_BAD_JSON", "'sessions' must be an object"));
    // One bad session refuses the whole room, and through key_upload the whole request.
    for (const auto& [session_id, data] : sessions->items())
        if (auto checked = check_key_data(data); !checked)
            return std::unexpected(checked.error());
    // Points into `room`, so the caller has to keep the parsed body alive while using it.
    return &*sessions;
}

// Room ID to session ID to key data, from the body of whichever PUT the route is.
using KeyUpload = std::map<std::string, std::map<std::string, json>>;

// The path parameters decide which shape the body must have: one key's data, one room's sessions,
// or all rooms. A parameter the route does not have reads as empty. Since everything is checked
// while it is copied into `upload`, put_keys can store the result without a failure halfway.
std::expected<KeyUpload, HttpResponse> key_upload(RequestContext& context) {
    const auto body = json_object_body(context.request);
    if (!body)
        return std::unexpected(body.error());
    const auto& room_id = context.params["roomId"];
    const auto& session_id = context.params["sessionId"];
    KeyUpload upload;
    // Tested before the room ID, because the session route carries both and would otherwise be
    // read as a whole-room upload.
    if (!session_id.empty()) {
        if (auto checked = check_key_data(*body); !checked)
            return std::unexpected(checked.error());
        upload[room_id][session_id] = *body;
        return upload;
    }
    const auto add_room = [&](const std::string& room,
                              const json& content) -> std::expected<void, HttpResponse> {
        const auto sessions = sessions_of(content);
        if (!sessions)
            return std::unexpected(sessions.error());
        // A room with no sessions still gets an entry here, but put_keys then has nothing to store
        // for it, so the backup gains no empty room.
        auto& mine = upload[room];
        for (const auto& [id, data] : (*sessions)->items())
            mine[id] = data;
        return {};
    };
    if (!room_id.empty()) {
        if (auto added = add_room(room_id, *body); !added)
            return std::unexpected(added.error());
        return upload;
    }
    const auto rooms = body->find("rooms");
    if (rooms == body->end() || !rooms->is_object())
        return std::unexpected(matrix_error(400, "M_BAD_JSON", "'rooms' must be an object"));
    for (const auto& [room, content] : rooms->items())
        if (auto added = add_room(room, content); !added)
            return std::unexpected(added.error());
    return upload;
}

HttpResponse put_keys(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto version = version_parameter(context.request);
    if (!version)
        return version.error();
    auto upload = key_upload(context);
    if (!upload)
        return upload.error();
    // Looked at only after the upload has been checked, so a malformed body is reported ahead of a
    // wrong or missing version.
    auto& backups = key_backups(context.state, session->user_id);
    const auto latest = backups.latest();
    if (!latest)
        return matrix_error(404, "M_NOT_FOUND", "No current backup version");
    // Keys go only into the latest version; the answer names it so the writer can catch up.
    if (version_number(*version) != latest) {
        // Text that is no number gives an empty optional, which also differs from `latest`, so
        // "abc" gets this 403 just as an older version does.
        auto answer = json{{"errcode", "M_WRONG_ROOM_KEYS_VERSION"},
                           {"error", "Wrong backup version."},
                           {"current_version", std::to_string(*latest)}};
        return json_response(403, answer);
    }
    auto& target = backups.versions.at(*latest);
    // Keys that are not better than the held ones are skipped silently. With three sessions sent
    // and one already held unchanged, the etag rises by 2 and the answer is still 200.
    for (auto& [room_id, sessions] : *upload)
        for (auto& [session_id, data] : sessions)
            put_backup_key(target, room_id, session_id, std::move(data));
    return json_response(200, update_answer(target));
}

HttpResponse get_keys(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto version = version_parameter(context.request);
    if (!version)
        return version.error();
    // Reading works on any live version, unlike put_keys, which insists on the latest.
    const auto found = live_version(key_backups(context.state, session->user_id), *version);
    if (!found)
        return found.error();
    const auto& keys = found->second->keys;
    const auto& room_id = context.params["roomId"];
    const auto& session_id = context.params["sessionId"];
    if (room_id.empty()) {
        json rooms = json::object();
        for (const auto& [room, sessions] : keys)
            if (!sessions.empty())
                rooms[room] = {{"sessions", sessions}};
        return json_response(200, {{"rooms", std::move(rooms)}});
    }
    const auto room = keys.find(room_id);
    // A room without keys answers 200 with an empty object, whereas a single missing session is a
    // 404.
    if (session_id.empty()) {
        if (room == keys.end())
            return json_response(200, {{"sessions", json::object()}});
        return json_response(200, {{"sessions", room->second}});
    }
    if (room == keys.end() || !room->second.contains(session_id))
        return matrix_error(404, "M_NOT_FOUND", "No room_keys found");
    return json_response(200, room->second.at(session_id));
}

HttpResponse delete_keys(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto version = version_parameter(context.request);
    if (!version)
        return version.error();
    const auto found = live_version(key_backups(context.state, session->user_id), *version);
    if (!found)
        return found.error();
    auto& target = *found->second;
    const auto& room_id = context.params["roomId"];
    const auto& session_id = context.params["sessionId"];
    // Taken before anything is removed; comparing it with the count afterwards tells whether the
    // request matched a key.
    const auto before = target.count();
    if (room_id.empty()) {
        target.keys.clear();
    } else if (session_id.empty()) {
        target.keys.erase(room_id);
    } else if (const auto room = target.keys.find(room_id); room != target.keys.end()) {
        room->second.erase(session_id);
        // Dropping the room with its last session keeps empty rooms out of the map. `room` is the
        // iterator found above and must not be used after the erase.
        if (room->second.empty())
            target.keys.erase(room);
    }
    // One step per request, however many keys went: deleting a room of five sessions takes the
    // etag from 7 to 8. If nothing matched, it stays the same.
    if (target.count() != before)
        ++target.etag;
    return json_response(200, update_answer(target));
}

} // namespace

void add_key_backup_routes(Router& router) {
    router.add("POST", v3 + "/room_keys/version", create_version);
    router.add("GET", v3 + "/room_keys/version", get_latest_version);
    router.add("GET", v3 + "/room_keys/version/{version}", get_version);
    router.add("PUT", v3 + "/room_keys/version/{version}", put_version);
    router.add("DELETE", v3 + "/room_keys/version/{version}", delete_version);
    // The same three handlers serve all three depths and tell them apart by which of roomId and
    // sessionId are empty.
    for (const auto* path :
         {"/room_keys/keys", "/room_keys/keys/{roomId}", "/room_keys/keys/{roomId}/{sessionId}"}) {
        router.add("PUT", v3 + path, put_keys);
        router.add("GET", v3 + path, get_keys);
        router.add("DELETE", v3 + path, delete_keys);
    }
}

} // namespace pomeli::testing
