// Building the key requests and reading their answers.
#include "matrix-client/src/crypto/keys_api.hpp"

#include "matrix-client/src/core/json_values.hpp"

namespace pomeli::mx {
namespace {

using nlohmann::json;

// A room of many members answers a query with thousands of devices; far past this, the answer
// is not one to hold in memory.
constexpr std::size_t query_answer_cap = 16 * 1024 * 1024;
// For answers that stay small however many devices are involved: 1024 * 1024 bytes, one sixteenth
// of the query cap.
constexpr std::size_t small_answer_cap = 1024 * 1024;

// Shared by upload, query and claim. `endpoint` does double duty: it is the last path segment and
// it decides whether a repeat is allowed, so another read-only endpoint sent through here stays
// non-repeatable until the comparison below names it.
MatrixRequest keys_request(std::string_view endpoint, json body, std::chrono::milliseconds timeout,
                           std::size_t cap) {
    MatrixRequest request;
    request.method = "POST";
    request.path = {"_matrix", "client", "v3", "keys", PathSegment::text(endpoint)};
    // A query only reads; an upload or a claim must not reach the server twice.
    request.repeat_safe = endpoint == "query";
    request.body = std::move(body);
    request.timeout = timeout;
    request.max_body_bytes = cap;
    return request;
}

// For an answer whose required top-level member is unusable. Bad entries further down are skipped
// instead, so one broken device cannot cost the caller the others.
Error bad(std::string detail) {
    return Error::make(ErrorKind::bad_response, std::move(detail));
}

} // namespace

MatrixRequest keys_upload_request(const std::optional<json>& device_keys, const json& one_time_keys,
                                  const json& fallback_keys, std::chrono::milliseconds timeout) {
    // Starts as an object because a default json is null: with nothing to upload the body must be
    // {}, not null.
    json body = json::object();
    if (device_keys)
        body["device_keys"] = *device_keys;
    // Null, an array or a string counts as absent here, just as an empty object does.
    if (one_time_keys.is_object() && !one_time_keys.empty())
        body["one_time_keys"] = one_time_keys;
    if (fallback_keys.is_object() && !fallback_keys.empty())
        body["fallback_keys"] = fallback_keys;
    return keys_request("upload", std::move(body), timeout, small_answer_cap);
}

std::expected<std::map<std::string, std::uint64_t>, Error>
read_keys_upload_answer(const json& answer) {
    const auto* counts = json_member(answer, "one_time_key_counts");
    if (counts == nullptr || !counts->is_object())
        return std::unexpected(bad("keys upload answer without one_time_key_counts"));
    std::map<std::string, std::uint64_t> out;
    // A count that does not read as unsigned is dropped and the others stay, so an algorithm
    // missing from the result is not the same as a reported zero.
    for (const auto& [algorithm, count] : counts->items())
        if (auto number = json_unsigned(count))
            out[algorithm] = *number;
    return out;
}

MatrixRequest keys_query_request(const std::set<std::string>& user_ids,
                                 std::chrono::milliseconds timeout) {
    json users = json::object();
    // An empty device list is how the protocol asks for all of a user's devices.
    for (const auto& user : user_ids)
        users[user] = json::array();
    // The inner pair begins with a string, so the library builds a one-member object from these
    // braces, not an array.
    return keys_request("query", {{"device_keys", std::move(users)}}, timeout, query_answer_cap);
}

std::expected<KeysQueryAnswer, Error> read_keys_query_answer(const json& answer) {
    const auto* users = json_member(answer, "device_keys");
    if (users == nullptr || !users->is_object())
        return std::unexpected(bad("keys query answer without device_keys"));
    KeysQueryAnswer out;
    for (const auto& [user, devices] : users->items()) {
        if (!devices.is_object())
            continue;
        // Made before any device is looked at: a user answered with {} gets an entry with no
        // devices, while one answered with [] gets no entry at all.
        auto& mine = out.device_keys[user];
        for (const auto& [device, keys] : devices.items())
            if (keys.is_object())
                mine.emplace(device, keys);
    }
    // Unlike `device_keys`, these members are optional: a missing one leaves its map empty and the
    // answer still succeeds.
    const auto read_keys = [&](const char* member, std::map<std::string, json>& into) {
        const auto* keys = json_member(answer, member);
        if (keys == nullptr || !keys->is_object())
            return;
        for (const auto& [user, key] : keys->items())
            if (key.is_object())
                into.emplace(user, key);
    };
    read_keys("master_keys", out.master_keys);
    read_keys("self_signing_keys", out.self_signing_keys);
    read_keys("user_signing_keys", out.user_signing_keys);
    return out;
}

MatrixRequest keys_claim_request(const std::map<std::string, std::set<std::string>>& devices,
                                 std::chrono::milliseconds timeout) {
    json users = json::object();
    // A user's member appears only with its first device ID, so {a: {D1}, b: {}} asks for a's D1
    // and leaves b out of the request.
    for (const auto& [user, ids] : devices)
        for (const auto& id : ids)
            users[user][id] = "signed_curve25519";
    // Takes the larger cap because the answer grows with the devices asked for, each bringing a
    // key object with its signatures.
    return keys_request("claim", {{"one_time_keys", std::move(users)}}, timeout, query_answer_cap);
}

std::expected<std::map<std::string, std::map<std::string, ClaimedKey>>, Error>
read_keys_claim_answer(const json& answer) {
    const auto* users = json_member(answer, "one_time_keys");
    if (users == nullptr || !users->is_object())
        return std::unexpected(bad("keys claim answer without one_time_keys"));
    std::map<std::string, std::map<std::string, ClaimedKey>> out;
    for (const auto& [user, devices] : users->items()) {
        if (!devices.is_object())
            continue;
        for (const auto& [device, keys] : devices.items()) {
            if (!keys.is_object())
                continue;
            // One key was asked for; a server that sends more gets its first signed one used.
            for (const auto& [key_id, key] : keys.items()) {
                // The colon belongs to the prefix, so an algorithm whose name merely begins the
                // same way does not pass.
                if (!key_id.starts_with("signed_curve25519:") || !key.is_object())
                    continue;
                // User and device entries are created only here, so a user without a usable key is
                // absent, unlike in the query reader. Members are walked in byte order: of IDs
                // ending in AAAAAQ and AAAAAg, the first is taken, as Q sorts before g.
                out[user][device] = ClaimedKey{key_id, key};
                break;
            }
        }
    }
    return out;
}

// `keys` becomes the whole body, so any `auth` must already be inside it. Built by hand since
// keys_request adds just one segment after "keys".
MatrixRequest device_signing_upload_request(json keys, std::chrono::milliseconds timeout) {
    MatrixRequest request;
    request.method = "POST";
    request.path = {"_matrix", "client", "v3", "keys", "device_signing", "upload"};
    request.body = std::move(keys);
    request.timeout = timeout;
    request.max_body_bytes = small_answer_cap;
    return request;
}

MatrixRequest signatures_upload_request(json signed_objects, std::chrono::milliseconds timeout) {
    MatrixRequest request;
    request.method = "POST";
    request.path = {"_matrix", "client", "v3", "keys", "signatures", "upload"};
    request.body = std::move(signed_objects);
    request.timeout = timeout;
    request.max_body_bytes = small_answer_cap;
    return request;
}

// The server tells a resend from a new message by the transaction ID, so a retry must carry the
// same one and different content needs a fresh one.
MatrixRequest send_to_device_request(std::string_view type, std::string_view transaction_id,
                                     json messages, std::chrono::milliseconds timeout) {
    MatrixRequest request;
    request.method = "PUT";
    request.path = {"_matrix",
                    "client",
                    "v3",
                    "sendToDevice",
                    PathSegment::text(type),
                    PathSegment::text(transaction_id)};
    // The wrapper is added here; callers pass the bare user map.
    request.body = json{{"messages", std::move(messages)}};
    request.timeout = timeout;
    request.max_body_bytes = small_answer_cap;
    return request;
}

} // namespace pomeli::mx
