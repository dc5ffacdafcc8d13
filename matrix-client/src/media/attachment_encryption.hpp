// Encrypting a file for an encrypted room before it is uploaded: a fresh key and counter block
// per file, AES-256-CTR, and the SHA-256 of what the server will hold, so a reader can tell a
// changed file before decrypting a byte of it.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/identifiers.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace pomeli::mx {

struct EncryptedUpload {
    std::vector<std::uint8_t> ciphertext;
    std::array<std::uint8_t, 32> key{};
    // Random first half; the second half is the block counter and starts at zero, so no file
    // is long enough to wrap it.
    std::array<std::uint8_t, 16> iv{};
    std::array<std::uint8_t, 32> sha256{}; // of the ciphertext
};

// Failure: invalid_input when the cipher cannot be set up.
std::expected<EncryptedUpload, Error> encrypt_attachment(std::span<const std::uint8_t> plain);

// The message's `file` object for the uploaded ciphertext: version "v2", the key as a JWK.
nlohmann::json encrypted_file_json(const EncryptedUpload& upload, const ContentUri& url);

} // namespace pomeli::mx
