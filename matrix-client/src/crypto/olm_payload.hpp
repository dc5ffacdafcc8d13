// The checks every decrypted Olm payload passes before anything reads it: it was meant for this
// device, by the user the server delivered it from, and claims the keys the sender's device has.
// A payload that fails any of them is dropped: accepting it would let a server or another user
// replay one device's message as another's. The crypto area's own header.
#pragma once

#include "matrix-client/src/crypto/olm_machine.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace pomeli::mx {

enum class PayloadRejection : std::uint8_t {
    not_an_object,       // not JSON, or no `type` string and `content` object
    wrong_sender,        // `sender` is not the user the to-device event came from
    wrong_recipient,     // `recipient` is not our user
    wrong_recipient_key, // `recipient_keys.ed25519` is not our device's key
    no_sender_key,       // `keys.ed25519` missing
    sender_key_mismatch, // the sender's known device with this Curve25519 key has another Ed25519
};

struct PayloadContext {
    std::string_view delivered_sender;  // the to-device event's `sender`
    std::string_view sender_curve25519; // the key the Olm session runs with
    std::string_view own_user_id;
    std::string_view own_ed25519;
    // The sender's device with that Curve25519 key, when its list is known.
    const DeviceKeys* sender_device = nullptr;
};

std::expected<DecryptedToDevice, PayloadRejection> check_olm_payload(std::string_view plaintext,
                                                                     const PayloadContext& context);

} // namespace pomeli::mx
