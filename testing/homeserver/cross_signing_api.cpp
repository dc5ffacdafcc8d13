// Cross-signing on the fixture homeserver: uploading the account's master, self-signing and
// user-signing keys (replacing an existing master key needs user-interactive authentication,
// the first upload does not) and uploading signatures of keys, each checked before it is kept.
#include "testing/homeserver/client_api.hpp"

#include "matrix-client/src/crypto/olm_account.hpp"
#include "testing/homeserver/homeserver_keys.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"
#include "testing/homeserver/user_interactive_auth.hpp"

#include <algorithm>
#include <array>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// The two uploads build on each other. The first stores the user's identity: it merges the sent
// keys into a copy of the stored ones, checks the result and puts it in place in one step. The
// second uses those stored keys, through allowed_signer, to decide whose signature counts on which
// key, and judges each object by itself, so one bad object does not undo the others. Accepted
// signatures are kept beside the published key and not inside it, and both uploads announce a
// change once it is stored.
const std::string v3 = "/_matrix/client/v3";

HttpResponse invalid_signature(const std::string& message) {
    return matrix_error(400, "M_INVALID_SIGNATURE", message);
}

// Checks one uploaded key object of `usage` for `user_id`.
std::optional<HttpResponse> check_key(const json& key, const std::string& user_id,
                                      std::string_view usage) {
    // Must come first, since reading a member with value() throws on anything but an object. An
    // empty result at the end means the key passed.
    if (!key.is_object())
        return matrix_error(400, "M_BAD_JSON", "A cross-signing key must be an object");
    if (key.value("user_id", "") != user_id)
        return matrix_error(400, "M_INVALID_PARAM", "The key is not the user's");
    // The list has to contain the wanted usage but may hold others too. Comparing as JSON values
    // means entries that are not strings simply do not match.
    const auto usages = key.find("usage");
    if (usages == key.end() || !usages->is_array() ||
        std::ranges::find(*usages, json(usage)) == usages->end())
        return matrix_error(400, "M_INVALID_PARAM", "The key's usage is wrong");
    if (cross_signing_public_key(key).empty())
        return matrix_error(400, "M_INVALID_PARAM", "A cross-signing key holds one Ed25519 key");
    return std::nullopt;
}

HttpResponse upload_device_signing(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto body = json_object_body(context.request);
    if (!body)
        return body.error();

    // Ties a body member to the usage it must declare and to the field that stores it. The member
    // pointer lets one loop reach the same field in both the stored identity and its copy.
    struct Part {
        const char* member;
        std::string_view usage;
        std::optional<json> CrossSigningE2ee::*slot;
    };
    constexpr std::array<Part, 3> parts = {{
        {"master_key", "master", &CrossSigningE2ee::master_key},
        {"self_signing_key", "self_signing", &CrossSigningE2ee::self_signing_key},
        {"user_signing_key", "user_signing", &CrossSigningE2ee::user_signing_key},
    }};
    auto& current = user_data(state, session->user_id).cross_signing;
    // Work goes on in a copy, so a refusal at any later step leaves the stored identity as it was.
    // Keys the body leaves out keep their stored value, so a self-signing key sent alone is
    // checked against the stored master key.
    CrossSigningE2ee next = current;
    bool changes = false;
    for (const auto& part : parts) {
        const auto it = body->find(part.member);
        if (it == body->end())
            continue;
        if (auto refused = check_key(*it, session->user_id, part.usage))
            return std::move(*refused);
        json stored = *it;
        // Dropped before comparing, so a repeated upload that differs only in "unsigned" is no
        // change. Signatures do count: the same key with a new signature is a change.
        stored.erase("unsigned");
        if (current.*part.slot != stored)
            changes = true;
        next.*part.slot = std::move(stored);
    }
    // Replacing an identity is what a stolen access token would do; making the first is not.
    if (changes && (current.master_key || state.auth_rules.first_cross_signing_upload_needs_auth))
        if (auto refused = check_user_interactive_auth(state, *session, *body, "device_signing"))
            return std::move(*refused);
    // Also reached when the body names no key at all, so an account without a master key gets this
    // error even for an empty object.
    if (!next.master_key)
        return invalid_signature("No master key to sign the other keys");
    const auto master = cross_signing_public_key(*next.master_key);
    // Checks the merged set, not just what was sent. If a new master key arrives alone while a
    // self-signing key is stored, that old key lacks the new master's signature and the upload is
    // refused, so a client replacing its identity sends the keys together.
    for (const auto* key : {&next.self_signing_key, &next.user_signing_key})
        if (*key && !mx::signature_verifies(**key, session->user_id, "ed25519:" + master, master))
            return invalid_signature("A key is not signed by the master key");

    // Sending the stored keys again succeeds without authentication and without an announcement,
    // which makes a retry harmless.
    if (!changes)
        return json_response(200, json::object());
    // Signatures others added were made over the old master key object and would not fit the new
    // one. They stay when only the other two keys change.
    if (current.master_key != next.master_key)
        next.master_signatures = json::object();
    current = std::move(next);
    announce_device_change(state, session->user_id);
    return json_response(200, json::object());
}

// Where a signature upload's object lives: a device's keys or a user's master key.
struct SignedTarget {
    // Both pointers lead into the stored user and own nothing; find_target sets both whenever it
    // returns a target.
    const json* published = nullptr; // as stored, without added signatures
    json* added = nullptr;           // where signatures by others are kept
    bool is_master = false;
};

// The ID is tried as a device ID first, then as the public key of the master key. Self-signing and
// user-signing keys are not looked at, so a signature for one of those is reported as an unknown
// key.
std::optional<SignedTarget> find_target(HomeserverState& state, const std::string& user_id,
                                        const std::string& key_id) {
    const auto user = state.data.users.find(user_id);
    if (user == state.data.users.end())
        return std::nullopt;
    if (const auto device = user->second.device_keys.find(key_id);
        device != user->second.device_keys.end() && device->second.device_keys)
        return SignedTarget{&*device->second.device_keys, &device->second.added_signatures, false};
    auto& cross = user->second.cross_signing;
    if (cross.master_key && cross_signing_public_key(*cross.master_key) == key_id)
        return SignedTarget{&*cross.master_key, &cross.master_signatures, true};
    return std::nullopt;
}

// Leaves what a Matrix signature covers, so two copies of a key compare equal when they differ
// only in signatures or "unsigned". The argument must be an object, because erasing by name throws
// on other types.
json without_signatures(json object) {
    object.erase("signatures");
    object.erase("unsigned");
    return object;
}

// The Ed25519 key behind `signer` ("ed25519:<ID>") that may sign `target` of `target_user` for
// `uploader`: their self-signing key for their own devices, one of their devices for their own
// master key, their user-signing key for someone else's master key. Empty when none may.
std::string allowed_signer(HomeserverState& state, const std::string& uploader,
                           const std::string& target_user, const SignedTarget& target,
                           const std::string& signer) {
    if (!signer.starts_with("ed25519:"))
        return {};
    // Cuts off the 8 characters of "ed25519:", so "ed25519:ABC" gives "ABC". For cross-signing
    // keys this ID is the public key itself, for devices it is the device ID.
    const auto id = signer.substr(8);
    auto& mine = user_data(state, uploader);
    // A key that is not set gives an empty string. Even a signer of bare "ed25519:", whose ID is
    // empty too, then only matches its way to an empty result, which the caller takes as a
    // refusal.
    const auto key_of = [&](const std::optional<json>& key) {
        return key ? cross_signing_public_key(*key) : std::string();
    };
    if (target_user == uploader && !target.is_master) {
        const auto self_signing = key_of(mine.cross_signing.self_signing_key);
        return id == self_signing ? self_signing : std::string();
    }
    if (target_user == uploader) {
        const auto device = mine.device_keys.find(id);
        if (device == mine.device_keys.end() || !device->second.device_keys)
            return {};
        const auto& keys = (*device->second.device_keys)["keys"];
        // The device ID alone cannot verify anything, so the public key is taken from the device's
        // own published keys, where it stands under "ed25519:<device ID>".
        const auto ed = keys.find("ed25519:" + id);
        return ed != keys.end() && ed->is_string() ? ed->get<std::string>() : std::string();
    }
    // Another user's device cannot be signed directly; only their master key can, with the
    // user-signing key below.
    if (!target.is_master)
        return {};
    const auto user_signing = key_of(mine.cross_signing.user_signing_key);
    return id == user_signing ? user_signing : std::string();
}

// Matches user, signer and exact value, and looks only at the key as published. A signature added
// by an earlier upload is kept elsewhere, so sending it again has it verified and stored once
// more.
bool already_signed(const json& published, const std::string& user, const std::string& signer,
                    const json& signature) {
    const auto signatures = published.find("signatures");
    if (signatures == published.end() || !signatures->is_object())
        return false;
    const auto by_user = signatures->find(user);
    if (by_user == signatures->end() || !by_user->is_object())
        return false;
    const auto known = by_user->find(signer);
    return known != by_user->end() && *known == signature;
}

HttpResponse upload_signatures(RequestContext& context) {
    auto& state = context.state;
    const auto session = state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto body = json_object_body(context.request);
    if (!body)
        return body.error();

    // Maps user to key to error. Problems with single keys are gathered here and the request still
    // answers 200, so a client has to read this object to learn what was kept. Only a user whose
    // value is no object ends the whole request with 400.
    json failures = json::object();
    const auto fail = [&](const std::string& user, const std::string& key, std::string errcode,
                          std::string message) {
        failures[user][key] = {{"errcode", std::move(errcode)}, {"error", std::move(message)}};
    };
    for (const auto& [user_id, objects] : body->items()) {
        if (!objects.is_object())
            return matrix_error(400, "M_BAD_JSON", "The keys of " + user_id + " must be an object");
        for (const auto& [key_id, object] : objects.items()) {
            const auto target = find_target(state, user_id, key_id);
            if (!target) {
                fail(user_id, key_id, "M_NOT_FOUND", "Unknown key");
                continue;
            }
            // The signatures are verified over the uploaded object, so it must equal the published
            // key, or a valid signature over other content would be attached to it. The type is
            // tested first because without_signatures needs an object.
            if (!object.is_object() ||
                without_signatures(object) != without_signatures(*target->published)) {
                fail(user_id, key_id, "M_INVALID_PARAM", "The object is not the published key");
                continue;
            }
            const auto signatures = object.find("signatures");
            // Only signatures under the uploader's own user ID are considered; those listed under
            // other users are ignored.
            const json* by_uploader = nullptr;
            if (signatures != object.end() && signatures->is_object())
                if (const auto it = signatures->find(session->user_id);
                    it != signatures->end() && it->is_object())
                    by_uploader = &*it;
            // Collected first and stored after the loop, so one refused signature keeps the
            // object's other signatures out as well.
            json accepted = json::object();
            bool refused = false;
            if (by_uploader != nullptr)
                for (const auto& [signer, signature] : by_uploader->items()) {
                    // What the key already carried (a device's own signature) is not new.
                    if (already_signed(*target->published, session->user_id, signer, signature))
                        continue;
                    const auto public_key =
                        allowed_signer(state, session->user_id, user_id, *target, signer);
                    if (public_key.empty() || !signature.is_string() ||
                        !mx::signature_verifies(object, session->user_id, signer, public_key)) {
                        refused = true;
                        break;
                    }
                    accepted[signer] = signature;
                }
            // An object that brings nothing new fails too: one without a signature by the
            // uploader, or with only those the published key already carries.
            if (refused || accepted.empty()) {
                fail(user_id, key_id, "M_INVALID_SIGNATURE", "Invalid signature");
                continue;
            }
            for (const auto& [signer, signature] : accepted.items())
                (*target->added)[session->user_id][signer] = signature;
            // Announced for the owner of the key, not the uploader, since it is the owner's keys
            // that now look different. It happens once per accepted object.
            announce_device_change(state, user_id);
        }
    }
    return json_response(200, {{"failures", std::move(failures)}});
}

} // namespace

void add_cross_signing_routes(Router& router) {
    router.add("POST", v3 + "/keys/device_signing/upload", upload_device_signing);
    router.add("POST", v3 + "/keys/signatures/upload", upload_signatures);
}

} // namespace pomeli::testing
