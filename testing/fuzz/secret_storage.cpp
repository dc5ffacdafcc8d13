// Secret storage as the account data holds it: a key description, the secrets encrypted under
// the key, and the recovery key and passphrase the user types. A key is taken only after its
// description's check; a secret opens only with its name and MAC; what is stored opens again.
//
// Input: a byte choosing the road, then the JSON, the passphrase or the secret.
#include "matrix-client/src/crypto/secret_storage.hpp"
#include "matrix-client/src/crypto/secret_encoding.hpp"
#include "testing/fuzz/fuzz_support.hpp"

#include <algorithm>
#include <string>

using namespace pomeli;

namespace {

// The key the corpus's descriptions and secrets were made with.
const mx::SecretBuffer& storage_key() {
    static const auto key = [] {
        mx::SecretBuffer bytes(32);
        bytes.resize(32);
        for (std::size_t i = 0; i < 32; ++i)
            bytes.mutable_bytes()[i] = static_cast<std::uint8_t>(0x40 + i);
        return bytes;
    }();
    return key;
}

// Enough rounds to run the derivation, few enough to keep each input quick; the bound on what a
// description may ask for is the reader's own.
constexpr std::uint32_t fuzz_passphrase_rounds = 64;

void description(std::string_view text) {
    const auto content = fuzz::as_json(text);
    if (!content)
        return;
    const auto info = mx::read_key_description("key", *content);
    if (!info)
        return;
    FUZZ_CHECK(info->key_id == "key");
    (void)mx::check_storage_key(*info, storage_key());
    if (info->passphrase && info->passphrase->iterations <= fuzz_passphrase_rounds) {
        const auto derived = mx::storage_key_from_passphrase(*info->passphrase, "passphrase");
        if (derived)
            FUZZ_CHECK(derived->size() == 32);
    }
}

void secret(std::string_view text, std::string_view name) {
    const auto encrypted = fuzz::as_json(text);
    if (!encrypted)
        return;
    const auto opened = mx::decrypt_secret(storage_key(), name, *encrypted);
    if (!opened)
        return;
    // Stored under another name it is another secret.
    FUZZ_CHECK(!mx::decrypt_secret(storage_key(), std::string(name) + ".other", *encrypted));
}

void round_trip(std::string_view plain) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    const auto sealed = mx::encrypt_secret(storage_key(), "m.megolm_backup.v1", bytes);
    FUZZ_CHECK(sealed.has_value());
    const auto opened = mx::decrypt_secret(storage_key(), "m.megolm_backup.v1", *sealed);
    FUZZ_CHECK(opened && std::ranges::equal(opened->bytes(), bytes));
    const auto described = mx::describe_storage_key(storage_key());
    FUZZ_CHECK(described.has_value());
    const auto info = mx::read_key_description("key", *described);
    FUZZ_CHECK(info && mx::check_storage_key(*info, storage_key()).has_value());
}

void passphrase(std::string_view text) {
    mx::SecretStoragePassphrase info;
    info.salt = "salt";
    info.iterations = 1;
    const auto one = mx::storage_key_from_passphrase(info, text);
    const auto two = mx::storage_key_from_passphrase(info, text);
    FUZZ_CHECK(one && two && std::ranges::equal(one->bytes(), two->bytes()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [selector, text] = fuzz::take_choice(data, size);
    switch (selector % 5) {
    case 0:
        description(text);
        break;
    case 1:
        secret(text, "m.cross_signing.master");
        break;
    case 2:
        secret(text, mx::backup_secret_name);
        break;
    case 3:
        round_trip(text);
        break;
    default:
        passphrase(text);
        if (const auto key = mx::decode_recovery_key(text)) {
            mx::SecretStorageKeyInfo info;
            info.key_id = "key";
            info.algorithm = mx::secret_storage_algorithm;
            FUZZ_CHECK(mx::check_storage_key(info, *key).has_value());
        }
        break;
    }
    return 0;
}
