// Where a message's media lives: a plain content URI, or an encrypted file with the key, counter
// block and ciphertext hash that open it.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/identifiers.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace pomeli::mx {

// The longest server part a media URI may have, in bytes.
inline constexpr std::size_t max_mxc_server_bytes = 249;

// An "mxc://server/media" URI that starts so, has a "/" after its server part, whose server
// part is at most 249 bytes, and that passes ContentUri's own syntax; nothing otherwise.
std::optional<ContentUri> parse_mxc_uri(std::string_view text);

struct EncryptedFile {
    ContentUri url;
    std::array<std::uint8_t, 32> key{}; // AES-256
    std::array<std::uint8_t, 16> iv{};  // the initial counter block
    std::array<std::uint8_t, 32> sha256{};
};

using MediaSource = std::variant<ContentUri, EncryptedFile>;

const ContentUri& media_uri(const MediaSource& source);

// The EncryptedFile object of a message ("file", "thumbnail_file"): version "v2", a JWK of type
// "oct" for "A256CTR" that may encrypt and decrypt, a 32-byte key, a 16-byte counter block, a
// SHA-256 hash and a usable media URI. bad_response naming the first fault otherwise.
std::expected<EncryptedFile, Error> parse_encrypted_file(const nlohmann::json& object);

// The ciphertext's SHA-256 is checked first, so not one byte of a file the server changed is
// ever decrypted or handed on; then AES-256-CTR. bad_response when the hash differs.
std::expected<std::vector<std::uint8_t>, Error>
decrypt_attachment(const EncryptedFile& file, std::span<const std::uint8_t> ciphertext);

} // namespace pomeli::mx
