// One cross-signing key pair (master, self-signing or user-signing) over libolm's PK signing:
// made from a fresh or a kept 32-byte seed, it signs JSON objects and describes itself as the
// key object the server publishes. The crypto area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/crypto/olm_handles.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pomeli::mx {

enum class CrossSigningUsage : std::uint8_t { master, self_signing, user_signing };

// "master", "self_signing", "user_signing": the usage a key object names.
std::string_view usage_name(CrossSigningUsage usage);

class CrossSigningKey {
  public:
    // A new key from fresh randomness. store_io when there is none.
    static std::expected<CrossSigningKey, Error> generate();
    // The key a seed makes; invalid_input when the seed is not 32 bytes.
    static std::expected<CrossSigningKey, Error> from_seed(std::span<const std::uint8_t> seed);

    const std::string& public_key() const { return public_key_; } // unpadded base64
    const SecretBuffer& seed() const { return seed_; }

    // The unpadded base64 signature of `message`.
    std::expected<std::string, Error> sign(std::string_view message) const;
    // `object` with this key's signature added under `user_id` and "ed25519:<public key>".
    std::expected<nlohmann::json, Error> sign_json(nlohmann::json object,
                                                   std::string_view user_id) const;
    // {"user_id", "usage": [usage], "keys": {"ed25519:<key>": key}}, not yet signed.
    nlohmann::json key_object(std::string_view user_id, CrossSigningUsage usage) const;

  private:
    CrossSigningKey(OlmPkSigningHandle handle, SecretBuffer seed, std::string public_key)
        : handle_(std::move(handle)), seed_(std::move(seed)), public_key_(std::move(public_key)) {}

    OlmPkSigningHandle handle_;
    SecretBuffer seed_;
    std::string public_key_;
};

// The public key of a published key object of `user_id` with `usage`: nothing when the owner or
// the usage is not that, or it does not hold exactly one Ed25519 key.
std::optional<std::string> read_cross_signing_key(const nlohmann::json& key,
                                                  std::string_view user_id,
                                                  CrossSigningUsage usage);

// A seed as unpadded base64 (the form secret storage keeps it in) and back; the text never
// leaves a secret buffer. invalid_input when the text is not the base64 of 32 bytes.
SecretBuffer seed_to_base64(const SecretBuffer& seed);
std::expected<SecretBuffer, Error> seed_from_base64(std::string_view text);

} // namespace pomeli::mx
