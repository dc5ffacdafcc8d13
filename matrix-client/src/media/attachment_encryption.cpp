// AES-256-CTR over a file with a key and counter block from the system's random source.
#include "matrix-client/src/media/attachment_encryption.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <limits>
#include <memory>
#include <string>

namespace pomeli::mx {
namespace {

// Encrypts a file held in memory and describes the result as the JSON object a message carries.
// encrypt_attachment fills one EncryptedUpload in order: random key and counter block, then
// ciphertext, then the hash over that ciphertext. Once the ciphertext has a URI,
// encrypted_file_json writes the same key, counter block and hash out as base64. The deleter here
// frees the cipher context on whichever path encryption returns.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::string base64(std::span<const std::uint8_t> bytes, int variant) {
    // The encoded length counts a closing NUL: 32 bytes give 43 characters and need room for 44.
    // The resize below cuts the NUL off, which would otherwise end up in the JSON.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.find('\0'));
    return out;
}

Error failed(const char* what) {
    return Error::make(ErrorKind::invalid_input, what);
}

} // namespace

std::expected<EncryptedUpload, Error> encrypt_attachment(std::span<const std::uint8_t> plain) {
    EncryptedUpload out;
    if (RAND_bytes(out.key.data(), static_cast<int>(out.key.size())) != 1 ||
        RAND_bytes(out.iv.data(), 8) != 1)
        return std::unexpected(failed("no random bytes for the file key"));
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, out.key.data(),
                                       out.iv.data()) != 1)
        return std::unexpected(failed("the file cipher could not be set up"));
    out.ciphertext.resize(plain.size());
    std::size_t offset = 0;
    // EVP takes an int length, so larger files go in slices. A slice need not be a multiple of 16
    // bytes, as the context keeps its place in the key stream between calls.
    constexpr std::size_t step = std::numeric_limits<int>::max() / 2;
    while (offset < plain.size()) {
        const auto length = std::min(step, plain.size() - offset);
        int written = 0;
        if (EVP_EncryptUpdate(context.get(), out.ciphertext.data() + offset, &written,
                              plain.data() + offset, static_cast<int>(length)) != 1 ||
            static_cast<std::size_t>(written) != length) {
            OPENSSL_cleanse(out.key.data(), out.key.size());
            return std::unexpected(failed("the file could not be encrypted"));
        }
        offset += length;
    }
    SHA256(out.ciphertext.data(), out.ciphertext.size(), out.sha256.data());
    return out;
}

// The key is in the URL-safe alphabet, the counter block and hash in the ordinary one.
// parse_encrypted_file decodes with the same pairing, so the two must change together.
nlohmann::json encrypted_file_json(const EncryptedUpload& upload, const ContentUri& url) {
    return {
        {"v", "v2"},
        {"url", url.str()},
        {"key",
         {{"kty", "oct"},
          {"key_ops", {"encrypt", "decrypt"}},
          {"alg", "A256CTR"},
          {"k", base64(upload.key, sodium_base64_VARIANT_URLSAFE_NO_PADDING)},
          {"ext", true}}},
        {"iv", base64(upload.iv, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)},
        {"hashes", {{"sha256", base64(upload.sha256, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)}}}};
}

} // namespace pomeli::mx
