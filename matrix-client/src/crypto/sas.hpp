// The short authentication string's cryptography over libolm: the ephemeral key pair of one
// verification, the commitment to it, the three decimal numbers and the MACs of the keys that
// the two devices vouch for. The crypto area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/crypto/olm_handles.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pomeli::mx {

// Who sent which half of a key agreement: the info texts bind the numbers and the MACs to both
// devices and to the one verification, so neither can be replayed into another.
struct SasParty {
    std::string user_id;
    std::string device_id;
    std::string public_key; // the ephemeral key of its m.key.verification.key, unpadded base64
};

class SasKeys {
  public:
    // Failures: olm (no randomness).
    static std::expected<SasKeys, Error> create();

    const std::string& public_key() const { return public_key_; }
    // The other device's ephemeral key; olm when it is not a Curve25519 key.
    std::expected<void, Error> set_their_key(std::string_view their_key);
    bool their_key_set() const { return their_key_set_; }

    // The three numbers both users compare, each 1000 to 9191.
    std::expected<std::array<std::uint16_t, 3>, Error>
    decimals(const SasParty& starter, const SasParty& accepter,
             std::string_view transaction_id) const;

    // The `hkdf-hmac-sha256.v2` MAC of `input` (a key, or the key IDs' list) under `info`.
    std::expected<std::string, Error> mac(std::string_view input, std::string_view info) const;

  private:
    SasKeys() = default;
    std::unique_ptr<OlmSasHandle> sas_;
    std::string public_key_;
    bool their_key_set_ = false;
};

// The numbers of five bytes of key agreement output, 13 bits each plus 1000.
std::array<std::uint16_t, 3> sas_decimals(std::span<const std::uint8_t, 5> bytes);

// The info text of a MAC sent by `sender_device` of `sender` to `receiver_device` of
// `receiver`, for the key `key_id` ("ed25519:DEVICE") or "KEY_IDS" for the list.
std::string sas_mac_info(std::string_view sender, std::string_view sender_device,
                         std::string_view receiver, std::string_view receiver_device,
                         std::string_view transaction_id, std::string_view key_id);

// The accepting device's commitment: SHA-256 of its public key followed by the canonical JSON
// of the start message's content, unpadded base64. Failures: invalid_input (content that has no
// canonical form).
std::expected<std::string, Error> sas_commitment(std::string_view public_key,
                                                 const nlohmann::json& start_content);

} // namespace pomeli::mx
