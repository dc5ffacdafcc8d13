// The Olm account over libolm, and the signing of JSON objects.
#include "matrix-client/src/crypto/olm_account.hpp"

#include "matrix-client/src/core/canonical_json.hpp"
#include "matrix-client/src/core/json_limits.hpp"

#include <vector>

namespace pomeli::mx {
namespace {

// libolm keeps the reason for a failure in the account object, so this has to be called right
// after the failing call, before another one on the same account can replace it.
Error account_error(const OlmAccountKeys& account, std::string_view what) {
    return Error::make(ErrorKind::invalid_input,
                       std::string(what) + ": " + olm_failure(account.get()));
}

// libolm's key listings: {"curve25519": {"ID": "key", …}}.
std::optional<nlohmann::json> read_listing(std::vector<char>& text, std::size_t length) {
    // Only the first `length` characters count, as the text has no terminator to rely on. An empty
    // "curve25519" object is a valid listing with no keys in it; nothing is returned only when the
    // shape is wrong.
    auto listing = parse_json_limited(std::string_view(text.data(), length));
    if (!listing || !listing->is_object())
        return std::nullopt;
    auto curve = listing->find("curve25519");
    if (curve == listing->end() || !curve->is_object())
        return std::nullopt;
    return *curve;
}

// Turns a listing {"AAAAAQ": "key"} into an object with one signed entry per key, named by the
// signed_curve25519 constant, a colon and libolm's own ID "AAAAAQ". A key that fails to sign fails
// the whole call, so a partial set is never returned.
std::expected<nlohmann::json, Error> signed_keys(const OlmAccountKeys& account,
                                                 const nlohmann::json& listing,
                                                 std::string_view user_id,
                                                 std::string_view device_id, bool fallback) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [id, key] : listing.items()) {
        if (!key.is_string())
            continue;
        nlohmann::json one = {{"key", key}};
        // Has to be set before signing, so that the signature covers it; added later, it would
        // make the signature fail to verify.
        if (fallback)
            one["fallback"] = true;
        auto signed_one = account.sign_json(std::move(one), user_id, device_id);
        if (!signed_one)
            return std::unexpected(std::move(signed_one.error()));
        out[std::string(signed_curve25519) + ":" + id] = std::move(*signed_one);
    }
    return out;
}

} // namespace

// Both sign_json and signature_verifies take their bytes from here, which is what makes them
// agree. {"b":1,"a":2,"unsigned":{}} becomes {"a":2,"b":1}. The erasing is done on a copy, and a
// member that is not there is simply left out of it.
std::expected<std::string, Error> signed_part(const nlohmann::json& object) {
    if (!object.is_object())
        return std::unexpected(Error::make(ErrorKind::invalid_input, "only objects are signed"));
    nlohmann::json stripped = object;
    stripped.erase("signatures");
    stripped.erase("unsigned");
    return canonical_json(stripped);
}

// Looks up signatures, then the user, then `key_id`, which is the full name such as
// "ed25519:DEVICE". Anything missing or of the wrong type counts as not verified. The public key
// comes from the caller and is never taken from the object, which could otherwise vouch for
// itself.
bool signature_verifies(const nlohmann::json& object, std::string_view user_id,
                        std::string_view key_id, std::string_view ed25519_key) {
    if (!object.is_object())
        return false;
    auto signatures = object.find("signatures");
    if (signatures == object.end() || !signatures->is_object())
        return false;
    auto by_user = signatures->find(user_id);
    if (by_user == signatures->end() || !by_user->is_object())
        return false;
    auto signature = by_user->find(key_id);
    if (signature == by_user->end() || !signature->is_string())
        return false;
    auto message = signed_part(object);
    if (!message)
        return false;
    return ed25519_signature_valid(ed25519_key, *message, signature->get_ref<const std::string&>());
}

// libolm draws no randomness of its own: it says how much it needs, and the caller supplies it.
// The identity keys are read before the account is handed out, since device_keys uses the stored
// copies.
std::expected<OlmAccountKeys, Error> OlmAccountKeys::create() {
    OlmAccountHandle handle;
    auto random = olm_random(olm_create_account_random_length(handle.get()));
    if (!random)
        return std::unexpected(std::move(random.error()));
    OlmAccountKeys account(std::move(handle));
    if (olm_create_account(account.get(), random->data(), random->size()) == olm_error())
        return std::unexpected(account_error(account, "account creation"));
    if (auto keys = account.read_identity_keys(); !keys)
        return std::unexpected(std::move(keys.error()));
    return account;
}

std::expected<OlmAccountKeys, Error> OlmAccountKeys::unpickle(std::string_view pickle,
                                                              const SecretBuffer& key) {
    // The braces matter: with parentheses this line would declare a function.
    OlmAccountKeys account{OlmAccountHandle()};
    // libolm decodes the pickle in place.
    auto copy = SecretBuffer::copy_of(pickle);
    // A wrong key and a corrupted pickle both end here, as store_damaged.
    if (olm_unpickle_account(account.get(), key.data(), key.size(), copy.data(), copy.size()) ==
        olm_error())
        return std::unexpected(
            Error::make(ErrorKind::store_damaged, "account pickle: " + olm_failure(account.get())));
    if (auto keys = account.read_identity_keys(); !keys)
        return std::unexpected(std::move(keys.error()));
    return account;
}

// The buffer is stretched to its full capacity so that libolm can write into it directly, then cut
// to the length it reports.
std::expected<SecretBuffer, Error> OlmAccountKeys::pickle(const SecretBuffer& key) const {
    SecretBuffer out(olm_pickle_account_length(get()));
    out.resize(out.capacity());
    const auto length = olm_pickle_account(get(), key.data(), key.size(), out.data(), out.size());
    if (length == olm_error())
        return std::unexpected(account_error(*this, "account pickle"));
    out.resize(length);
    return out;
}

std::expected<void, Error> OlmAccountKeys::read_identity_keys() {
    std::vector<char> text(olm_account_identity_keys_length(get()));
    const auto length = olm_account_identity_keys(get(), text.data(), text.size());
    if (length == olm_error())
        return std::unexpected(account_error(*this, "identity keys"));
    auto keys = parse_json_limited(std::string_view(text.data(), length));
    // Both keys are checked before either is stored, so a failure leaves the two members as they
    // were.
    if (!keys || !keys->is_object() || !keys->contains("curve25519") ||
        !keys->contains("ed25519") || !(*keys)["curve25519"].is_string() ||
        !(*keys)["ed25519"].is_string())
        return std::unexpected(Error::make(ErrorKind::invalid_input, "identity keys unreadable"));
    curve25519_ = (*keys)["curve25519"].get<std::string>();
    ed25519_ = (*keys)["ed25519"].get<std::string>();
    return {};
}

// An empty string stands for failure, as a real signature never is; sign_json turns it into an
// error.
std::string OlmAccountKeys::sign(std::string_view message) const {
    std::string signature(olm_account_signature_length(get()), '\0');
    const auto length =
        olm_account_sign(get(), message.data(), message.size(), signature.data(), signature.size());
    if (length == olm_error())
        return {};
    signature.resize(length);
    return signature;
}

// Takes the object by value and returns it with the signature added. The bytes are computed before
// "signatures" is touched. An "unsigned" member stays in the result although the signature does
// not cover it.
std::expected<nlohmann::json, Error> OlmAccountKeys::sign_json(nlohmann::json object,
                                                               std::string_view user_id,
                                                               std::string_view device_id) const {
    auto message = signed_part(object);
    if (!message)
        return std::unexpected(std::move(message.error()));
    auto signature = sign(*message);
    if (signature.empty())
        return std::unexpected(account_error(*this, "signing"));
    // Signatures others made on the object stay beside ours.
    auto& signatures = object["signatures"];
    // Indexing creates a missing member as null, so this covers both an absent "signatures" and
    // one of the wrong type. An existing object is kept, and only an entry for the same user and
    // device is overwritten.
    if (!signatures.is_object())
        signatures = nlohmann::json::object();
    signatures[std::string(user_id)]["ed25519:" + std::string(device_id)] = std::move(signature);
    return object;
}

std::expected<nlohmann::json, Error> OlmAccountKeys::device_keys(std::string_view user_id,
                                                                 std::string_view device_id) const {
    const std::string id(device_id);
    // In these braces two plain strings make a JSON array, as for "algorithms", while a list of
    // pairs makes an object, as for "keys".
    nlohmann::json keys = {
        {"user_id", user_id},
        {"device_id", device_id},
        {"algorithms", {olm_algorithm, megolm_algorithm}},
        {"keys", {{"curve25519:" + id, curve25519_}, {"ed25519:" + id, ed25519_}}},
    };
    // The object is signed with the Ed25519 key it lists itself, so whoever receives it can check
    // that the device holds that key.
    return sign_json(std::move(keys), user_id, device_id);
}

std::size_t OlmAccountKeys::max_one_time_keys() const {
    return olm_account_max_number_of_one_time_keys(get());
}

// The new keys exist only in the account in memory until it is pickled and stored again. libolm
// drops the oldest keys when the total passes max_one_time_keys, so `count` should leave room for
// those still held.
std::expected<void, Error> OlmAccountKeys::generate_one_time_keys(std::size_t count) {
    auto random = olm_random(olm_account_generate_one_time_keys_random_length(get(), count));
    if (!random)
        return std::unexpected(std::move(random.error()));
    if (olm_account_generate_one_time_keys(get(), count, random->data(), random->size()) ==
        olm_error())
        return std::unexpected(account_error(*this, "one-time keys"));
    return {};
}

// The former fallback key is kept beside the new one, so messages already on their way under it
// can still be opened; the one before that is dropped.
std::expected<void, Error> OlmAccountKeys::generate_fallback_key() {
    auto random = olm_random(olm_account_generate_fallback_key_random_length(get()));
    if (!random)
        return std::unexpected(std::move(random.error()));
    if (olm_account_generate_fallback_key(get(), random->data(), random->size()) == olm_error())
        return std::unexpected(account_error(*this, "fallback key"));
    return {};
}

// Reading the keys does not mark them: until mark_keys_as_published is called, another call lists
// the same ones again, so an upload that failed can be repeated.
std::expected<nlohmann::json, Error>
OlmAccountKeys::unpublished_one_time_keys(std::string_view user_id, std::string_view device_id) {
    std::vector<char> text(olm_account_one_time_keys_length(get()));
    const auto length = olm_account_one_time_keys(get(), text.data(), text.size());
    if (length == olm_error())
        return std::unexpected(account_error(*this, "one-time keys"));
    auto listing = read_listing(text, length);
    if (!listing)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "one-time keys unreadable"));
    return signed_keys(*this, *listing, user_id, device_id, false);
}

// Returns an empty object when the current fallback key has already been published.
std::expected<nlohmann::json, Error>
OlmAccountKeys::unpublished_fallback_key(std::string_view user_id, std::string_view device_id) {
    std::vector<char> text(olm_account_unpublished_fallback_key_length(get()));
    const auto length = olm_account_unpublished_fallback_key(get(), text.data(), text.size());
    if (length == olm_error())
        return std::unexpected(account_error(*this, "fallback key"));
    auto listing = read_listing(text, length);
    if (!listing)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "fallback key unreadable"));
    return signed_keys(*this, *listing, user_id, device_id, true);
}

// Covers the one-time keys and the fallback key together. Call it only once the server has
// accepted the upload, and generate nothing between listing and marking: a key made in between
// would count as published without ever having been sent.
void OlmAccountKeys::mark_keys_as_published() {
    olm_account_mark_keys_as_published(get());
}

} // namespace pomeli::mx
