// Cross-signing records of the crypto store.
#include "matrix-client/src/crypto/cross_signing_store.hpp"

#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/crypto/device_list.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

#include <span>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// Keeps cross-signing data in the crypto store as three kinds of record: a user's checked public
// identity, the private seeds, and the master key trusted for a user. A `/keys/query` answer
// enters through apply_identity_answer, which has read_identity verify it before anything is
// written; load_identity later rebuilds the identity from the record without verifying signatures
// again. Trust is a record of its own, so replacing or removing an identity leaves it untouched.
std::string identity_key(std::string_view user_id) {
    return "cross_signing.identity:" + std::string(user_id);
}
std::string seed_key(CrossSigningUsage usage) {
    return "cross_signing.private:" + std::string(usage_name(usage));
}
std::string identity_trust_key(std::string_view user_id) {
    return "trust.identity:" + std::string(user_id);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Keeps a store failure (an error) apart from a missing record (an empty optional). The value is
// copied into an ordinary string, so load_private_key does not use this for seeds.
std::expected<std::optional<std::string>, Error> load_text(const CryptoStore& store,
                                                           const std::string& key) {
    auto value = store.get(key);
    if (!value)
        return std::unexpected(std::move(value.error()));
    if (!*value)
        return std::nullopt;
    return std::string((*value)->view());
}

// The identity in an answer, checked: the master key the user's own, the other keys signed by
// it; nothing when a check fails.
std::optional<StoredIdentity> read_identity(const std::string& user_id, const json& master,
                                            const json* self_signing, const json* user_signing,
                                            const std::map<std::string, json>* devices) {
    auto master_key = read_cross_signing_key(master, user_id, CrossSigningUsage::master);
    // The self-signing key is required, while the master key needs no signature here: it is the
    // root the other keys are checked against.
    if (!master_key || self_signing == nullptr)
        return std::nullopt;
    const std::string master_id = "ed25519:" + *master_key;
    auto self_key = read_cross_signing_key(*self_signing, user_id, CrossSigningUsage::self_signing);
    if (!self_key || !signature_verifies(*self_signing, user_id, master_id, *master_key))
        return std::nullopt;
    StoredIdentity out{master, *master_key, *self_key, std::nullopt, {}};
    // A missing user-signing key is fine, but one that is present and fails its check refuses the
    // whole identity, not just that key.
    if (user_signing != nullptr) {
        auto user_key =
            read_cross_signing_key(*user_signing, user_id, CrossSigningUsage::user_signing);
        if (!user_key || !signature_verifies(*user_signing, user_id, master_id, *master_key))
            return std::nullopt;
        out.user_signing_key = *user_key;
    }
    if (devices != nullptr)
        for (const auto& [device_id, keys] : *devices) {
            auto device = read_device_keys(keys, user_id, device_id);
            // A device that fails either check is left out and the identity still stands. Its
            // Ed25519 key is kept beside its ID, so a device reusing the ID with another key can
            // be told apart.
            if (device && signature_verifies(keys, user_id, "ed25519:" + *self_key, *self_key))
                out.signed_devices.emplace(device_id, device->ed25519);
        }
    return out;
}

} // namespace

std::expected<IdentityAnswer, Error> apply_identity_answer(CryptoStore& store,
                                                           const std::string& user_id,
                                                           const KeysQueryAnswer& answer) {
    const auto master = answer.master_keys.find(user_id);
    // Absence from the answer counts as having no identity and erases the record, so the answer
    // must come from a query that covered this user.
    if (master == answer.master_keys.end()) {
        if (auto removed = store.remove(identity_key(user_id)); !removed)
            return std::unexpected(std::move(removed.error()));
        return IdentityAnswer::none;
    }
    const auto find = [&](const std::map<std::string, json>& keys) -> const json* {
        const auto it = keys.find(user_id);
        return it == keys.end() ? nullptr : &it->second;
    };
    const auto devices = answer.device_keys.find(user_id);
    auto identity = read_identity(user_id, master->second, find(answer.self_signing_keys),
                                  find(answer.user_signing_keys),
                                  devices == answer.device_keys.end() ? nullptr : &devices->second);
    // Nothing is written yet, so an earlier record survives. A refusal is a result and not an
    // Error; the caller has to look at the value.
    if (!identity)
        return IdentityAnswer::refused;
    // The master key is kept as its whole object, the others as bare public keys. The record is
    // built from this answer alone, so a device whose signature is gone is not carried over.
    json record = {{"master", identity->master},
                   {"self_signing", identity->self_signing_key},
                   {"signed_devices", identity->signed_devices}};
    if (identity->user_signing_key)
        record["user_signing"] = *identity->user_signing_key;
    if (auto saved = store.put(identity_key(user_id), bytes_of(record.dump())); !saved)
        return std::unexpected(std::move(saved.error()));
    return IdentityAnswer::stored;
}

std::expected<std::optional<StoredIdentity>, Error> load_identity(const CryptoStore& store,
                                                                  std::string_view user_id) {
    auto text = load_text(store, identity_key(user_id));
    if (!text)
        return std::unexpected(std::move(text.error()));
    if (!*text)
        return std::nullopt;
    // A broken record must not pass for a user without an identity, which is the empty optional
    // above.
    const auto damaged = [] {
        return std::unexpected(Error::make(ErrorKind::store_damaged, "unreadable identity record"));
    };
    auto record = parse_json_limited(**text);
    if (!record || !record->is_object())
        return damaged();
    const std::string user(user_id);
    const auto master = record->find("master");
    const auto self_signing = record->find("self_signing");
    const auto signed_devices = record->find("signed_devices");
    if (master == record->end() || self_signing == record->end() || !self_signing->is_string() ||
        signed_devices == record->end() || !signed_devices->is_object())
        return damaged();
    // The master public key is derived from the stored object again, which rechecks owner and
    // usage: a record filed under another user's name comes out as damaged.
    auto master_key = read_cross_signing_key(*master, user, CrossSigningUsage::master);
    if (!master_key)
        return damaged();
    StoredIdentity out{*master, *master_key, self_signing->get<std::string>(), std::nullopt, {}};
    if (const auto user_signing = record->find("user_signing");
        user_signing != record->end() && user_signing->is_string())
        out.user_signing_key = user_signing->get<std::string>();
    // An entry that is not a string is skipped, so that device merely counts as unsigned and the
    // rest of the record stays usable.
    for (const auto& [device_id, key] : signed_devices->items())
        if (key.is_string())
            out.signed_devices.emplace(device_id, key.get<std::string>());
    return out;
}

std::expected<std::optional<CrossSigningKey>, Error> load_private_key(const CryptoStore& store,
                                                                      CrossSigningUsage usage) {
    auto seed = store.get(seed_key(usage));
    if (!seed)
        return std::unexpected(std::move(seed.error()));
    if (!*seed)
        return std::nullopt;
    // The seed alone rebuilds the pair, so no public key is stored with it. Failures become
    // store_damaged because the bad bytes come from the store, not from a caller's argument.
    auto key = CrossSigningKey::from_seed((*seed)->bytes());
    if (!key)
        return std::unexpected(
            Error::make(ErrorKind::store_damaged, "unreadable cross-signing key record"));
    return std::move(*key);
}

std::expected<void, Error> save_private_key(CryptoStore& store, CrossSigningUsage usage,
                                            const CrossSigningKey& key) {
    return store.put(seed_key(usage), key.seed().bytes());
}

// Gives the master key that was trusted, not a yes or no: the caller must compare it with the
// identity's present master key, since trust does not pass to a replacement.
std::expected<std::optional<std::string>, Error> load_identity_trust(const CryptoStore& store,
                                                                     std::string_view user_id) {
    return load_text(store, identity_trust_key(user_id));
}

std::expected<void, Error> save_identity_trust(CryptoStore& store, std::string_view user_id,
                                               std::string_view master_key) {
    return store.put(identity_trust_key(user_id), bytes_of(master_key));
}

} // namespace pomeli::mx
