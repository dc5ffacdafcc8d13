// What the crypto store keeps of cross-signing: the private keys' seeds, each user's checked
// identity with the devices its self-signing key signed, and which identities the user verified
// here. The crypto area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/crypto/cross_signing_keys.hpp"
#include "matrix-client/src/crypto/keys_api.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::mx {

class CryptoStore;

struct StoredIdentity {
    nlohmann::json master; // the master key object as published, its signatures included
    std::string master_key;
    std::string self_signing_key;
    std::optional<std::string> user_signing_key;
    // Device ID to the Ed25519 key the self-signing key signed it with.
    std::map<std::string, std::string> signed_devices;
};

enum class IdentityAnswer : std::uint8_t {
    stored,  // checked and kept
    none,    // the user has no identity: anything kept before is forgotten
    refused, // a signature does not hold: what was kept before stays
};

// Takes `user_id`'s identity from a key query answer.
std::expected<IdentityAnswer, Error> apply_identity_answer(CryptoStore& store,
                                                           const std::string& user_id,
                                                           const KeysQueryAnswer& answer);
std::expected<std::optional<StoredIdentity>, Error> load_identity(const CryptoStore& store,
                                                                  std::string_view user_id);

std::expected<std::optional<CrossSigningKey>, Error> load_private_key(const CryptoStore& store,
                                                                      CrossSigningUsage usage);
std::expected<void, Error> save_private_key(CryptoStore& store, CrossSigningUsage usage,
                                            const CrossSigningKey& key);

// The master key of a user's identity as the user verified it here.
std::expected<std::optional<std::string>, Error> load_identity_trust(const CryptoStore& store,
                                                                     std::string_view user_id);
std::expected<void, Error> save_identity_trust(CryptoStore& store, std::string_view user_id,
                                               std::string_view master_key);

} // namespace pomeli::mx
