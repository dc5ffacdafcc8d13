// Cross-signing key pairs over libolm's PK signing.
#include "matrix-client/src/crypto/cross_signing_keys.hpp"

#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"

#include <sodium.h>

#include <vector>

namespace pomeli::mx {
namespace {

// Makes Ed25519 signing pairs from 32-byte seeds, signs text and JSON with them, and converts keys
// and seeds to and from their published and stored forms. generate draws a seed and hands it to
// from_seed, where handle, kept seed and public key are put together from the same bytes.
// sign_json rests on sign, and what key_object returns is unsigned until it goes through
// sign_json.
constexpr std::size_t seed_size = 32;

// The handle has to be the one the failed call used, since libolm keeps its last error per object.
Error signing_error(const OlmPkSigningHandle& handle, std::string_view what) {
    return Error::make(ErrorKind::olm,
                       std::string(what) + ": " + olm_pk_signing_last_error(handle.get()));
}

} // namespace

std::string_view usage_name(CrossSigningUsage usage) {
    switch (usage) {
    case CrossSigningUsage::master:
        return "master";
    case CrossSigningUsage::self_signing:
        return "self_signing";
    case CrossSigningUsage::user_signing:
        return "user_signing";
    }
    return "master";
}

std::expected<CrossSigningKey, Error> CrossSigningKey::generate() {
    auto seed = olm_random(olm_pk_signing_seed_length());
    if (!seed)
        return std::unexpected(std::move(seed.error()));
    return from_seed(seed->bytes());
}

std::expected<CrossSigningKey, Error>
CrossSigningKey::from_seed(std::span<const std::uint8_t> seed) {
    // The second test holds seed_size against the linked libolm. It also covers generate, which
    // draws as many bytes as libolm asks for: any length but 32 ends here.
    if (seed.size() != seed_size || olm_pk_signing_seed_length() != seed_size)
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "a cross-signing seed is 32 bytes"));
    OlmPkSigningHandle handle;
    // The span stays the caller's, so the key owns a copy; seed() returns these same bytes, and
    // saving them is enough to rebuild the pair.
    auto kept = SecretBuffer::copy_of(seed);
    std::vector<char> public_key(olm_pk_signing_public_key_length());
    if (olm_pk_signing_key_from_seed(handle.get(), public_key.data(), public_key.size(),
                                     kept.data(), kept.size()) == olm_error())
        return std::unexpected(signing_error(handle, "cross-signing key"));
    return CrossSigningKey(std::move(handle), std::move(kept),
                           std::string(public_key.begin(), public_key.end()));
}

std::expected<std::string, Error> CrossSigningKey::sign(std::string_view message) const {
    std::string signature(olm_pk_signature_length(), '\0');
    if (olm_pk_sign(handle_.get(), reinterpret_cast<const std::uint8_t*>(message.data()),
                    message.size(), reinterpret_cast<std::uint8_t*>(signature.data()),
                    signature.size()) == olm_error())
        return std::unexpected(signing_error(handle_, "cross-signing signature"));
    return signature;
}

std::expected<nlohmann::json, Error> CrossSigningKey::sign_json(nlohmann::json object,
                                                                std::string_view user_id) const {
    auto message = signed_part(object);
    if (!message)
        return std::unexpected(std::move(message.error()));
    auto signature = sign(*message);
    if (!signature)
        return std::unexpected(std::move(signature.error()));
    // Indexing creates a null member when there is none, and any non-object is replaced.
    // Signatures under other users or key IDs stay, while an earlier one by this key is
    // overwritten.
    auto& signatures = object["signatures"];
    if (!signatures.is_object())
        signatures = nlohmann::json::object();
    signatures[std::string(user_id)]["ed25519:" + public_key_] = std::move(*signature);
    return object;
}

nlohmann::json CrossSigningKey::key_object(std::string_view user_id,
                                           CrossSigningUsage usage) const {
    return {{"user_id", user_id},
            {"usage", nlohmann::json::array({usage_name(usage)})},
            {"keys", {{"ed25519:" + public_key_, public_key_}}}};
}

// Checks form and owner but no signature; a caller that needs proof has to verify that itself.
std::optional<std::string> read_cross_signing_key(const nlohmann::json& key,
                                                  std::string_view user_id,
                                                  CrossSigningUsage usage) {
    if (!key.is_object())
        return std::nullopt;
    const auto* owner = json_member(key, "user_id");
    const auto* usages = json_member(key, "usage");
    const auto* keys = json_member(key, "keys");
    if (owner == nullptr || !owner->is_string() || owner->get_ref<const std::string&>() != user_id)
        return std::nullopt;
    if (usages == nullptr || !usages->is_array() ||
        std::ranges::find(*usages, nlohmann::json(usage_name(usage))) == usages->end())
        return std::nullopt;
    if (keys == nullptr || !keys->is_object() || keys->size() != 1)
        return std::nullopt;
    const auto entry = keys->begin();
    const std::string& key_id = entry.key();
    const auto& value = entry.value();
    if (!value.is_string())
        return std::nullopt;
    const auto& public_key = value.get_ref<const std::string&>();
    // The ID must repeat the key: "ed25519:abc" with "abc" gives abc, with "abd" nothing. Callers
    // can then rebuild the ID from the returned key alone.
    if (public_key.empty() || key_id != "ed25519:" + public_key)
        return std::nullopt;
    return public_key;
}

SecretBuffer seed_to_base64(const SecretBuffer& seed) {
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    // The length counts a terminating NUL: a 32-byte seed makes 43 characters, so 44 here, and the
    // last resize drops the NUL.
    const std::size_t with_nul = sodium_base64_ENCODED_LEN(seed.size(), variant);
    SecretBuffer text(with_nul);
    text.resize(with_nul);
    sodium_bin2base64(reinterpret_cast<char*>(text.data()), with_nul, seed.data(), seed.size(),
                      variant);
    text.resize(with_nul - 1);
    return text;
}

std::expected<SecretBuffer, Error> seed_from_base64(std::string_view text) {
    // Padded or not: what another client stored is read either way.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // The spare byte lets a 33-byte value decode in full and fail the length check; a longer one
    // does not fit and sodium reports it.
    SecretBuffer seed(seed_size + 1);
    seed.resize(seed_size + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium stops at the first character outside the alphabet without
    // failing, so a good seed followed by stray text is caught only by comparing end with the end
    // of the text.
    if (sodium_base642bin(seed.data(), seed.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size() || length != seed_size)
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "not the base64 of a cross-signing seed"));
    seed.resize(seed_size);
    return seed;
}

} // namespace pomeli::mx
