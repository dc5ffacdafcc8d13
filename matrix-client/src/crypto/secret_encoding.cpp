// Base64 through libsodium, and through a plain table for what is not secret; base58 by hand,
// since nothing in our dependencies has it. Every intermediate buffer of a key is a wiping one.
#include "matrix-client/src/crypto/secret_encoding.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace pomeli::mx {

namespace {

constexpr std::string_view base58_alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::array<std::uint8_t, 2> recovery_prefix = {0x8b, 0x01};
constexpr std::size_t recovery_payload = recovery_prefix.size() + recovery_key_bytes + 1;

int base58_digit(char c) {
    const auto at = base58_alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    auto secret = base64_encode_secret(bytes);
    return std::string(secret.view());
}

SecretBuffer base64_encode_secret(std::span<const std::uint8_t> bytes) {
    const auto length =
        sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    SecretBuffer out(length);
    out.resize(length);
    sodium_bin2base64(reinterpret_cast<char*>(out.data()), length, bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    out.resize(length - 1); // without the terminating zero
    return out;
}

std::optional<SecretBuffer> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // libsodium reads any byte above 0x7f as a digit. Looked for over the whole text, so the
    // time taken says nothing of where such a byte stands.
    unsigned char high = 0;
    for (const char c : text)
        high |= static_cast<unsigned char>(c);
    if ((high & 0x80) != 0)
        return std::nullopt;
    SecretBuffer out(text.size() * 3 / 4 + 3);
    out.resize(out.capacity());
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode_public(std::string_view text) {
    static constexpr auto digits = [] {
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::array<std::int8_t, 256> table{};
        table.fill(-1);
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return table;
    }();
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    unsigned count = 0;
    for (const char c : text) {
        const auto digit = digits[static_cast<unsigned char>(c)];
        if (digit < 0)
            return std::nullopt;
        bits = ((bits << 6) | static_cast<std::uint32_t>(digit)) & 0xffffff;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    // As libsodium refuses them: a lone last character, and leftover bits that are not zero.
    if (count > 4 || (bits & ((1u << count) - 1)) != 0)
        return std::nullopt;
    return out;
}

SecretBuffer encode_recovery_key(std::span<const std::uint8_t> key) {
    SecretBuffer payload(recovery_payload);
    payload.append(recovery_prefix);
    payload.append(key);
    std::uint8_t parity = 0;
    for (const auto byte : payload.bytes())
        parity ^= byte;
    payload.append(std::span<const std::uint8_t>(&parity, 1));
    parity = 0;

    // Base58 digits, least significant first, by repeated division of the big number.
    SecretBuffer digits(payload.size() * 2);
    digits.resize(digits.capacity());
    std::size_t count = 0;
    for (const auto byte : payload.bytes()) {
        unsigned carry = byte;
        for (std::size_t i = 0; i < count; ++i) {
            carry += static_cast<unsigned>(digits.data()[i]) << 8;
            digits.data()[i] = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.data()[count++] = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
    }
    // Leading zero bytes are leading "1"s; the prefix has none, but the form says so.
    for (const auto byte : payload.bytes()) {
        if (byte != 0)
            break;
        digits.data()[count++] = 0;
    }
    SecretBuffer out(count + count / 4 + 1);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && i % 4 == 0)
            out.append(std::string_view(" "));
        const char c = base58_alphabet[digits.data()[count - 1 - i]];
        out.append(std::string_view(&c, 1));
    }
    return out;
}

std::optional<SecretBuffer> decode_recovery_key(std::string_view text) {
    // Big-endian bytes of the number, built digit by digit.
    SecretBuffer bytes(text.size() + 1);
    bytes.resize(bytes.capacity());
    std::size_t count = 0;
    std::size_t leading_ones = 0;
    bool seen_digit = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        const int digit = base58_digit(c);
        if (digit < 0)
            return std::nullopt;
        if (!seen_digit && digit == 0) {
            ++leading_ones;
            continue;
        }
        seen_digit = true;
        unsigned carry = static_cast<unsigned>(digit);
        // Little-endian in the buffer while building.
        for (std::size_t i = 0; i < count; ++i) {
            carry += static_cast<unsigned>(bytes.data()[i]) * 58;
            bytes.data()[i] = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            if (count >= bytes.size())
                return std::nullopt;
            bytes.data()[count++] = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
    }
    if (leading_ones + count != recovery_payload || leading_ones > 0)
        return std::nullopt;
    SecretBuffer payload(recovery_payload);
    payload.resize(recovery_payload);
    for (std::size_t i = 0; i < count; ++i)
        payload.data()[i] = bytes.data()[count - 1 - i];
    std::uint8_t parity = 0;
    for (const auto byte : payload.bytes())
        parity ^= byte;
    if (parity != 0 || payload.data()[0] != recovery_prefix[0] ||
        payload.data()[1] != recovery_prefix[1])
        return std::nullopt;
    return SecretBuffer::copy_of(
        payload.bytes().subspan(recovery_prefix.size(), recovery_key_bytes));
}

} // namespace pomeli::mx
