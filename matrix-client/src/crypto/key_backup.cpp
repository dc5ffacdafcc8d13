// Key backup: libolm's PK encryption for each room key's `session_data`, the backup versions and
// keys over the client's session, and the crypto store's record of the enabled backup.
#include "matrix-client/src/crypto/key_backup.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/crypto/key_backup_answer.hpp"
#include "matrix-client/src/crypto/megolm_machine.hpp"
#include "matrix-client/src/crypto/megolm_store.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/crypto/olm_handles.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/secret_encoding.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <olm/pk.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <thread>

// GCC 12 sees the coroutine frames' aligned allocation and sized delete as a mismatch; they are
// Asio's own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Encrypts room keys for a backup on the server, uploads them in batches, and downloads and
// decrypts them for a restore. A private key, given or generated, is paired with a backup version
// and kept as the enabled backup; uploads then encrypt to its public half and restores use the
// private one. The crypto store also remembers which sessions still wait and for which version
// they were all listed. Network calls suspend their coroutine, so code that needs the store
// afterwards fetches it again, and enabling a version or marking a batch is committed as one
// transaction.
constexpr std::size_t private_key_bytes = 32;
constexpr std::string_view enabled_record = "key-backup/enabled";
// The version for which every inbound session the store holds was listed for upload.
constexpr std::string_view listed_record = "key-backup/listed-for";
// Room keys per upload: a few hundred kilobytes, well under what servers take in one body.
constexpr std::size_t upload_batch = 250;
// A whole backup of tens of thousands of keys is tens of megabytes.
constexpr std::size_t download_cap = 128 * 1024 * 1024;
// Keys decrypted per pool job.
constexpr std::size_t decrypt_share = 256;

Error backup_failure(std::string detail) {
    return Error::make(ErrorKind::key_backup, std::move(detail));
}

// Returns a copy, so the result outlives `object`. An absent member and one that is not a string
// look the same to the caller.
std::optional<std::string> string_at(const json& object, std::string_view key) {
    const auto* member = json_member(object, key);
    if (!member || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

// libolm's PK decryption object, cleared before its memory goes.
class PkDecryption {
  public:
    // libolm builds its object inside memory the caller supplies, so object_ points into memory_
    // and is never freed by itself.
    PkDecryption() : memory_(new std::uint8_t[olm_pk_decryption_size()]) {
        object_ = olm_pk_decryption(memory_.get());
    }
    // object_ points into this wrapper's own buffer and the destructor clears it, so two wrappers
    // must never share one. Declaring these also keeps the compiler from adding moves.
    PkDecryption(const PkDecryption&) = delete;
    PkDecryption& operator=(const PkDecryption&) = delete;
    ~PkDecryption() { olm_clear_pk_decryption(object_); }
    OlmPkDecryption* get() const { return object_; }

    // The public key, or nothing when libolm refuses the private one.
    std::optional<std::string> set_private(const SecretBuffer& key) {
        // libolm writes the public key as base64 text with no terminating null, so the string must
        // have its full length before its data pointer is handed over.
        std::string public_key(olm_pk_key_length(), '\0');
        auto copy = SecretBuffer::copy_of(key.bytes());
        if (olm_pk_key_from_private(object_, public_key.data(), public_key.size(), copy.data(),
                                    copy.size()) == olm_error())
            return std::nullopt;
        return public_key;
    }

  private:
    std::unique_ptr<std::uint8_t[]> memory_;
    OlmPkDecryption* object_ = nullptr;
};

// OpenSSL contexts must go back through OpenSSL's own free functions, not through delete. This one
// also clears the key state held in the context.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MacFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Opens `session_data` as libolm's PK encryption made it: X25519 of our private key and the
// ephemeral key, HKDF-SHA-256 (zero salt, empty info) into the AES-256-CBC key, the MAC key and
// the IV, and the MAC of an empty message, cut to 8 bytes, as every implementation computes it.
// libolm's own Curve25519 takes several times as long as libsodium's, and a restore does this
// once per room key, so what can be set up once is: OpenSSL's HMAC (its SHA-256 uses the CPU's
// instructions, several times faster than libsodium's), keyed with the zero salt once and
// re-keyed only where the key changes, and the AES context. One per thread at a time.
class SessionDataOpener {
  public:
    SessionDataOpener() {
        // Fetched once: an implicit fetch per key would cost as much again.
        static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        // The constructor reports nothing: each early return leaves ready_ false, and open() turns
        // that into an error.
        if (!hmac)
            return;
        // extract_ keeps the salt as its key for the opener's whole life, while expand_ gets new
        // keys for each session; a single context would have to be keyed with the salt again every
        // time.
        for (auto* ctx : {&extract_, &expand_}) {
            ctx->reset(EVP_MAC_CTX_new(hmac));
            char digest[] = "SHA256";
            // Length 0 tells OpenSSL to measure the name itself. `digest` is a writable array
            // because the function takes a non-const pointer.
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                OSSL_PARAM_construct_end()};
            if (!*ctx || EVP_MAC_CTX_set_params(ctx->get(), params) != 1)
                return;
        }
        const std::array<std::uint8_t, 32> salt{};
        cipher_.reset(EVP_CIPHER_CTX_new());
        // Keys extract_ for good. Later calls to mac_into pass it a null key, which starts a new
        // message under this one.
        ready_ = cipher_ && EVP_MAC_init(extract_.get(), salt.data(), salt.size(), nullptr) == 1;
    }

    std::expected<SecretBuffer, Error> open(const SecretBuffer& private_key,
                                            const SessionDataFields& session_data) {
        if (!session_data.ephemeral || !session_data.ciphertext || !session_data.mac)
            return std::unexpected(backup_failure("session data without its fields"));
        // None of the three is secret: the quicker decoder will do.
        const auto ephemeral = base64_decode_public(*session_data.ephemeral);
        const auto ciphertext = base64_decode_public(*session_data.ciphertext);
        const auto mac = base64_decode_public(*session_data.mac);
        // All lengths are settled before raw pointers reach the C functions, which read fixed
        // amounts: 32 bytes of each Curve25519 key and 8 of the MAC. Padded CBC output is at least
        // one whole 16-byte block, so 0 or 17 bytes cannot be a ciphertext.
        if (!ephemeral || ephemeral->size() != crypto_scalarmult_BYTES || !ciphertext ||
            ciphertext->empty() || ciphertext->size() % 16 != 0 || !mac || mac->size() != 8 ||
            private_key.size() != crypto_scalarmult_SCALARBYTES)
            return std::unexpected(backup_failure("session data malformed"));
        // sodium_init returns 1 when the library is set up already and -1 on failure, so both 0
        // and 1 pass. C++ runs the initialiser of a local static once, even when several pool
        // threads get here together.
        static const bool sodium_ready = sodium_init() >= 0;
        if (!sodium_ready)
            return std::unexpected(backup_failure("no X25519"));
        if (!ready_)
            return std::unexpected(backup_failure("no HMAC"));
        SecretBuffer shared(crypto_scalarmult_BYTES);
        shared.resize(crypto_scalarmult_BYTES);
        // libsodium returns an error when the shared secret comes out all zero, as it does for a
        // low-order ephemeral key, so no keys are derived from such a value.
        if (crypto_scalarmult(shared.data(), private_key.data(), ephemeral->data()) != 0)
            return std::unexpected(backup_failure("session data ephemeral key refused"));

        // HKDF-SHA-256 by hand over HMAC: OpenSSL's KDF objects cost more to set up per key
        // than the whole key agreement.
        SecretBuffer prk(32);
        prk.resize(32);
        SecretBuffer keys(96);
        keys.resize(96);
        // The extract step: prk is the HMAC of the shared secret under the salt.
        bool derived = mac_into(extract_.get(), nullptr, shared.bytes(), {}, prk.data());
        // The expand step: each block is the HMAC, under prk, of the block before it and a counter
        // byte. Block 1 has no predecessor and sets the key; block 2 reads bytes 0 to 31 and
        // writes 32 to 63; block 3 reads those and writes 64 to 95. A failure ends the loop with
        // `derived` false.
        for (std::uint8_t block = 1; derived && block <= 3; ++block)
            derived = mac_into(expand_.get(), block == 1 ? prk.data() : nullptr,
                               block == 1 ? std::span<const std::uint8_t>()
                                          : keys.bytes().subspan(32 * (block - 2), 32),
                               std::span(&block, 1), keys.data() + 32 * (block - 1));
        // The 96 bytes are cut into the AES key at 0 to 31, the MAC key at 32 to 63 and the
        // 16-byte IV at 64 to 79; the last 16 go unused.
        const std::uint8_t* aes_key = keys.data();
        const std::uint8_t* mac_key = keys.data() + 32;
        const std::uint8_t* iv = keys.data() + 64;

        std::array<std::uint8_t, 32> expected{};
        // Replaces prk as the key of expand_, so it has to come after the last expand block. The
        // next session's block 1 sets its own prk again.
        if (!derived || !mac_into(expand_.get(), mac_key, {}, {}, expected.data()))
            return std::unexpected(backup_failure("no HMAC"));
        // Compares only the first 8 of the 32 bytes, as many as the stored MAC has, in a time that
        // does not depend on where they differ. A wrong private key is normally caught here,
        // before any decryption.
        if (CRYPTO_memcmp(expected.data(), mac->data(), mac->size()) != 0)
            return std::unexpected(backup_failure("session data does not decrypt: bad MAC"));

        // Fetched once, as the HMAC is.
        static EVP_CIPHER* const cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        // OpenSSL asks for room for one block beyond the input, and the true length is known only
        // after the padding is removed. For 32 bytes of ciphertext the update writes 16 and holds
        // back the last block, then the final call adds 0 to 15.
        SecretBuffer plain(ciphertext->size() + 16);
        plain.resize(plain.capacity());
        int written = 0;
        int last = 0;
        // The context is reused between sessions. This init gives it the new key and IV and drops
        // whatever an earlier session left in it, even one that failed halfway.
        if (!cbc || EVP_DecryptInit_ex(cipher_.get(), cbc, nullptr, aes_key, iv) != 1 ||
            EVP_DecryptUpdate(cipher_.get(), plain.data(), &written, ciphertext->data(),
                              static_cast<int>(ciphertext->size())) != 1 ||
            EVP_DecryptFinal_ex(cipher_.get(), plain.data() + written, &last) != 1)
            return std::unexpected(backup_failure("session data does not decrypt: bad padding"));
        plain.resize(static_cast<std::size_t>(written + last));
        return plain;
    }

  private:
    // HMAC-SHA-256 of `a` then `b` into 32 bytes at `out`; under the key the context had last
    // when `key` is null.
    static bool mac_into(EVP_MAC_CTX* ctx, const std::uint8_t* key, std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b, std::uint8_t* out) {
        // A null key of length 0 makes EVP_MAC_init restart under the key set before, so the
        // context must have been keyed once. Empty parts are skipped, since the data pointer of an
        // empty span may be null.
        std::size_t length = 0;
        return EVP_MAC_init(ctx, key, key ? 32 : 0, nullptr) == 1 &&
               (a.empty() || EVP_MAC_update(ctx, a.data(), a.size()) == 1) &&
               (b.empty() || EVP_MAC_update(ctx, b.data(), b.size()) == 1) &&
               EVP_MAC_final(ctx, out, &length, 32) == 1 && length == 32;
    }

    std::unique_ptr<EVP_MAC_CTX, MacFree> extract_;
    std::unique_ptr<EVP_MAC_CTX, MacFree> expand_;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher_;
    // True only when both HMAC contexts, the cipher context and the keying of extract_ succeeded.
    // open() checks it before it uses any of them.
    bool ready_ = false;
};

// Owns the memory for libolm's encryption object and clears that object in the destructor, so each
// return from encrypt_for_backup releases it. As in PkDecryption, the object lies inside memory_,
// which rules out copies.
class PkEncryption {
  public:
    PkEncryption() : memory_(new std::uint8_t[olm_pk_encryption_size()]) {
        object_ = olm_pk_encryption(memory_.get());
    }
    PkEncryption(const PkEncryption&) = delete;
    PkEncryption& operator=(const PkEncryption&) = delete;
    ~PkEncryption() { olm_clear_pk_encryption(object_); }
    OlmPkEncryption* get() const { return object_; }

  private:
    std::unique_ptr<std::uint8_t[]> memory_;
    OlmPkEncryption* object_ = nullptr;
};

asio::awaitable<std::expected<json, Error>> client_call(Client& client, MatrixRequest request) {
    auto http = client.http_client();
    const auto* session = client.session();
    if (!http || session == nullptr)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no signed-in client"));
    // Token and homeserver are copied into this coroutine's frame before it suspends, because the
    // session the pointer leads to may change or go away while the request is out. matrix_call
    // gets the address of the copy, which lives until the await ends.
    const auto token = SecretBuffer::copy_of(session->access_token.bytes());
    const Url homeserver = client.homeserver();
    co_return co_await matrix_call(*http, homeserver, &token, std::move(request));
}

// Differs from client_call in that the body comes back as text, which lets download_room_keys
// parse a large answer with its own reader instead of building a JSON tree here.
asio::awaitable<std::expected<MatrixTextAnswer, Error>> client_call_text(Client& client,
                                                                         MatrixRequest request) {
    auto http = client.http_client();
    const auto* session = client.session();
    if (!http || session == nullptr)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no signed-in client"));
    const auto token = SecretBuffer::copy_of(session->access_token.bytes());
    const Url homeserver = client.homeserver();
    co_return co_await matrix_call_text(*http, homeserver, &token, std::move(request));
}

// Puts `tail` after the common prefix: {"version"} gives /_matrix/client/v3/room_keys/version. The
// cap of 1 MiB on the answer suits short replies, and download_room_keys raises it for the keys
// themselves.
MatrixRequest room_keys_request(std::string method, std::vector<PathSegment> tail,
                                std::chrono::milliseconds timeout) {
    MatrixRequest request;
    request.method = std::move(method);
    request.path = {"_matrix", "client", "v3", "room_keys"};
    for (auto& segment : tail)
        request.path.push_back(std::move(segment));
    request.timeout = timeout;
    request.max_body_bytes = 1024 * 1024;
    return request;
}

// The pointer is borrowed from the client and must not be kept across a co_await, since the client
// may shut down in the meantime. Coroutines call this again after a network call before they touch
// the store.
std::expected<CryptoStore*, Error> crypto_store_of(Client& client) {
    if (!client.stores().crypto)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "client shut down"));
    return client.stores().crypto.get();
}

std::expected<BackupVersion, Error> read_version(const json& answer) {
    auto version = string_at(answer, "version");
    auto algorithm = string_at(answer, "algorithm");
    const auto* auth_data = json_member(answer, "auth_data");
    if (!version || !algorithm || !auth_data || !auth_data->is_object())
        return std::unexpected(Error::make(ErrorKind::bad_response, "backup version malformed"));
    // Version, algorithm and auth_data are required, but a server may leave out the rest: an
    // absent or unusable count reads as 0 and an absent etag as empty text.
    BackupVersion out{std::move(*version), std::move(*algorithm), *auth_data, 0, ""};
    if (const auto* count = json_member(answer, "count"))
        out.count = json_unsigned(*count).value_or(0);
    out.etag = string_at(answer, "etag").value_or("");
    return out;
}

// The plaintext a backed-up key is, built in a wiping buffer: it holds the session key.
std::expected<SecretBuffer, Error> backed_up_plaintext(const MegolmStore::Inbound& inbound) {
    // Exported from the earliest index this device knows, so a restore can decrypt as far back as
    // this device can.
    auto exported = inbound.session.export_at_first_index();
    if (!exported)
        return std::unexpected(exported.error());
    // Only members that are not secret go through the JSON library, whose strings are not wiped.
    const auto head = json{{"algorithm", megolm_algorithm},
                           {"forwarding_curve25519_key_chain", json::array()},
                           {"sender_claimed_keys", {{"ed25519", inbound.info.claimed_ed25519}}},
                           {"sender_key", inbound.info.sender_key},
                           {"shared_history", inbound.info.shared_history}}
                          .dump();
    constexpr std::string_view member = ",\"session_key\":\"";
    SecretBuffer out(head.size() + member.size() + exported->size() + 2);
    // Drops the closing brace of the head so that one more member can follow: {"a":1} becomes
    // {"a":1 and then ,"session_key":"KEY"} is added. The key needs no escaping because libolm
    // exports it as base64 text.
    out.append(std::string_view(head).substr(0, head.size() - 1));
    out.append(member);
    out.append(exported->bytes());
    out.append(std::string_view("\"}"));
    return out;
}

// A decrypted `BackedUpSessionData` as a room key to import; the session key never stays in a
// JSON string unwiped.
std::optional<BackedUpRoomKey> read_backed_up(std::string room_id, std::string session_id,
                                              const SecretBuffer& plaintext) {
    auto parsed = parse_json_limited(plaintext.view());
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    std::optional<BackedUpRoomKey> out;
    const auto algorithm = string_at(*parsed, "algorithm");
    auto sender_key = string_at(*parsed, "sender_key");
    const auto* claimed = json_member(*parsed, "sender_claimed_keys");
    auto ed25519 = claimed && claimed->is_object() ? string_at(*claimed, "ed25519") : std::nullopt;
    // A mutable pointer, unlike those to the other members, because the string is overwritten in
    // place further down.
    auto* session_key =
        parsed->find("session_key") != parsed->end() ? &(*parsed)["session_key"] : nullptr;
    const auto* shared = json_member(*parsed, "shared_history");
    // Algorithm, sender key, claimed Ed25519 key and session key must all be there, or the result
    // stays empty. An absent shared_history, or one that is not a boolean, counts as false.
    if (algorithm && *algorithm == megolm_algorithm && sender_key && ed25519 && session_key &&
        session_key->is_string()) {
        out = BackedUpRoomKey{std::move(room_id),
                              std::move(session_id),
                              SecretBuffer::copy_of(session_key->get_ref<const std::string&>()),
                              std::move(*sender_key),
                              std::move(*ed25519),
                              shared && shared->is_boolean() && shared->get<bool>()};
    }
    // Stands outside the branch above so that it also runs when another member made the key
    // unusable. It has to follow the copy into `out`, which reads the same string.
    if (session_key && session_key->is_string())
        secure_zero(session_key->get_ref<std::string&>());
    return out;
}

} // namespace

std::expected<BackupDecryptionKey, Error>
BackupDecryptionKey::from_bytes(std::span<const std::uint8_t> key) {
    if (key.size() != private_key_bytes)
        return std::unexpected(backup_failure("backup key of the wrong length"));
    auto secret = SecretBuffer::copy_of(key);
    PkDecryption pk;
    // The public half is computed from the private one rather than taken from the caller, so the
    // two halves of a BackupDecryptionKey belong together.
    auto public_key = pk.set_private(secret);
    if (!public_key)
        return std::unexpected(backup_failure("backup key refused"));
    return BackupDecryptionKey(std::move(secret), std::move(*public_key));
}

std::expected<BackupDecryptionKey, Error> BackupDecryptionKey::from_base64(std::string_view text) {
    const auto bytes = base64_decode(text);
    if (!bytes)
        return std::unexpected(backup_failure("backup key is not base64"));
    return from_bytes(bytes->bytes());
}

std::expected<BackupDecryptionKey, Error> BackupDecryptionKey::generate() {
    auto random = olm_random(private_key_bytes);
    if (!random)
        return std::unexpected(random.error());
    // Random bytes of the right length will do, as Curve25519 fixes the few special bits of a
    // private key when it is used.
    return from_bytes(random->bytes());
}

SecretBuffer BackupDecryptionKey::to_base64() const {
    return base64_encode_secret(private_key_.bytes());
}

std::expected<SecretBuffer, Error> BackupDecryptionKey::decrypt(const json& session_data) const {
    // Sets up an opener for this one session; decrypt_all spreads that cost over many.
    return SessionDataOpener().open(private_key_, {string_at(session_data, "ephemeral"),
                                                   string_at(session_data, "ciphertext"),
                                                   string_at(session_data, "mac")});
}

// The result has the length and order of the input. Slot i stays empty when pointer i is null or
// its data does not open, and one failure does not stop the rest. The reason is dropped;
// download_room_keys counts such slots as unreadable.
std::vector<std::optional<SecretBuffer>>
BackupDecryptionKey::decrypt_all(std::span<const SessionDataFields* const> session_data) const {
    std::vector<std::optional<SecretBuffer>> out(session_data.size());
    SessionDataOpener opener;
    for (std::size_t i = 0; i < session_data.size(); ++i)
        if (session_data[i])
            if (auto plain = opener.open(private_key_, *session_data[i]))
                out[i] = std::move(*plain);
    return out;
}

std::expected<json, Error> encrypt_for_backup(std::string_view public_key,
                                              std::span<const std::uint8_t> plaintext) {
    PkEncryption pk;
    if (olm_pk_encryption_set_recipient_key(pk.get(), public_key.data(), public_key.size()) ==
        olm_error())
        return std::unexpected(backup_failure("backup public key refused"));
    // libolm fills buffers the caller has sized, and the ciphertext's length depends on that of
    // the plaintext. All three outputs are base64 text, so they can go into the JSON as they are.
    std::string ciphertext(olm_pk_ciphertext_length(pk.get(), plaintext.size()), '\0');
    std::string mac(olm_pk_mac_length(pk.get()), '\0');
    std::string ephemeral(olm_pk_key_length(), '\0');
    // These bytes make the ephemeral key, so each room key is encrypted under keys of its own and
    // the same plaintext gives a different result each time.
    auto random = olm_random(olm_pk_encrypt_random_length(pk.get()));
    if (!random)
        return std::unexpected(random.error());
    if (olm_pk_encrypt(pk.get(), plaintext.data(), plaintext.size(), ciphertext.data(),
                       ciphertext.size(), mac.data(), mac.size(), ephemeral.data(),
                       ephemeral.size(), random->data(), random->size()) == olm_error())
        return std::unexpected(backup_failure(std::string("room key not encrypted: ") +
                                              olm_pk_encryption_last_error(pk.get())));
    return json{{"ephemeral", std::move(ephemeral)},
                {"ciphertext", std::move(ciphertext)},
                {"mac", std::move(mac)}};
}

bool backup_signed_by_device(const json& auth_data, std::string_view user_id,
                             const std::vector<DeviceKeys>& devices) {
    // One valid signature by one of the user's devices is enough. Whether a device is verified is
    // not asked here, so the caller decides whose signature counts by what it puts in `devices`.
    for (const auto& device : devices)
        if (device.user_id == user_id &&
            signature_verifies(auth_data, user_id, "ed25519:" + device.device_id, device.ed25519))
            return true;
    return false;
}

// The public keys are compared as text, so both must be in the same base64 form. A version with
// another algorithm, or with an absent or empty public key, never matches.
bool backup_matches_key(const BackupVersion& version, const BackupDecryptionKey& key) {
    const auto public_key = string_at(version.auth_data, "public_key");
    return version.algorithm == backup_algorithm && public_key && !public_key->empty() &&
           *public_key == key.public_key();
}

asio::awaitable<std::expected<std::optional<BackupVersion>, Error>>
latest_backup_version(Client& client) {
    // Named, not built inside the co_await: GCC 12 mishandles such temporaries in coroutines.
    std::vector<PathSegment> tail = {"version"};
    auto request = room_keys_request("GET", std::move(tail), client.request_timeout());
    auto answer = co_await client_call(client, std::move(request));
    if (!answer) {
        // Only this combination means that the account has no backup. A 404 with another errcode,
        // for example from a server that does not know the path, remains an error.
        if (answer.error().kind == ErrorKind::http && answer.error().http_status == 404 &&
            answer.error().errcode == "M_NOT_FOUND")
            co_return std::optional<BackupVersion>();
        co_return std::unexpected(std::move(answer.error()));
    }
    auto version = read_version(*answer);
    if (!version)
        co_return std::unexpected(std::move(version.error()));
    co_return std::optional<BackupVersion>(std::move(*version));
}

std::expected<std::optional<EnabledBackup>, Error> load_enabled_backup(const CryptoStore& store) {
    auto record = store.get(enabled_record);
    if (!record)
        return std::unexpected(record.error());
    if (!*record)
        return std::nullopt;
    const auto text = (*record)->view();
    // The record is the version, a newline and the private key in base64. It is split at the first
    // newline, and a record with no newline or nothing before it counts as damaged.
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos || newline == 0)
        return std::unexpected(Error::make(ErrorKind::crypto_store, "backup record damaged"));
    auto key = BackupDecryptionKey::from_base64(text.substr(newline + 1));
    if (!key)
        return std::unexpected(Error::make(ErrorKind::crypto_store, "backup record damaged"));
    return EnabledBackup{std::string(text.substr(0, newline)), std::move(*key)};
}

std::expected<void, Error> save_enabled_backup(CryptoStore& store, const EnabledBackup& backup) {
    const auto key = backup.key.to_base64();
    // Put together in a SecretBuffer, not a string, because it contains the private key. The size
    // covers the version, one newline and the key.
    SecretBuffer record(backup.version.size() + 1 + key.size());
    record.append(backup.version);
    record.append(std::string_view("\n"));
    record.append(key.bytes());
    return store.put(enabled_record, record.bytes());
}

std::expected<void, Error> forget_enabled_backup(CryptoStore& store) {
    // The listing note goes first. If the second removal fails, the backup is still enabled and
    // the next upload merely searches the store again; a note left alone would make a later
    // enabling of the same version skip that search.
    if (auto removed = store.remove(listed_record); !removed)
        return removed;
    return store.remove(enabled_record);
}

std::expected<bool, Error> backups_enabled(Client& client) {
    auto store = crypto_store_of(client);
    if (!store)
        return std::unexpected(store.error());
    auto backup = load_enabled_backup(**store);
    if (!backup)
        return std::unexpected(backup.error());
    // Answers from the local record alone; whether the server still has that version shows only at
    // the next request.
    return backup->has_value();
}

namespace {

// Sessions stored before they were listed for the backup (or whose listing a crash lost) would
// never reach it: the first time a version is enabled or resumed, the whole store is searched
// for them, once. Runs inside the caller's transaction.
std::expected<void, Error> list_every_session_once(CryptoStore& store, const std::string& version) {
    auto listed_for = store.get(listed_record);
    if (!listed_for)
        return std::unexpected(listed_for.error());
    // Compared by version, so a restart with the same backup skips the search and a new version
    // brings it on again.
    if (*listed_for && (*listed_for)->view() == version)
        return {};
    if (auto listed = list_unlisted_inbound_sessions(store); !listed)
        return std::unexpected(listed.error());
    // Written in the same transaction as the listing. A note that was stored without it would keep
    // the unlisted sessions out of this version's backup.
    return store.put(listed_record, std::span(reinterpret_cast<const std::uint8_t*>(version.data()),
                                              version.size()));
}

// Keeps `backup` as the enabled one; a version this device did not write to before gets every
// inbound session queued, all in one commit.
std::expected<void, Error> keep_enabled(CryptoStore& store, const EnabledBackup& backup) {
    // Read before the save below overwrites it. A previous record that cannot be read counts as a
    // different version, so it is replaced and all sessions are queued again. The keys are
    // compared as well, because sessions encrypted to another key cannot be opened with this one.
    auto previous = load_enabled_backup(store);
    const bool same_version = previous && *previous && (*previous)->version == backup.version &&
                              (*previous)->key.public_key() == backup.key.public_key();
    auto transaction = store.begin_transaction();
    if (!transaction)
        return std::unexpected(transaction.error());
    if (auto saved = save_enabled_backup(store, backup); !saved)
        return saved;
    if (!same_version)
        if (auto queued = store.mark_all_for_backup(); !queued)
            return queued;
    if (auto listed = list_every_session_once(store, backup.version); !listed)
        return listed;
    return transaction->commit();
}

} // namespace

asio::awaitable<std::expected<std::string, Error>> enable_backup_with_key(Client& client,
                                                                          BackupDecryptionKey key) {
    auto latest = co_await latest_backup_version(client);
    if (!latest)
        co_return std::unexpected(std::move(latest.error()));
    if (!*latest)
        co_return std::unexpected(backup_failure("the account has no key backup"));
    // Tested before anything is stored, since uploads encrypt to this key: with the key of another
    // backup they would fill the version with sessions that its real key cannot open.
    if (!backup_matches_key(**latest, key))
        co_return std::unexpected(backup_failure("the latest backup is not one this key opens"));
    // Fetched only now because the client may have shut down while the request was out.
    auto store = crypto_store_of(client);
    if (!store)
        co_return std::unexpected(store.error());
    EnabledBackup backup{(*latest)->version, std::move(key)};
    if (auto kept = keep_enabled(**store, backup); !kept)
        co_return std::unexpected(kept.error());
    co_return std::move(backup.version);
}

asio::awaitable<std::expected<EnabledBackup, Error>> create_backup_version(Client& client) {
    auto olm = client.crypto();
    if (!olm)
        co_return std::unexpected(Error::make(ErrorKind::crypto_unavailable, "no crypto machine"));
    auto key = BackupDecryptionKey::generate();
    if (!key)
        co_return std::unexpected(std::move(key.error()));
    // Signed with this device's key, so that other devices can check with backup_signed_by_device
    // who made the version.
    auto auth_data = olm->sign_json(json{{"public_key", key->public_key()}});
    if (!auth_data)
        co_return std::unexpected(std::move(auth_data.error()));
    std::vector<PathSegment> tail = {"version"};
    auto request = room_keys_request("POST", std::move(tail), client.request_timeout());
    request.body = json{{"algorithm", backup_algorithm}, {"auth_data", std::move(*auth_data)}};
    auto answer = co_await client_call(client, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto version = string_at(*answer, "version");
    if (!version || version->empty())
        co_return std::unexpected(Error::make(ErrorKind::bad_response, "no backup version"));
    auto store = crypto_store_of(client);
    if (!store)
        co_return std::unexpected(store.error());
    // The server names the version, and the record needs that name, so the key is stored only once
    // the answer is in.
    EnabledBackup backup{std::move(*version), std::move(*key)};
    if (auto kept = keep_enabled(**store, backup); !kept)
        co_return std::unexpected(kept.error());
    co_return backup;
}

asio::awaitable<std::expected<std::size_t, Error>> upload_room_keys(Client& client) {
    auto store = crypto_store_of(client);
    if (!store)
        co_return std::unexpected(store.error());
    auto* megolm = client.room_encryption();
    if (!megolm)
        co_return std::unexpected(Error::make(ErrorKind::crypto_unavailable, "no room encryption"));
    auto backup = load_enabled_backup(**store);
    if (!backup)
        co_return std::unexpected(std::move(backup.error()));
    if (!*backup)
        co_return std::size_t{0};
    const auto version = (*backup)->version;
    const auto public_key = (*backup)->key.public_key();
    {
        // The inner block ends this transaction before the first network call, so it is not held
        // open while the coroutine is suspended.
        auto transaction = (*store)->begin_transaction();
        if (!transaction)
            co_return std::unexpected(std::move(transaction.error()));
        if (auto listed = list_every_session_once(**store, version); !listed)
            co_return std::unexpected(std::move(listed.error()));
        if (auto committed = transaction->commit(); !committed)
            co_return std::unexpected(std::move(committed.error()));
    }
    std::size_t uploaded = 0;
    // Each round takes at most 250 waiting sessions and marks them when done, so the list shrinks.
    // With 600 waiting, the rounds handle 250, 250 and 100, and the empty list after them ends the
    // loop.
    for (;;) {
        store = crypto_store_of(client);
        if (!store)
            co_return std::unexpected(store.error());
        auto waiting = (*store)->sessions_waiting_for_backup(upload_batch);
        if (!waiting)
            co_return std::unexpected(std::move(waiting.error()));
        if (waiting->empty())
            co_return uploaded;
        json rooms = json::object();
        std::size_t in_batch = 0;
        for (const auto& ref : *waiting) {
            auto inbound = megolm->store().get_inbound(ref.room_id, ref.session_id);
            if (!inbound)
                co_return std::unexpected(std::move(inbound.error()));
            // A session gone from the store has nothing to back up.
            if (!*inbound)
                continue;
            auto plaintext = backed_up_plaintext(**inbound);
            if (!plaintext)
                co_return std::unexpected(std::move(plaintext.error()));
            auto session_data = encrypt_for_backup(public_key, plaintext->bytes());
            if (!session_data)
                co_return std::unexpected(std::move(session_data.error()));
            // A Matrix server that already holds a copy of the session uses the first three
            // members to choose which one to keep. Two of them are constant here, so between
            // uploads from this function the lower first_message_index decides.
            rooms[ref.room_id]["sessions"][ref.session_id] = {
                {"first_message_index", (*inbound)->session.first_known_index()},
                {"forwarded_count", 0},
                {"is_verified", false},
                {"session_data", std::move(*session_data)}};
            ++in_batch;
        }
        // When all sessions of a batch are gone from the store there is nothing to send, but the
        // batch is still marked below. Otherwise the same references would come back each round
        // and the loop would not end.
        if (in_batch > 0) {
            std::vector<PathSegment> tail = {"keys"};
            auto request = room_keys_request("PUT", std::move(tail), client.request_timeout());
            request.query = {{"version", version}};
            request.body = json{{"rooms", std::move(rooms)}};
            auto answer = co_await client_call(client, std::move(request));
            if (!answer) {
                const auto& e = answer.error();
                // Another device replaced or deleted the backup: ours takes no more keys.
                if (e.kind == ErrorKind::http &&
                    (e.errcode == "M_WRONG_ROOM_KEYS_VERSION" ||
                     (e.http_status == 404 && e.errcode == "M_NOT_FOUND"))) {
                    // The result of forgetting is ignored because the caller gets the same failure
                    // either way, and a record that stayed would meet the same refusal at the next
                    // upload.
                    if (auto again = crypto_store_of(client))
                        static_cast<void>(forget_enabled_backup(**again));
                    co_return std::unexpected(backup_failure("the backup is no longer current"));
                }
                // Nothing of this batch has been marked, so its sessions still wait and go out
                // again with the next call.
                co_return std::unexpected(std::move(answer.error()));
            }
        }
        store = crypto_store_of(client);
        if (!store)
            co_return std::unexpected(store.error());
        auto transaction = (*store)->begin_transaction();
        if (!transaction)
            co_return std::unexpected(std::move(transaction.error()));
        // Marked only after the server accepted the batch. A crash in between means that the same
        // sessions are sent twice; marking first could leave them out of the backup.
        if (auto marked = (*store)->mark_backed_up(*waiting); !marked)
            co_return std::unexpected(std::move(marked.error()));
        if (auto committed = transaction->commit(); !committed)
            co_return std::unexpected(std::move(committed.error()));
        // Counts the sessions sent, so those that were gone from the store are marked but not
        // counted.
        uploaded += in_batch;
    }
}

asio::awaitable<std::expected<RoomKeyImport, Error>> download_room_keys(Client& client,
                                                                        std::string_view room_id) {
    auto store = crypto_store_of(client);
    if (!store)
        co_return std::unexpected(store.error());
    auto backup = load_enabled_backup(**store);
    if (!backup)
        co_return std::unexpected(std::move(backup.error()));
    if (!*backup)
        co_return std::unexpected(backup_failure("no key backup enabled"));
    std::vector<PathSegment> tail = {"keys"};
    // An empty room ID asks for the whole backup, any other for that room alone. The reader below
    // gets the same ID because the two answers are shaped differently.
    if (!room_id.empty())
        tail.push_back(PathSegment::text(room_id));
    auto request = room_keys_request("GET", std::move(tail), client.request_timeout());
    request.query = {{"version", (*backup)->version}};
    request.max_body_bytes = download_cap;
    auto answer = co_await client_call_text(client, std::move(request));
    if (!answer) {
        const auto& e = answer.error();
        if (e.kind == ErrorKind::http && e.http_status == 404 && e.errcode == "M_NOT_FOUND")
            co_return std::unexpected(backup_failure("the backup version is gone"));
        co_return std::unexpected(std::move(answer.error()));
    }
    auto sessions = read_backed_up_sessions(answer->body, room_id);
    if (!sessions) {
        auto e =
            Error::make(ErrorKind::bad_response, "response body is not JSON or nests too deep");
        // The body was parsed here and not by the request code, so the HTTP status has to be added
        // to the error by hand.
        e.http_status = answer->status;
        co_return std::unexpected(std::move(e));
    }
    // Assigning a new string gives up the old buffer, up to 128 MiB, before decryption starts,
    // where clear() would usually keep it. This relies on the sessions holding their own text and
    // not pointing into the body.
    answer->body = std::string();

    // One slot per downloaded session: `read` is the input for a job, and `key` stays empty unless
    // the data was both decrypted and understood.
    struct Entry {
        BackedUpSession read;
        std::optional<BackedUpRoomKey> key;
    };
    std::vector<Entry> entries;
    entries.reserve(sessions->size());
    for (auto& session : *sessions)
        entries.push_back({std::move(session), std::nullopt});
    sessions.reset();

    // The Curve25519 agreement of each key is the cost of a restore: shared out to the pool, one
    // opener per job since OpenSSL's contexts are not to be shared between threads.
    struct Progress {
        // The timer never runs out and serves as a signal: cancelling it wakes the waiter. Jobs
        // change it and `left` only through handlers posted to the caller's executor, so no lock
        // is needed as long as that executor runs one handler at a time.
        explicit Progress(const asio::any_io_executor& e)
            : woken(e, asio::steady_timer::time_point::max()) {}
        asio::steady_timer woken;
        std::size_t left = 0;
    };
    auto caller = co_await asio::this_coro::executor;
    auto progress = std::make_shared<Progress>(caller);
    const auto private_key = std::make_shared<BackupDecryptionKey>(std::move((*backup)->key));
    // The jobs use this vector together without a lock, which works because its size is fixed from
    // here on and each job touches only its own range of entries.
    const auto shared_entries = std::make_shared<std::vector<Entry>>(std::move(entries));
    const auto count = shared_entries->size();
    // Rounded up: 600 sessions give (600 + 255) / 256 = 3 jobs, of 256, 256 and 88. With no
    // sessions it is 0 and the wait below is skipped. Set before any job is posted, so each
    // decrement has something to count down from.
    progress->left = (count + decrypt_share - 1) / decrypt_share;
    for (std::size_t begin = 0; begin < count; begin += decrypt_share) {
        const auto end = std::min(count, begin + decrypt_share);
        // Captures by value, so a job holds its own shared pointers, range and executor and needs
        // nothing from the coroutine's frame.
        asio::post(client.blocking_executor(), [=] {
            auto& all = *shared_entries;
            std::vector<const SessionDataFields*> data;
            // A session without data adds a null pointer rather than nothing, which keeps data[i -
            // begin] in step with all[i].
            for (std::size_t i = begin; i < end; ++i)
                data.push_back(all[i].read.session_data ? &*all[i].read.session_data : nullptr);
            auto plain = private_key->decrypt_all(data);
            // `plain` counts from 0 and `all` from `begin`: in the second job, entry 256 belongs
            // to plain[0]. The IDs are moved out of the entry, so only `key` may be used after
            // this.
            for (std::size_t i = begin; i < end; ++i)
                if (plain[i - begin])
                    all[i].key =
                        read_backed_up(std::move(all[i].read.room_id),
                                       std::move(all[i].read.session_id), *plain[i - begin]);
            // Sent back to the caller's executor, since the count and the timer must not be
            // touched from a pool thread.
            asio::post(caller, [progress] {
                --progress->left;
                progress->woken.cancel();
            });
        });
    }
    // The count decides, not the wake-up: a cancelled wait only means that some job is done. Jobs
    // that finish before the wait begins are not lost, because `left` is already lower when it is
    // tested.
    while (progress->left > 0) {
        boost::system::error_code ignored;
        co_await progress->woken.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // A caller that gave up leaves the jobs to finish on their own: they hold what they use.
        if (progress->left > 0 && (co_await asio::this_coro::cancellation_state).cancelled() !=
                                      asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        progress->woken.expires_at(asio::steady_timer::time_point::max());
    }

    std::vector<BackedUpRoomKey> keys;
    keys.reserve(count);
    std::size_t unreadable = 0;
    for (auto& entry : *shared_entries) {
        if (entry.key)
            keys.push_back(std::move(*entry.key));
        else
            ++unreadable;
    }
    // Asked for only after the download and the jobs, as the pointer could have gone stale during
    // those waits.
    auto* megolm = client.room_encryption();
    if (!megolm)
        co_return std::unexpected(Error::make(ErrorKind::crypto_unavailable, "no room encryption"));
    auto imported = megolm->decryptor().import_room_keys(std::move(keys));
    if (!imported)
        co_return std::unexpected(std::move(imported.error()));
    // Sessions that did not decrypt never reached the importer, so they are added to its own
    // count: 3 unreadable and 2 refused by the import are reported as 5.
    imported->refused += unreadable;
    co_return *imported;
}

} // namespace pomeli::mx
