// The text forms secrets take in secret storage and key backup: base64 (written unpadded, read
// with or without padding) and the recovery key's base58 form with its two-byte prefix and
// parity byte, spaced in groups of four for reading aloud. The crypto area's own header.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

// Unpadded standard base64.
std::string base64_encode(std::span<const std::uint8_t> bytes);
SecretBuffer base64_encode_secret(std::span<const std::uint8_t> bytes);
// Standard base64, padded or not; nothing for anything else.
std::optional<SecretBuffer> base64_decode(std::string_view text);
// The same answer for text that holds nothing secret (ciphertexts, public keys): a table
// lookup per character, several times as fast as the constant-time decoding a key needs, whose
// timing says nothing of the characters.
std::optional<std::vector<std::uint8_t>> base64_decode_public(std::string_view text);

inline constexpr std::size_t recovery_key_bytes = 32;

// "EsTc 5rr1 …": the prefix 0x8B 0x01, the key, and the XOR of all of those as parity, in
// base58. Wiped buffer in, wiped buffer out.
SecretBuffer encode_recovery_key(std::span<const std::uint8_t> key);
// The 32-byte key, or nothing when the text (white space ignored) is not base58, has another
// prefix or length, or its parity does not match.
std::optional<SecretBuffer> decode_recovery_key(std::string_view text);

} // namespace pomeli::mx
