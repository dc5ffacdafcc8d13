// End-to-end encryption endpoints of the fixture homeserver: uploading, querying and claiming
// device keys, the users whose devices changed, and to-device messages.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_keys.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"
#include "testing/homeserver/sliding_sync_request.hpp"

#include <algorithm>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Built during static initialisation, so add_key_routes must not be called from another file's
// static initialiser, where this string might still be unconstructed.
const std::string v3 = "/_matrix/client/v3";

HttpResponse bad_json(const std::string& message) {
    return matrix_error(400, "M_BAD_JSON", message);
}

// A member that must be an object when present; nullptr when absent.
std::expected<const json*, HttpResponse> object_member(const json& object, const char* name) {
    // Three outcomes: an error response for a wrong type, nullptr for an absent member, otherwise
    // a pointer into `object`, which must outlive it. An explicit JSON null counts as present and
    // is not an object, so it is refused rather than treated as absent.
    const auto it = object.find(name);
    if (it == object.end())
        return nullptr;
    if (!it->is_object())
        return std::unexpected(bad_json(std::string("'") + name + "' must be an object"));
    return &*it;
}

// "<algorithm>:<key ID>" with both parts present.
std::optional<std::string> algorithm_of(const std::string& key_id) {
    // Splits at the first colon: "signed_curve25519:AAAA" gives "signed_curve25519" and "a:b:c"
    // gives "a". Both ":AAAA" and "signed_curve25519:" give nothing, since one part would be
    // empty.
    const auto colon = key_id.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == key_id.size())
        return std::nullopt;
    return key_id.substr(0, colon);
}

// Ties uploaded identity keys to the session that sends them, so a device can publish keys only
// under its own user and device ID. Beyond that only the outer shape is checked; what `keys` and
// `signatures` contain is stored as sent.
std::expected<void, HttpResponse> check_device_keys(const json& keys, const Session& session) {
    if (string_in(keys, "user_id") != session.user_id ||
        string_in(keys, "device_id") != session.device_id)
        return std::unexpected(matrix_error(400, "M_INVALID_PARAM",
                                            "User ID or device ID does not match the session"));
    const auto algorithms = keys.find("algorithms");
    if (algorithms == keys.end() || !algorithms->is_array())
        return std::unexpected(bad_json("'algorithms' must be an array"));
    for (const char* name : {"keys", "signatures"}) {
        const auto it = keys.find(name);
        if (it == keys.end() || !it->is_object())
            return std::unexpected(bad_json(std::string("'") + name + "' must be an object"));
    }
    return {};
}

// Works in two phases, validating all three optional members and then storing them. One-time keys
// accumulate, fallback keys replace each other per algorithm, and identity keys replace the
// previous set. An empty object is a valid upload that merely reads back the current key counts.
HttpResponse upload_keys(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    const auto device_keys = object_member(*body, "device_keys");
    if (!device_keys)
        return device_keys.error();
    const auto one_time_keys = object_member(*body, "one_time_keys");
    if (!one_time_keys)
        return one_time_keys.error();
    const auto fallback_keys = object_member(*body, "fallback_keys");
    if (!fallback_keys)
        return fallback_keys.error();

    // Everything is checked before anything is stored, so a refused upload changes nothing.
    if (*device_keys) {
        if (const auto checked = check_device_keys(**device_keys, *session); !checked)
            return checked.error();
    }
    auto& keys = user_data(state, session->user_id).device_keys[session->device_id];
    // Absent groups are null pointers here. The storing loops further down dereference
    // algorithm_of without testing it, which relies on this loop having gone over each key ID of
    // both groups first.
    for (const auto* group : {*one_time_keys, *fallback_keys}) {
        if (!group)
            continue;
        for (const auto& [key_id, key] : group->items()) {
            if (!algorithm_of(key_id))
                return bad_json("Key ID '" + key_id + "' is not <algorithm>:<key ID>");
            if (!key.is_object() && !key.is_string())
                return bad_json("Key '" + key_id + "' must be a string or an object");
        }
    }
    if (*one_time_keys)
        for (const auto& [key_id, key] : (*one_time_keys)->items()) {
            // Sending the same ID with the same key again is accepted, so a client can repeat an
            // upload whose answer it lost. The same ID with a different key is refused, because
            // another device may be relying on the first one.
            const auto same = std::ranges::find(keys.one_time_keys, key_id,
                                                [](const auto& entry) { return entry.first; });
            if (same != keys.one_time_keys.end() && same->second != key)
                return matrix_error(400, "M_INVALID_PARAM",
                                    "One-time key " + key_id + " already exists with another key");
        }

    bool counts_changed = false;
    if (*one_time_keys)
        for (const auto& [key_id, key] : (*one_time_keys)->items()) {
            // The algorithm is recorded even when the key itself turns out to be stored already,
            // and claim_keys leaves it in place when it hands out the last key of that algorithm.
            keys.one_time_algorithms.insert(*algorithm_of(key_id));
            if (std::ranges::find(keys.one_time_keys, key_id, [](const auto& entry) {
                    return entry.first;
                }) != keys.one_time_keys.end())
                continue;
            // Appending keeps the keys in upload order, which claim_keys relies on to hand out the
            // oldest one first.
            keys.one_time_keys.emplace_back(key_id, key);
            counts_changed = true;
        }
    if (*fallback_keys)
        for (const auto& [key_id, key] : (*fallback_keys)->items()) {
            // One fallback key per algorithm: a new one replaces the old, unused again.
            auto& slot = keys.fallback_keys[*algorithm_of(key_id)];
            // An identical fallback key is left alone so that its `used` flag survives. Resetting
            // it on a repeated upload would present an already claimed key as fresh.
            if (slot.key_id == key_id && slot.key == key)
                continue;
            slot = {key_id, key, false};
            counts_changed = true;
        }
    // One new stream number covers the whole upload, however many keys it added. A repeat that
    // stored nothing new takes no number and wakes nobody. The stamp is set before the
    // notification so that it is in place when the change is looked at.
    if (counts_changed) {
        keys.counts_stream = next_stream(state);
        notify_change(state);
    }
    if (*device_keys) {
        json stored = **device_keys;
        // `unsigned` is dropped before the comparison, so a difference there alone does not count
        // as a device change. query_keys fills in its own `unsigned` when it answers.
        stored.erase("unsigned");
        // An upload equal to the stored keys announces nothing. On a first upload the stored
        // optional is empty and so differs from any value, and the test for an empty optional
        // below must come first because the second operand dereferences it.
        if (keys.device_keys != stored) {
            // Signatures vouch for the keys they were made over, not for their replacement.
            if (!keys.device_keys || (*keys.device_keys)["keys"] != stored["keys"])
                keys.added_signatures = json::object();
            keys.device_keys = std::move(stored);
            announce_device_change(state, session->user_id);
        }
    }
    return json_response(200, {{"one_time_key_counts", one_time_key_counts(keys)}});
}

// The account's current devices that uploaded identity keys, by device ID.
std::vector<std::pair<const Device*, const json*>> keyed_devices(HomeserverState& state,
                                                                 const std::string& user_id) {
    // A device needs both an account entry and uploaded identity keys to be listed, so keys left
    // under a device ID that the account no longer has are passed over. The returned pointers
    // refer into `state` and hold only while those devices and keys stay in place. An unknown user
    // gives an empty list.
    std::vector<std::pair<const Device*, const json*>> out;
    const auto account = state.accounts.find(user_id);
    const auto user = state.data.users.find(user_id);
    if (account == state.accounts.end() || user == state.data.users.end())
        return out;
    for (const auto& [device_id, device] : account->second.devices) {
        const auto keys = user->second.device_keys.find(device_id);
        if (keys != user->second.device_keys.end() && keys->second.device_keys)
            out.emplace_back(&device, &*keys->second.device_keys);
    }
    return out;
}

// Builds the answer user by user from keyed_devices, adding the signatures that are stored apart
// from the uploaded keys. The cross-signing maps contain only users who have such a key, whereas a
// known user without keyed devices still appears under `device_keys` with an empty object.
HttpResponse query_keys(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    const auto wanted = body->find("device_keys");
    if (wanted == body->end())
        return matrix_error(400, "M_MISSING_PARAM", "Missing parameter 'device_keys'");
    if (!wanted->is_object())
        return bad_json("'device_keys' must be an object");

    json found = json::object();
    json master_keys = json::object();
    json self_signing_keys = json::object();
    json user_signing_keys = json::object();
    for (const auto& [user_id, device_ids] : wanted->items()) {
        if (!device_ids.is_array())
            return bad_json("The devices of " + user_id + " must be an array");
        json devices = json::object();
        for (const auto& [device, keys] : keyed_devices(state, user_id)) {
            // An empty array asks for all of the user's devices, otherwise only the listed IDs are
            // kept. Listed IDs without keys are silently missing from the answer.
            if (!device_ids.empty() &&
                std::ranges::find(device_ids, json(device->device_id)) == device_ids.end())
                continue;
            // The subscript finds an existing entry, since keyed_devices has just returned this
            // device from the same map. Merging yields a separate JSON value, so setting
            // `unsigned` below leaves the stored keys as they were.
            json entry = with_signatures(
                *keys, user_data(state, user_id).device_keys[device->device_id].added_signatures);
            entry["unsigned"] = json::object();
            if (device->display_name)
                entry["unsigned"]["device_display_name"] = *device->display_name;
            devices[device->device_id] = std::move(entry);
        }
        // A user the server does not know is left out, not reported as a failure.
        if (!state.accounts.contains(user_id))
            continue;
        found[user_id] = std::move(devices);
        const auto& cross = user_data(state, user_id).cross_signing;
        if (cross.master_key)
            master_keys[user_id] = with_signatures(*cross.master_key, cross.master_signatures);
        if (cross.self_signing_key)
            self_signing_keys[user_id] = *cross.self_signing_key;
        // Whom a user vouches for is their own business: only they see their user-signing key.
        if (cross.user_signing_key && user_id == session->user_id)
            user_signing_keys[user_id] = *cross.user_signing_key;
    }
    return json_response(200, {{"device_keys", std::move(found)},
                               {"failures", json::object()},
                               {"master_keys", std::move(master_keys)},
                               {"self_signing_keys", std::move(self_signing_keys)},
                               {"user_signing_keys", std::move(user_signing_keys)}});
}

// Hands out at most one key per requested device: a one-time key if one is left for the algorithm,
// otherwise the fallback key. Users, devices or algorithms with nothing to offer are simply
// missing from the answer, and `failures` stays empty.
HttpResponse claim_keys(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    const auto wanted = body->find("one_time_keys");
    if (wanted == body->end())
        return matrix_error(400, "M_MISSING_PARAM", "Missing parameter 'one_time_keys'");
    if (!wanted->is_object())
        return bad_json("'one_time_keys' must be an object");
    // The whole request is checked before the claiming loop starts, because claiming removes keys.
    // A malformed entry found halfway through would otherwise cost earlier devices keys that the
    // caller never receives.
    for (const auto& [user_id, devices] : wanted->items()) {
        if (!devices.is_object())
            return bad_json("The devices of " + user_id + " must be an object");
        for (const auto& [device_id, algorithm] : devices.items())
            if (!algorithm.is_string())
                return bad_json("The algorithm for " + device_id + " must be a string");
    }

    json claimed = json::object();
    for (const auto& [user_id, devices] : wanted->items()) {
        const auto user = state.data.users.find(user_id);
        const auto account = state.accounts.find(user_id);
        if (user == state.data.users.end() || account == state.accounts.end())
            continue;
        for (const auto& [device_id, algorithm_json] : devices.items()) {
            const auto keys = user->second.device_keys.find(device_id);
            if (keys == user->second.device_keys.end() ||
                !account->second.devices.contains(device_id))
                continue;
            const auto algorithm = algorithm_json.get<std::string>();
            auto& stored = keys->second;
            // Searches from the front, so the oldest upload goes first. With keys "a:1", "b:1" and
            // "a:2" stored, a claim for "a" returns "a:1" and the next one "a:2".
            const auto one_time =
                std::ranges::find_if(stored.one_time_keys, [&](const auto& entry) {
                    return algorithm_of(entry.first) == algorithm;
                });
            if (one_time != stored.one_time_keys.end()) {
                // Copied into the answer before the erase, which invalidates the iterator. The
                // subscripts create the nested objects on demand, so a user or device shows up
                // only once something was claimed for it.
                claimed[user_id][device_id][one_time->first] = one_time->second;
                stored.one_time_keys.erase(one_time);
            } else if (const auto fallback = stored.fallback_keys.find(algorithm);
                       fallback != stored.fallback_keys.end()) {
                // A fallback key stays for the next claimer until the device replaces it.
                claimed[user_id][device_id][fallback->second.key_id] = fallback->second.key;
                // Only the first claim of a fallback key changes what its owner should hear about.
                // Later claims still return the key but skip the stream number and the
                // notification below.
                if (fallback->second.used)
                    continue;
                fallback->second.used = true;
            } else {
                continue;
            }
            // Reached when a one-time key was removed or a fallback key became used. Each such
            // device takes its own stream number, so a request that claims from three devices
            // advances the stream three times.
            stored.counts_stream = next_stream(state);
            notify_change(state);
        }
    }
    return json_response(200,
                         {{"one_time_keys", std::move(claimed)}, {"failures", json::object()}});
}

// A sync position of the caller's (a sliding sync `pos` still known, or a plain stream
// number as this server's own tokens are) as a stream position.
std::optional<std::uint64_t> stream_of(const UserData& user, const Session& session,
                                       const std::string& token) {
    // A plain number is taken as the stream position itself, without checking that it was ever
    // handed out. Other tokens are read as "<serial>_<sequence>": "7_3" means sequence 3 of the
    // connection with serial 7.
    if (const auto number = parse_unsigned(token))
        return number;
    const auto separator = token.find('_');
    if (separator == std::string::npos)
        return std::nullopt;
    const auto serial = parse_unsigned(token.substr(0, separator));
    const auto sequence = parse_unsigned(token.substr(separator + 1));
    if (!serial || !sequence)
        return std::nullopt;
    for (const auto& [key, connection] : user.sync_connections) {
        // Connections are matched on the device as well as the serial, so a token belonging to
        // another device of the same user is unknown here. A sequence no longer kept in
        // `positions` ends as unknown too.
        if (key.first != session.device_id || connection.serial != *serial)
            continue;
        if (const auto it = connection.positions.find(*sequence); it != connection.positions.end())
            return it->second.stream;
    }
    return std::nullopt;
}

// Replays the caller's recorded device list changes between two positions and sorts the users into
// `changed` and `left`. Each user lands in exactly one of the lists, in order of user ID because
// of the map.
HttpResponse key_changes(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto& query = context.request.query;
    const auto from_text = query.find("from");
    const auto to_text = query.find("to");
    if (from_text == query.end() || to_text == query.end())
        return matrix_error(400, "M_MISSING_PARAM", "'from' and 'to' are required");
    const auto& user = user_data(state, session->user_id);
    const auto from = stream_of(user, *session, from_text->second);
    const auto to = stream_of(user, *session, to_text->second);
    if (!from || !to)
        return matrix_error(400, "M_INVALID_PARAM", "Unknown 'from' or 'to' token");
    // The latest change of each user in the range says whether they are changed or gone.
    std::map<std::string, bool> latest;
    // The range excludes `from` and includes `to`: from 5 to 8 covers changes 6, 7 and 8. Later
    // entries overwrite earlier ones, so the result depends on the changes being kept in stream
    // order. If `from` is not below `to`, both lists are empty.
    for (const auto& change : user.device_list_changes)
        if (change.stream > *from && change.stream <= *to)
            latest[change.user_id] = change.left;
    json changed = json::array();
    json left = json::array();
    for (const auto& [user_id, gone] : latest)
        (gone ? left : changed).push_back(user_id);
    return json_response(200, {{"changed", std::move(changed)}, {"left", std::move(left)}});
}

HttpResponse send_to_device_route(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto body = json_object_body(context.request);
    if (!body)
        return body.error();
    const auto messages = body->find("messages");
    if (messages == body->end())
        return matrix_error(400, "M_MISSING_PARAM", "Missing parameter 'messages'");
    if (!messages->is_object())
        return bad_json("'messages' must be an object");
    // Checked in full before the transaction ID is recorded. A refused request therefore does not
    // use up its ID, and the client can send a corrected one under the same ID.
    for (const auto& [user_id, devices] : messages->items()) {
        if (!devices.is_object())
            return bad_json("The messages for " + user_id + " must be an object");
        for (const auto& [device_id, content] : devices.items())
            if (!content.is_object())
                return bad_json("The message for " + device_id + " must be an object");
    }

    auto& sender = user_data(state, session->user_id);
    // A retried request with the same transaction ID delivers nothing twice.
    if (!sender.to_device_transactions.insert({session->device_id, context.params["txnId"]}).second)
        return json_response(200, json::object());
    const auto& type = context.params["eventType"];
    for (const auto& [user_id, devices] : messages->items()) {
        const auto account = state.accounts.find(user_id);
        // Messages for users or devices the server does not know go nowhere.
        if (account == state.accounts.end())
            continue;
        for (const auto& [device_id, content] : devices.items()) {
            // "*" addresses each device the account has at this moment, including the sending one
            // when users write to themselves. Devices that log in later get nothing from this
            // request.
            if (device_id == "*") {
                for (const auto& [known, device] : account->second.devices)
                    send_to_device(state, session->user_id, user_id, known, type, content);
            } else if (account->second.devices.contains(device_id)) {
                send_to_device(state, session->user_id, user_id, device_id, type, content);
            }
        }
    }
    return json_response(200, json::object());
}

} // namespace

// The names in braces are the keys under which handlers read `context.params`, so renaming one
// here means changing send_to_device_route as well.
void add_key_routes(Router& router) {
    router.add("POST", v3 + "/keys/upload", upload_keys);
    router.add("POST", v3 + "/keys/query", query_keys);
    router.add("POST", v3 + "/keys/claim", claim_keys);
    router.add("GET", v3 + "/keys/changes", key_changes);
    router.add("PUT", v3 + "/sendToDevice/{eventType}/{txnId}", send_to_device_route);
}

} // namespace pomeli::testing
