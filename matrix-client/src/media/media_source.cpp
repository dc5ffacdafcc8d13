// Media URIs and encrypted attachments.
#include "matrix-client/src/media/media_source.hpp"

#include "matrix-client/src/core/json_values.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <string>

namespace pomeli::mx {
namespace {

// Turns the media references found in messages into checked values and opens encrypted files.
// parse_mxc_uri guards plain URIs and also the URI inside an encrypted file; parse_encrypted_file
// copies key, counter block and hash into fixed-size arrays only when each has its exact length.
// decrypt_attachment relies on those sizes: it takes the parsed EncryptedFile with the downloaded
// bytes, compares the hash, and only then runs the cipher. Faults in the JSON are reported through
// one helper that gives them a common prefix.
Error malformed(std::string detail) {
    return Error::make(ErrorKind::bad_response, "encrypted file: " + std::move(detail));
}

// Unpadded base64 in the alphabet given; a sender's trailing padding is tolerated.
template <std::size_t N>
bool decode_exact(std::string_view text, int variant, std::array<std::uint8_t, N>& out) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    std::size_t length = 0;
    const char* end = nullptr;
    // Passing `end` makes libsodium stop at the first foreign character instead of failing, so
    // success here does not yet mean the whole text was read. More than N bytes of output is an
    // error, as `out` has no room for them.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          variant) != 0)
        return false;
    // Both checks are needed: the length refuses a short value, such as 42 characters (31 bytes)
    // where a 32-byte key takes 43, and the end position refuses trailing text after a full-length
    // value.
    return length == N && end == text.data() + text.size();
}

const std::string* string_member(const nlohmann::json& object, std::string_view name) {
    const auto* member = json_member(object, name);
    return member != nullptr && member->is_string() ? member->get_ptr<const std::string*>()
                                                    : nullptr;
}

// Frees the cipher context, and the key schedule inside it, on the early returns of
// decrypt_attachment as well as at its end.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

} // namespace

std::optional<ContentUri> parse_mxc_uri(std::string_view text) {
    constexpr std::string_view prefix = "mxc://";
    if (text.size() < prefix.size() || !text.starts_with(prefix))
        return std::nullopt;
    const auto slash = text.find('/', prefix.size());
    if (slash == std::string_view::npos || slash - prefix.size() > max_mxc_server_bytes)
        return std::nullopt;
    return ContentUri::parse(text);
}

// The reference points into `source` and lives no longer than it does.
const ContentUri& media_uri(const MediaSource& source) {
    if (const auto* file = std::get_if<EncryptedFile>(&source))
        return file->url;
    return std::get<ContentUri>(source);
}

std::expected<EncryptedFile, Error> parse_encrypted_file(const nlohmann::json& object) {
    if (!object.is_object())
        return std::unexpected(malformed("not an object"));
    const auto* version = string_member(object, "v");
    if (version == nullptr || *version != "v2")
        return std::unexpected(malformed("version is not v2"));
    const auto* url = string_member(object, "url");
    auto uri = url != nullptr ? parse_mxc_uri(*url) : std::nullopt;
    if (!uri)
        return std::unexpected(malformed("no usable media URI"));
    const auto* jwk = json_member(object, "key");
    if (jwk == nullptr || !jwk->is_object())
        return std::unexpected(malformed("no key"));
    const auto* kty = string_member(*jwk, "kty");
    const auto* alg = string_member(*jwk, "alg");
    if (kty == nullptr || *kty != "oct" || alg == nullptr || *alg != "A256CTR")
        return std::unexpected(malformed("key is not an A256CTR octet key"));
    const auto* ops = json_member(*jwk, "key_ops");
    // The key must list both operations; others beside them are ignored, and so are entries that
    // are not strings.
    const auto has_op = [&](std::string_view op) {
        return ops != nullptr && ops->is_array() &&
               std::any_of(ops->begin(), ops->end(), [&](const nlohmann::json& entry) {
                   return entry.is_string() && entry.get_ref<const std::string&>() == op;
               });
    };
    if (!has_op("encrypt") || !has_op("decrypt"))
        return std::unexpected(malformed("key may not encrypt and decrypt"));
    const auto* ext = json_member(*jwk, "ext");
    // Only the JSON boolean true passes; the string "true" or the number 1 does not.
    if (ext == nullptr || !ext->is_boolean() || !ext->get<bool>())
        return std::unexpected(malformed("key is not extractable"));

    // The URI is moved in here, so `uri` must not be read below. The arrays start zeroed and are
    // filled next; a failed decode returns before the half-filled file can leave the function.
    EncryptedFile file{std::move(*uri), {}, {}, {}};
    const auto* k = string_member(*jwk, "k");
    if (k == nullptr || !decode_exact(*k, sodium_base64_VARIANT_URLSAFE_NO_PADDING, file.key))
        return std::unexpected(malformed("key is not 32 bytes of URL-safe base64"));
    const auto* iv = string_member(object, "iv");
    if (iv == nullptr || !decode_exact(*iv, sodium_base64_VARIANT_ORIGINAL_NO_PADDING, file.iv))
        return std::unexpected(malformed("counter block is not 16 bytes of base64"));
    const auto* hashes = json_member(object, "hashes");
    const auto* sha256 = hashes != nullptr ? string_member(*hashes, "sha256") : nullptr;
    if (sha256 == nullptr ||
        !decode_exact(*sha256, sodium_base64_VARIANT_ORIGINAL_NO_PADDING, file.sha256))
        return std::unexpected(malformed("no SHA-256 hash of 32 bytes"));
    return file;
}

std::expected<std::vector<std::uint8_t>, Error>
decrypt_attachment(const EncryptedFile& file, std::span<const std::uint8_t> ciphertext) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(ciphertext.data(), ciphertext.size(), digest.data());
    // An exact comparison of all 32 bytes whose running time does not depend on where they differ.
    // An empty download takes this check too, so it passes only if the message carries the hash of
    // no bytes.
    if (CRYPTO_memcmp(digest.data(), file.sha256.data(), digest.size()) != 0)
        return std::unexpected(
            Error::make(ErrorKind::bad_response, "encrypted file's hash does not match"));

    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, file.key.data(),
                                       file.iv.data()) != 1)
        return std::unexpected(Error::make(ErrorKind::transport, "AES-CTR unavailable"));
    std::vector<std::uint8_t> plain(ciphertext.size());
    // One call per slice, as the cipher takes an int length.
    constexpr std::size_t slice = 1 << 20;
    // The context carries the counter from slice to slice, so the calls must run in order on the
    // same context. A file of 2.5 MiB takes three: 1 MiB, 1 MiB and the remaining half.
    for (std::size_t offset = 0; offset < ciphertext.size(); offset += slice) {
        const auto length = static_cast<int>(std::min(slice, ciphertext.size() - offset));
        int written = 0;
        if (EVP_DecryptUpdate(context.get(), plain.data() + offset, &written,
                              ciphertext.data() + offset, length) != 1 ||
            written != length)
            return std::unexpected(Error::make(ErrorKind::transport, "AES-CTR failed"));
    }
    return plain;
}

} // namespace pomeli::mx
