// Secret storage: HKDF-SHA-256 splits the storage key into an AES-CTR key and an HMAC-SHA-256
// key per secret name; the account data holds IV, ciphertext and MAC.
#include "matrix-client/src/crypto/secret_storage.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/blocking.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/crypto/olm_handles.hpp"
#include "matrix-client/src/crypto/secret_encoding.hpp"
#include "matrix-client/src/http/matrix_request.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <array>
#include <memory>

// GCC 12 sees the coroutine frames' aligned allocation and sized delete as a mismatch; they are
// Asio's own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Locks secrets into Matrix account data and gets them back with one 32-byte storage key. That key
// either is decoded from recovery key text or is stretched from a passphrase; check_storage_key
// compares it with the MAC in the key's description before unlock keeps it. Reading and writing
// then derive a fresh AES and HMAC key pair from it for the secret's name, encrypt first and MAC
// the ciphertext. The SecretStorage coroutines add the network steps: open follows the default
// key's ID to its description, unlock must succeed before read or write, and create makes a new
// key, publishes it and returns storage already unlocked.
constexpr std::size_t key_bytes = 32;
constexpr std::size_t iv_bytes = 16;
// A passphrase key with more rounds than this would hold the worker for minutes; the account data
// saying so is not to be trusted that far.
constexpr std::uint32_t max_passphrase_iterations = 10'000'000;

// For trouble with the stored data or the cryptography. The kind matters: unlock gives up at once
// on this one.
Error storage_failure(std::string detail) {
    return Error::make(ErrorKind::secret_storage, std::move(detail));
}

// For a key or passphrase that is at fault. unlock looks for this kind to decide whether text that
// failed as a recovery key is worth trying as a passphrase.
Error key_refused(std::string detail) {
    return Error::make(ErrorKind::recovery_key, std::move(detail));
}

// Both buffers start empty with room for 32 bytes; derive appends to them.
struct DerivedKeys {
    SecretBuffer aes{key_bytes};
    SecretBuffer mac{key_bytes};
};

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The secret's name goes in as the HKDF info, so the same storage key gives unrelated key pairs
// for different names, and a ciphertext moved under another name fails its MAC. The caller must
// pass the same name for encryption and decryption.
std::optional<DerivedKeys> derive(const SecretBuffer& key, std::string_view name) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    const std::array<std::uint8_t, 32> salt{};
    SecretBuffer out(2 * key_bytes);
    // EVP_PKEY_derive writes through the raw pointer, so the buffer needs its full size of 64
    // bytes beforehand. `length` goes in as the room available and comes back as the bytes
    // written, hence the comparison at the end of the chain.
    out.resize(out.capacity());
    std::size_t length = out.size();
    // The order is fixed: the context must be initialised before its parameters are set, and all
    // of them set before deriving. The chain stops at the first failure, and the smart pointer
    // frees the context on each way out.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(name.data()),
                                    static_cast<int>(name.size())) <= 0 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &length) <= 0 || length != out.size())
        return std::nullopt;
    DerivedKeys keys;
    // Bytes 0 to 31 are the AES key and 32 to 63 the MAC key. Swapping the halves would make
    // existing secrets unreadable.
    keys.aes.append(out.bytes().first(key_bytes));
    keys.mac.append(out.bytes().subspan(key_bytes));
    return keys;
}

// AES-CTR is its own inverse.
std::optional<SecretBuffer> aes_ctr(const SecretBuffer& key, std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> input) {
    // OpenSSL takes key and IV as bare pointers with no lengths, so callers must have made sure of
    // 32 and 16 bytes. check_storage_key and decrypt_secret refuse other IV sizes for this reason.
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    SecretBuffer out(input.size() + 16);
    out.resize(input.size());
    int written = 0;
    // CTR is a stream mode: the output is as long as the input, with no padding and so no final
    // call. Empty input skips the update, leaves `written` at 0 and yields an empty buffer rather
    // than a failure.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
        (!input.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &written, input.data(),
                                             static_cast<int>(input.size())) != 1) ||
        static_cast<std::size_t>(written) != input.size())
        return std::nullopt;
    return out;
}

std::array<std::uint8_t, 32> hmac_sha256(const SecretBuffer& key,
                                         std::span<const std::uint8_t> data) {
    // SHA-256 gives 32 bytes, which is exactly the array's size; `length` is there for the call
    // and not read afterwards.
    std::array<std::uint8_t, 32> mac{};
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
         mac.data(), &length);
    return mac;
}

// A missing member and one that is not a string both give nothing, so callers can't tell them
// apart. An empty string still counts as present.
std::optional<std::string> string_at(const json& object, std::string_view key) {
    const auto* member = json_member(object, key);
    if (!member || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

// The IV and MAC that prove `key` under `iv`: AES-CTR of 32 zero bytes, its MAC.
std::optional<std::array<std::uint8_t, 32>> zeros_mac(const SecretBuffer& key,
                                                      std::span<const std::uint8_t> iv) {
    auto keys = derive(key, "");
    if (!keys)
        return std::nullopt;
    const std::array<std::uint8_t, 32> zeros{};
    auto encrypted = aes_ctr(keys->aes, iv, zeros);
    if (!encrypted)
        return std::nullopt;
    // The MAC is taken over the ciphertext, so it depends on both derived keys, and one comparison
    // covers the two of them.
    return hmac_sha256(keys->mac, encrypted->bytes());
}

std::expected<SecretBuffer, Error> random_iv() {
    auto iv = olm_random(iv_bytes);
    if (!iv)
        return std::unexpected(iv.error());
    // Bit 63 cleared, so AES-CTR implementations that carry into the upper half agree.
    iv->data()[8] &= 0x7f;
    // Byte 8 is the first of the lower eight in the big-endian counter block, so its top bit is
    // bit 63: 0xff becomes 0x7f there. The lower half then has at least 2^63 blocks to go before
    // it could carry.
    return iv;
}

// The request comes without a body; put_account_data adds one. Answers are limited to 1,048,576
// bytes.
MatrixRequest account_data_request(std::string method, const std::string& user_id,
                                   std::string_view type, std::chrono::milliseconds timeout) {
    MatrixRequest request;
    request.method = std::move(method);
    request.path = {"_matrix",
                    "client",
                    "v3",
                    "user",
                    PathSegment::text(user_id),
                    "account_data",
                    PathSegment::text(type)};
    request.timeout = timeout;
    request.max_body_bytes = 1024 * 1024;
    return request;
}

// Token and homeserver are copied and the HTTP client is held by value before the call suspends,
// so nothing here reads the session pointer again while the request is under way.
asio::awaitable<std::expected<json, Error>> client_call(Client& client, MatrixRequest request) {
    auto http = client.http_client();
    const auto* session = client.session();
    if (!http || session == nullptr)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no signed-in client"));
    const auto token = SecretBuffer::copy_of(session->access_token.bytes());
    const Url homeserver = client.homeserver();
    co_return co_await matrix_call(*http, homeserver, &token, std::move(request));
}

} // namespace

// Fails only when the content is no object or has no algorithm string. Missing `iv` or `mac` stay
// empty for check_storage_key to deal with, and the algorithm's value is not judged here.
std::expected<SecretStorageKeyInfo, Error> read_key_description(std::string key_id,
                                                                const json& content) {
    if (!content.is_object())
        return std::unexpected(storage_failure("key description is not an object"));
    auto algorithm = string_at(content, "algorithm");
    if (!algorithm)
        return std::unexpected(storage_failure("key description without algorithm"));
    SecretStorageKeyInfo info{std::move(key_id), std::move(*algorithm), string_at(content, "iv"),
                              string_at(content, "mac"), std::nullopt};
    if (const auto* passphrase = json_member(content, "passphrase");
        passphrase && passphrase->is_object()) {
        auto kind = string_at(*passphrase, "algorithm");
        auto salt = string_at(*passphrase, "salt");
        const auto* iterations = json_member(*passphrase, "iterations");
        const auto* bits = json_member(*passphrase, "bits");
        // Missing or unusable iterations become 0, which the test below turns down. Missing bits
        // mean 256, but bits that are present and unusable become 0 and are turned down as well.
        const std::uint64_t rounds =
            iterations ? json_unsigned(*iterations).value_or(0) : std::uint64_t{0};
        const std::uint64_t bit_count = bits ? json_unsigned(*bits).value_or(0) : 256;
        // Parameters that fail are dropped without an error, so a recovery key can still open the
        // storage while a passphrase can't. The limits also keep both casts to 32 bits from losing
        // anything. A size such as 512 is kept here and refused later, in
        // storage_key_from_passphrase.
        if (kind && *kind == "m.pbkdf2" && salt && rounds > 0 &&
            rounds <= max_passphrase_iterations && bit_count > 0 && bit_count <= 1024)
            info.passphrase =
                SecretStoragePassphrase{std::move(*salt), static_cast<std::uint32_t>(rounds),
                                        static_cast<std::uint32_t>(bit_count)};
    }
    return info;
}

// Tells whether `key` is the one described, by computing the MAC again under the stored IV. The
// two error kinds separate a bad description from a wrong key, and unlock acts on the difference.
std::expected<void, Error> check_storage_key(const SecretStorageKeyInfo& info,
                                             const SecretBuffer& key) {
    if (info.algorithm != secret_storage_algorithm)
        return std::unexpected(storage_failure("secret storage key of another algorithm"));
    if (key.size() != key_bytes)
        return std::unexpected(key_refused("recovery key of the wrong length"));
    // Without both values there is nothing to compare, so a key of the right length is accepted. A
    // wrong one then shows up only when decrypt_secret finds that a MAC doesn't match.
    if (!info.iv || !info.mac)
        return {};
    const auto iv = base64_decode(*info.iv);
    const auto mac = base64_decode(*info.mac);
    if (!iv || iv->size() != iv_bytes || !mac)
        return std::unexpected(storage_failure("key description with a malformed check"));
    const auto expected = zeros_mac(key, iv->bytes());
    if (!expected)
        return std::unexpected(storage_failure("key check could not be computed"));
    // The sizes are compared first because CRYPTO_memcmp reads the same count from both sides and
    // a shorter stored MAC would be read past its end. Its running time doesn't depend on where
    // the bytes differ.
    if (mac->size() != expected->size() ||
        CRYPTO_memcmp(mac->data(), expected->data(), expected->size()) != 0)
        return std::unexpected(key_refused("recovery key does not match the secret storage key"));
    return {};
}

// Blocks for the whole derivation, so unlock runs it on the blocking executor.
std::expected<SecretBuffer, Error> storage_key_from_passphrase(const SecretStoragePassphrase& info,
                                                               std::string_view passphrase) {
    // 256 bits are the 32 bytes of a storage key; another size could not pass check_storage_key.
    if (info.iterations == 0 || info.bits != 256)
        return std::unexpected(key_refused("passphrase parameters give no key"));
    SecretBuffer key(key_bytes);
    key.resize(key_bytes);
    // The salt goes in as the characters of its text, not decoded from base64. The iteration count
    // fits an int because read_key_description caps it at 10,000,000.
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                          reinterpret_cast<const unsigned char*>(info.salt.data()),
                          static_cast<int>(info.salt.size()), static_cast<int>(info.iterations),
                          EVP_sha512(), static_cast<int>(key.size()), key.data()) != 1)
        return std::unexpected(key_refused("passphrase key derivation failed"));
    return key;
}

// Produces the fields that read_key_description and check_storage_key read back. The key itself is
// not among them.
std::expected<json, Error> describe_storage_key(const SecretBuffer& key) {
    auto iv = random_iv();
    if (!iv)
        return std::unexpected(iv.error());
    const auto mac = zeros_mac(key, iv->bytes());
    if (!mac)
        return std::unexpected(storage_failure("key check could not be computed"));
    return json{{"algorithm", secret_storage_algorithm},
                {"iv", base64_encode(iv->bytes())},
                {"mac", base64_encode(*mac)}};
}

// Each call draws a new IV, since CTR with the same key and IV would reuse its key stream, and the
// key is the same each time a name is written. Encrypting a secret twice therefore gives different
// output.
std::expected<json, Error> encrypt_secret(const SecretBuffer& key, std::string_view name,
                                          std::span<const std::uint8_t> secret) {
    auto keys = derive(key, name);
    auto iv = random_iv();
    if (!iv)
        return std::unexpected(iv.error());
    if (!keys)
        return std::unexpected(storage_failure("secret keys could not be derived"));
    auto ciphertext = aes_ctr(keys->aes, iv->bytes(), secret);
    if (!ciphertext)
        return std::unexpected(storage_failure("secret could not be encrypted"));
    const auto mac = hmac_sha256(keys->mac, ciphertext->bytes());
    return json{{"iv", base64_encode(iv->bytes())},
                {"ciphertext", base64_encode(ciphertext->bytes())},
                {"mac", base64_encode(mac)}};
}

std::expected<SecretBuffer, Error> decrypt_secret(const SecretBuffer& key, std::string_view name,
                                                  const json& encrypted) {
    // All three fields must be strings, and the IV must decode to 16 bytes. An empty ciphertext is
    // allowed and decrypts to an empty secret if its MAC matches.
    const auto iv_text = string_at(encrypted, "iv");
    const auto ciphertext_text = string_at(encrypted, "ciphertext");
    const auto mac_text = string_at(encrypted, "mac");
    if (!iv_text || !ciphertext_text || !mac_text)
        return std::unexpected(storage_failure("encrypted secret without its fields"));
    const auto iv = base64_decode(*iv_text);
    const auto ciphertext = base64_decode(*ciphertext_text);
    const auto mac = base64_decode(*mac_text);
    if (!iv || iv->size() != iv_bytes || !ciphertext || !mac)
        return std::unexpected(storage_failure("encrypted secret malformed"));
    auto keys = derive(key, name);
    if (!keys)
        return std::unexpected(storage_failure("secret keys could not be derived"));
    // Checked before anything is decrypted, so a wrong key or altered ciphertext ends in an error
    // and not in garbage passed off as the secret.
    const auto expected = hmac_sha256(keys->mac, ciphertext->bytes());
    if (mac->size() != expected.size() ||
        CRYPTO_memcmp(mac->data(), expected.data(), expected.size()) != 0)
        return std::unexpected(storage_failure("secret's MAC does not match"));
    auto plain = aes_ctr(keys->aes, iv->bytes(), ciphertext->bytes());
    if (!plain)
        return std::unexpected(storage_failure("secret could not be decrypted"));
    return std::move(*plain);
}

// An inner empty optional means the account has no data of this type; an error means that the
// question could not be answered. Callers need both levels.
asio::awaitable<std::expected<std::optional<json>, Error>> get_account_data(Client& client,
                                                                            std::string_view type) {
    // The user ID is needed for the path, so the session is checked here as well as in
    // client_call.
    const auto* session = client.session();
    if (session == nullptr)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no signed-in client"));
    auto request =
        account_data_request("GET", session->user_id.str(), type, client.request_timeout());
    auto answer = co_await client_call(client, std::move(request));
    if (!answer) {
        // Only a 404 that carries M_NOT_FOUND counts as absent. Another 404, say from a proxy,
        // stays an error, or a storage that exists would be reported as missing.
        if (answer.error().kind == ErrorKind::http && answer.error().http_status == 404 &&
            answer.error().errcode == "M_NOT_FOUND")
            co_return std::optional<json>();
        co_return std::unexpected(std::move(answer.error()));
    }
    if (!answer->is_object())
        co_return std::unexpected(
            Error::make(ErrorKind::bad_response, "account data is not an object"));
    co_return std::optional<json>(std::move(*answer));
}

asio::awaitable<std::expected<void, Error>> put_account_data(Client& client, std::string_view type,
                                                             json content) {
    const auto* session = client.session();
    if (session == nullptr)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no signed-in client"));
    auto request =
        account_data_request("PUT", session->user_id.str(), type, client.request_timeout());
    request.body = std::move(content);
    auto answer = co_await client_call(client, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, Error>{};
}

// Looks only at the default key's entry and not at the key's description. It can thus answer true
// where open still fails, for instance because the description is gone.
asio::awaitable<std::expected<bool, Error>> SecretStorage::exists(Client& client) {
    auto default_key = co_await get_account_data(client, default_key_event);
    if (!default_key)
        co_return std::unexpected(std::move(default_key.error()));
    co_return default_key->has_value() && string_at(**default_key, "key").has_value();
}

// Two requests in sequence, since the first answer holds the key ID that names the second type.
// The result is still locked.
asio::awaitable<std::expected<SecretStorage, Error>> SecretStorage::open(Client& client) {
    auto default_key = co_await get_account_data(client, default_key_event);
    if (!default_key)
        co_return std::unexpected(std::move(default_key.error()));
    const auto key_id = *default_key ? string_at(**default_key, "key") : std::nullopt;
    if (!key_id || key_id->empty())
        co_return std::unexpected(
            Error::make(ErrorKind::no_secret_storage, "the account has no default key"));
    // The joined type string is a temporary, but it lives until the whole co_await expression
    // ends, so the view passed on stays valid.
    auto description = co_await get_account_data(client, "m.secret_storage.key." + *key_id);
    if (!description)
        co_return std::unexpected(std::move(description.error()));
    if (!*description)
        co_return std::unexpected(
            Error::make(ErrorKind::no_secret_storage, "the default key has no description"));
    auto info = read_key_description(*key_id, **description);
    if (!info)
        co_return std::unexpected(std::move(info.error()));
    co_return SecretStorage(std::move(*info));
}

// Tries the text as a recovery key first, which is cheap, and only then as a passphrase. `key_` is
// assigned after a check has passed, so a failed attempt leaves it as it was.
asio::awaitable<std::expected<void, Error>> SecretStorage::unlock(Client& client,
                                                                  const SecretBuffer& text) {
    if (auto key = decode_recovery_key(text.view())) {
        auto checked = check_storage_key(info_, *key);
        if (checked) {
            key_ = std::move(*key);
            co_return checked;
        }
        // Text can have the form of a recovery key and still be the passphrase, so a mismatch goes
        // on to the derivation when the description allows one. Faults in the description itself
        // return at once, as no other key would mend them.
        if (checked.error().kind != ErrorKind::recovery_key || !info_.passphrase)
            co_return checked;
    }
    if (!info_.passphrase)
        co_return std::unexpected(key_refused("not a recovery key"));
    // Hundreds of thousands of rounds: off the caller's io_context, on copies the job owns.
    auto passphrase = std::make_shared<SecretBuffer>(SecretBuffer::copy_of(text.bytes()));
    // The closure holds the parameters by value and the passphrase through a shared pointer, so
    // copying the closure makes no further copy of the secret text.
    auto deriving =
        run_blocking_on(client.blocking_executor(), [params = *info_.passphrase, passphrase] {
            return storage_key_from_passphrase(params, passphrase->view());
        });
    auto derived = co_await std::move(deriving);
    if (!derived)
        co_return std::unexpected(std::move(derived.error()));
    auto checked = check_storage_key(info_, *derived);
    if (!checked)
        co_return checked;
    key_ = std::move(*derived);
    co_return checked;
}

asio::awaitable<std::expected<std::optional<SecretBuffer>, Error>>
SecretStorage::read(Client& client, std::string_view name) {
    // An empty `key_` is the mark of locked storage, for write as well.
    if (key_.empty())
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "secret storage locked"));
    // `name` and this object are used again after the suspension, so both must outlive the
    // coroutine.
    auto content = co_await get_account_data(client, name);
    if (!content)
        co_return std::unexpected(std::move(content.error()));
    const json* encrypted = *content ? json_member(**content, "encrypted") : nullptr;
    const json* mine =
        encrypted && encrypted->is_object() ? json_member(*encrypted, info_.key_id) : nullptr;
    // The same answer covers a secret that was never stored, content without an `encrypted` object
    // and a secret encrypted only under other key IDs.
    if (!mine)
        co_return std::optional<SecretBuffer>();
    if (!mine->is_object())
        co_return std::unexpected(storage_failure("encrypted secret is not an object"));
    auto secret = decrypt_secret(key_, name, *mine);
    if (!secret)
        co_return std::unexpected(std::move(secret.error()));
    co_return std::optional<SecretBuffer>(std::move(*secret));
}

asio::awaitable<std::expected<void, Error>>
SecretStorage::write(Client& client, std::string_view name, std::span<const std::uint8_t> secret) {
    if (key_.empty())
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "secret storage locked"));
    // Encrypted before any request is made, so the plain secret never enters the JSON that is
    // sent.
    auto encrypted = encrypt_secret(key_, name, secret);
    if (!encrypted)
        co_return std::unexpected(std::move(encrypted.error()));
    // Named, not built inside the co_await: GCC 12 mishandles such temporaries in coroutines.
    json content = {{"encrypted", {{info_.key_id, std::move(*encrypted)}}}};
    // The content is built anew and not merged with what the account holds, so it carries the
    // entry of this key alone.
    co_return co_await put_account_data(client, name, std::move(content));
}

asio::awaitable<std::expected<std::pair<SecretStorage, SecretBuffer>, Error>>
SecretStorage::create(Client& client) {
    // The storage key is random, not derived from a passphrase, so its description has no
    // passphrase part and later only the recovery text can unlock it.
    auto key = olm_random(key_bytes);
    auto id_bytes = olm_random(24);
    if (!key || !id_bytes)
        co_return std::unexpected(Error::make(ErrorKind::olm, "no randomness for a new key"));
    // Letters and digits only: the ID becomes part of an account data type.
    std::string key_id;
    constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One character per random byte, 24 in all. A byte of 200 gives 200 % 62 = 14, the letter O.
    for (const auto byte : id_bytes->bytes())
        key_id += letters[byte % letters.size()];
    auto description = describe_storage_key(*key);
    if (!description)
        co_return std::unexpected(std::move(description.error()));
    // Reading back our own description fills `info` the same way open would, with no second place
    // that sets its fields.
    auto info = read_key_description(key_id, *description);
    if (!info)
        co_return std::unexpected(std::move(info.error()));
    // The description goes up before the default key points to it. If the second request fails, an
    // unused description is left behind, but the account's default never names a key that can't be
    // looked up.
    auto stored = co_await put_account_data(client, "m.secret_storage.key." + key_id, *description);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    json default_key = {{"key", key_id}};
    auto marked = co_await put_account_data(client, default_key_event, std::move(default_key));
    if (!marked)
        co_return std::unexpected(std::move(marked.error()));
    SecretStorage storage(std::move(*info));
    // The text has to be made before the key is moved into the storage on the next line. It is the
    // caller's one copy of the key in a form to write down, and a failure above returns without
    // it.
    auto text = encode_recovery_key(key->bytes());
    storage.key_ = std::move(*key);
    co_return std::pair{std::move(storage), std::move(text)};
}

} // namespace pomeli::mx
