// AES-256-CTR and SHA-256 through OpenSSL, as an independent sender would use them.
#include "testing/encrypted_media.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace pomeli::testing {
namespace {

// EVP_EncodeBlock writes four characters for every started group of three bytes and then a NUL,
// which the extra byte makes room for and the returned length leaves out. For a 32-byte key that
// is a buffer of 45, 44 characters written, and 43 left once the single '=' is stripped.
std::string base64(const unsigned char* data, std::size_t size, bool url_safe) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    // Only the JSON Web Key's "k" uses the URL-safe alphabet; the counter block and the hash keep
    // '+' and '/'.
    if (url_safe)
        for (char& c : out)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

} // namespace

EncryptedMedia encrypt_media(const std::string& plain) {
    // The bytes run from 0xA0 to 0xBF, the same on each call, so equal input gives equal
    // ciphertext.
    std::array<unsigned char, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(0xA0 + i);
    // A random-looking first half and a zero counter half, as senders must make it.
    std::array<unsigned char, 16> iv = {0x13, 0x57, 0x9b, 0xdf, 0x24, 0x68, 0xac, 0xe0};

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    // Counter mode is a stream cipher: the output is exactly as long as the input, with no
    // padding, so one update call yields all of it.
    std::string ciphertext(plain.size(), '\0');
    int written = 0;
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(ciphertext.data()),
                          &written, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1)
        throw std::runtime_error("AES-CTR failed");
    // The hash covers the ciphertext, not the plain text, so a receiver can check a download
    // before decrypting it. It has to be taken before the string is moved into the result.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size(),
           digest.data());

    EncryptedMedia out;
    out.ciphertext = std::move(ciphertext);
    out.file = {
        {"v", "v2"},
        {"key",
         {{"kty", "oct"},
          {"key_ops", {"encrypt", "decrypt"}},
          {"alg", "A256CTR"},
          {"k", base64(key.data(), key.size(), true)},
          {"ext", true}}},
        {"iv", base64(iv.data(), iv.size(), false)},
        {"hashes", {{"sha256", base64(digest.data(), digest.size(), false)}}},
    };
    return out;
}

} // namespace pomeli::testing
