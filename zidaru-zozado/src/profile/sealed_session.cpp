// The sealed session file: a fresh store cipher exported under the passphrase (PBKDF2-HMAC-SHA-256
// and XChaCha20-Poly1305), the session record encrypted with the cipher's key, and the careful
// write that never replaces an existing file.
#include "zidaru-zozado/src/profile/sealed_session.hpp"

#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::engine {

namespace {

using mx::json_byte_array;
using mx::json_member;
using mx::json_unsigned;
using mx::RandomFill;
using mx::SecretBuffer;
using mx::StoreCipher;
using nlohmann::json;
using nlohmann::ordered_json;

// Turns a session value into the bytes of a sealed file and back again, and puts those bytes on
// disk under a name that appears only once they are complete. Sealing goes from make_sealer to
// build_sealed, then through a pending file that link_sealed_file gives its final name. Unsealing
// peels the layers in reverse: outer JSON, cipher import, payload, account check. A SessionSealer
// pairs a cipher with its export under the passphrase, so the slow derivation can be done before
// there is a value to seal. build_sealed_file and open_sealed_payload do their share without
// touching the disk.
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Stored files depend on these sizes: the nonce is written out in full and the tag is part of the
// ciphertext. A library with other values must fail the build, not produce files that cannot be
// read back.
static_assert(nonce_size == 24 && tag_size == 16);

// Unicode scalar values of well-formed UTF-8; nothing for malformed text.
std::optional<std::size_t> count_scalar_values(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        if (!mx::next_code_point(text, i))
            return std::nullopt;
    return count;
}

// The result is the ciphertext with the tag appended, so 100 plain bytes become 116. The library
// takes nonce and key as bare pointers, so callers must pass exactly 24 and 32 bytes; nothing here
// checks them.
std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plain,
                                  std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> key) {
    std::vector<std::uint8_t> sealed(plain.size() + tag_size);
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plain.data(),
                                               plain.size(), nullptr, 0, nullptr, nonce.data(),
                                               key.data());
    sealed.resize(static_cast<std::size_t>(sealed_size));
    return sealed;
}

std::optional<SecretBuffer> decrypt(std::span<const std::uint8_t> sealed,
                                    std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> key) {
    // The library call sees no lengths for nonce and key, so wrong sizes must be stopped here. The
    // first test also keeps the subtraction below from wrapping round when the input is shorter
    // than a tag.
    if (sealed.size() < tag_size || nonce.size() != nonce_size || key.size() != key_size)
        return std::nullopt;
    SecretBuffer plain(sealed.size() - tag_size);
    plain.resize(plain.capacity());
    unsigned long long plain_size = 0;
    // The tag is verified as part of decryption, so a wrong key and altered bytes fail alike, and
    // no plain text is handed out in either case.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr,
                                                   sealed.data(), sealed.size(), nullptr, 0,
                                                   nonce.data(), key.data()) != 0)
        return std::nullopt;
    plain.resize(static_cast<std::size_t>(plain_size));
    return plain;
}

// Collects serialized text in secret buffers, so that growing it never leaves an unwiped copy of
// the session record behind.
class SecretSink final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    explicit SecretSink(SecretBuffer& out) : out_(out) {}
    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* s, std::size_t length) override {
        // Comparing the remaining room avoids adding sizes that could overflow. With 1000 of 1024
        // bytes used and 100 more to write, 24 is too little, so a buffer of max(2048, 1356) =
        // 2048 bytes is requested; a 2000-byte piece would request 3256 instead.
        if (out_.capacity() - out_.size() < length) {
            SecretBuffer bigger(std::max(out_.capacity() * 2, out_.size() + length + 256));
            bigger.append(out_.bytes());
            out_ = std::move(bigger); // the old buffer is wiped as it goes
        }
        out_.append(std::string_view(s, length));
    }

  private:
    // A reference, so that a replacement buffer lands in the caller's variable:
    // serialize_inner_record returns its own `out` after the sink may have exchanged it several
    // times. The buffer must outlive the sink.
    SecretBuffer& out_;
};

// `{"account":N,"value":...}`, compact, written straight into a secret buffer. The value's
// members keep their order when it is an ordered_json.
template <class Json>
SecretBuffer serialize_inner_record(std::uint64_t account, const Json& value) {
    SecretBuffer out(1024);
    auto sink = std::make_shared<SecretSink>(out);
    sink->write_characters("{\"account\":", 11);
    const auto number = std::to_string(account);
    sink->write_characters(number.data(), number.size());
    sink->write_characters(",\"value\":", 9);
    {
        // The serializer keeps a small buffer of its own for escaped strings; it lives in storage
        // we wipe once it is gone.
        using Serializer = nlohmann::detail::serializer<Json>;
        alignas(Serializer) unsigned char storage[sizeof(Serializer)];
        auto* serializer =
            new (storage) Serializer(sink, ' ', nlohmann::detail::error_handler_t::strict);
        // A guard instead of plain statements after the dump, because the strict error handler
        // throws on text that is not UTF-8. The destructor runs on both ways out, and it ends the
        // serializer's life before zeroing the storage beneath it.
        struct Wipe {
            Serializer* serializer;
            unsigned char* storage;
            ~Wipe() {
                serializer->~Serializer();
                mx::secure_zero(storage, sizeof(Serializer));
            }
        } wipe{serializer, storage};
        // The arguments ask for no pretty printing and no ASCII escaping, so characters outside
        // ASCII are written as their UTF-8 bytes.
        serializer->dump(value, false, false, 0);
    }
    sink->write_character('}');
    return out;
}

// Makes a new cipher on each call, so two sealers never share a key even under the same
// passphrase. The passphrase length is not looked at here; make_sealer does that before calling.
std::expected<SessionSealer, StoreFailure> export_sealer(const SecretBuffer& passphrase,
                                                         const RandomFill& random) {
    // The cipher's own failures all mean that no file can be sealed.
    auto cipher = StoreCipher::generate(random);
    if (!cipher)
        return std::unexpected(StoreFailure::sealed_unreadable);
    auto exported = mx::export_store_cipher(*cipher, passphrase, random);
    if (!exported)
        return std::unexpected(StoreFailure::sealed_unreadable);
    return SessionSealer{std::move(*cipher), std::move(*exported)};
}

std::expected<SessionSealer, StoreFailure> make_sealer(const SecretBuffer& passphrase,
                                                       const RandomFill& random) {
    auto characters = count_scalar_values(passphrase.bytes());
    if (!characters || *characters < min_passphrase_chars)
        return std::unexpected(StoreFailure::short_passphrase);
    return export_sealer(passphrase, random);
}

template <class Json>
std::expected<std::vector<std::uint8_t>, StoreFailure>
build_sealed(std::uint64_t account, const Json& value, const SessionSealer& sealer,
             const RandomFill& random) {
    const auto failed = std::unexpected(StoreFailure::sealed_unreadable);
    try {
        // A fresh nonce for every file, because one sealer may seal more than once and a nonce
        // must not repeat under the same key. At 24 random bytes a chance repeat is negligible.
        std::vector<std::uint8_t> nonce(nonce_size);
        if (!random(nonce))
            return failed;
        std::vector<std::uint8_t> sealed_record;
        {
            // The inner block ends the plain record's life as soon as it is encrypted; the JSON
            // built afterwards, in ordinary strings and vectors, holds only ciphertext and the
            // exported cipher.
            SecretBuffer record = serialize_inner_record(account, value);
            sealed_record = encrypt(record.bytes(), nonce, sealer.cipher.encryption_key());
        }
        ordered_json payload;
        payload["version"] = 1;
        payload["ciphertext"] = std::move(sealed_record);
        payload["nonce"] = std::move(nonce);
        const std::string payload_text = payload.dump();

        ordered_json file;
        file["version"] = 1;
        file["cipher"] = sealer.cipher_export;
        // The payload is JSON text stored as an array of its bytes, so the ciphertext is written
        // as numbers twice over. A ciphertext byte 200 is "200," in the payload and "50,48,48,44,"
        // in the file: up to twelve characters for one byte, which counts against
        // sealed_file_limit when reading.
        file["payload"] = std::vector<std::uint8_t>(payload_text.begin(), payload_text.end());
        const std::string file_text = file.dump();
        return std::vector<std::uint8_t>(file_text.begin(), file_text.end());
    } catch (const std::exception&) {
        // Text that is not UTF-8 in the value cannot be written as JSON.
        return failed;
    }
}

// Declared ahead of its definition because the passphrase overload and seal_session both call it
// earlier in the file.
template <class Json>
StoreResult seal(const AccountStore& store, const SessionSealer& sealer, const Json& value,
                 const RandomFill& random);

template <class Json>
StoreResult seal(const AccountStore& store, const SecretBuffer& passphrase, const Json& value,
                 const RandomFill& random) {
    // Refusals that cost nothing come before the derivation.
    auto characters = count_scalar_values(passphrase.bytes());
    if (!characters || *characters < min_passphrase_chars)
        return std::unexpected(StoreFailure::short_passphrase);
    // Tested here to refuse before the slow derivation, and again in the sealer overload, which
    // can be reached without passing this point.
    if (!is_private_dir(store.account_dir))
        return std::unexpected(StoreFailure::not_private);
    auto sealer = make_sealer(passphrase, random);
    if (!sealer)
        return std::unexpected(sealer.error());
    return seal(store, *sealer, value, random);
}

} // namespace

// Lets a caller have the passphrase checked and the derivation done early, then seal with the
// matching seal_session overload once the session value is known.
std::expected<SessionSealer, StoreFailure> make_session_sealer(const SecretBuffer& passphrase,
                                                               const RandomFill& random) {
    return make_sealer(passphrase, random);
}

StoreResult seal_session(const AccountStore& store, const SessionSealer& sealer,
                         const ordered_json& value) {
    return seal(store, sealer, value, mx::system_random);
}

// Returns the file's bytes and writes nothing. It goes to export_sealer directly, so the minimum
// passphrase length is not applied.
std::expected<std::vector<std::uint8_t>, StoreFailure>
build_sealed_file(std::uint64_t account, const json& value, const SecretBuffer& passphrase,
                  const RandomFill& random) {
    auto sealer = export_sealer(passphrase, random);
    if (!sealer)
        return std::unexpected(sealer.error());
    return build_sealed(account, value, *sealer, random);
}

// Opens the inner layer with an already imported cipher, giving each stage its own failure. The
// whole record comes back, account number included, and comparing that number with the expected
// account is left to the caller.
std::expected<json, StoreFailure> open_sealed_payload(const StoreCipher& cipher,
                                                      std::span<const std::uint8_t> payload) {
    const json document = json::parse(payload.begin(), payload.end(), nullptr, false);
    const json* version = json_member(document, "version");
    const json* ciphertext_value = json_member(document, "ciphertext");
    const json* nonce_value = json_member(document, "nonce");
    if (!version || !ciphertext_value || !nonce_value)
        return std::unexpected(StoreFailure::payload_unreadable);
    auto version_number = json_unsigned(*version);
    auto ciphertext = json_byte_array(*ciphertext_value);
    auto nonce = json_byte_array(*nonce_value, nonce_size);
    // Versions 0 to 255 count as well formed, so 2 is reported as payload_version by the next
    // test, while 256 is payload_unreadable.
    if (!version_number || *version_number > 255 || !ciphertext || !nonce)
        return std::unexpected(StoreFailure::payload_unreadable);
    if (*version_number != 1)
        return std::unexpected(StoreFailure::payload_version);

    auto plain = decrypt(*ciphertext, *nonce, cipher.encryption_key());
    if (!plain)
        return std::unexpected(StoreFailure::payload_undecryptable);
    // Parsed straight from the secret buffer, without a plain string in between. Only invalid JSON
    // is refused here; a record lacking its members still passes.
    json record = json::parse(plain->bytes().begin(), plain->bytes().end(), nullptr, false);
    if (record.is_discarded())
        return std::unexpected(StoreFailure::payload_unreadable);
    return record;
}

StoreResult link_sealed_file(int pending_fd, std::span<const std::uint8_t> bytes,
                             const std::filesystem::path& pending_path, const AccountStore& store) {
    // The contents must reach the disk before the final name exists. Linking first could leave,
    // after a crash, a sealed session whose name survived but whose bytes did not.
    if (!write_all(pending_fd, bytes) || !flush_fd(pending_fd))
        return std::unexpected(StoreFailure::io);
    const auto sealed_path = store.account_dir / sealed_session_name;
    // A link, unlike a rename, never replaces: an existing sealed session stays as it is.
    if (::link(pending_path.c_str(), sealed_path.c_str()) != 0)
        return std::unexpected(StoreFailure::exists);
    // Flushing the directory makes the new name itself durable; flushing the file covered only its
    // contents.
    if (!flush_dir(store.account_dir))
        return std::unexpected(StoreFailure::io);
    return {};
}

StoreResult seal_session(const AccountStore& store, const SecretBuffer& passphrase,
                         const json& value) {
    return seal_session(store, passphrase, value, mx::system_random);
}

// Every random byte, for the cipher, its export and the nonce, is drawn from `random`, so the
// caller decides the source; the overload above passes the system's.
StoreResult seal_session(const AccountStore& store, const SecretBuffer& passphrase,
                         const json& value, const RandomFill& random) {
    return seal(store, passphrase, value, random);
}

StoreResult seal_session(const AccountStore& store, const SecretBuffer& passphrase,
                         const ordered_json& value) {
    return seal(store, passphrase, value, mx::system_random);
}

namespace {

// Does the actual write. The bytes are built in full before any file is created, so a failed
// encryption leaves the directory untouched.
template <class Json>
StoreResult seal(const AccountStore& store, const SessionSealer& sealer, const Json& value,
                 const RandomFill& random) {
    if (!is_private_dir(store.account_dir))
        return std::unexpected(StoreFailure::not_private);
    auto bytes = build_sealed(store.account_number, value, sealer, random);
    if (!bytes)
        return std::unexpected(bytes.error());

    const auto pending_path = store.account_dir / pending_session_name;
    // O_EXCL refuses any existing entry of that name, a symbolic link included. The early return
    // below also skips the unlink, so a pending file that this call did not create is never
    // removed by it.
    UniqueFd pending(
        ::open(pending_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!pending)
        return std::unexpected(StoreFailure::exists);
    // Exactly 0600 whatever the umask, or the next start would refuse the file.
    StoreResult linked = ::fchmod(pending.get(), 0600) == 0
                             ? link_sealed_file(pending.get(), *bytes, pending_path, store)
                             : std::unexpected(StoreFailure::io);
    pending.reset();
    // Runs whether or not the link succeeded. After a success the file has two names, and removing
    // this one leaves the sealed name with the data; a name that is already gone counts as
    // removed.
    const bool removed = ::unlink(pending_path.c_str()) == 0 || errno == ENOENT;
    // The outcome of the link is reported before that of the removal, so a cleanup problem cannot
    // hide why sealing failed.
    if (!linked)
        return linked;
    if (!removed)
        return std::unexpected(StoreFailure::io);
    return {};
}

} // namespace

// Checks directory, file type, mode and size before reading, and the JSON structure before the
// passphrase is used. Returns only the record's "value", with the account number already compared.
std::expected<json, StoreFailure> unseal_session(const AccountStore& store,
                                                 const SecretBuffer& passphrase) {
    if (!is_private_dir(store.account_dir))
        return std::unexpected(StoreFailure::not_private);
    const auto path = store.account_dir / sealed_session_name;
    auto info = lstat_path(path);
    if (!info)
        return std::unexpected(StoreFailure::io);
    if (!has_mode(*info, S_IFREG, 0600) ||
        static_cast<std::uint64_t>(info->st_size) > sealed_file_limit)
        return std::unexpected(StoreFailure::not_private);

    // One byte beyond the limit, so that a file which grew after the size check is noticed: one of
    // exactly sealed_file_limit bytes passes, and a longer one fills the buffer and is refused
    // below without the rest being read.
    std::vector<std::uint8_t> bytes(sealed_file_limit + 1);
    std::size_t filled = 0;
    {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return std::unexpected(StoreFailure::io);
        // A single read may return less than was asked for, so reading goes on until end of file
        // or a full buffer.
        while (filled < bytes.size()) {
            auto got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::unexpected(StoreFailure::io);
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
    }
    if (filled > sealed_file_limit)
        return std::unexpected(StoreFailure::not_private);
    bytes.resize(filled);

    const auto unreadable = std::unexpected(StoreFailure::sealed_unreadable);
    const json file = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    const json* version = json_member(file, "version");
    // The integer test matters because nlohmann compares numbers by value: 1.0 equals 1 and would
    // otherwise be accepted.
    if (!version || !version->is_number_integer() || *version != 1)
        return unreadable;
    const json* cipher_value = json_member(file, "cipher");
    const json* payload_value = json_member(file, "payload");
    auto exported = cipher_value ? json_byte_array(*cipher_value) : std::nullopt;
    auto payload = payload_value ? json_byte_array(*payload_value) : std::nullopt;
    if (!exported || !payload)
        return unreadable;

    // A wrong passphrase and a damaged file both end in sealed_unreadable. The distinct failures
    // of open_sealed_payload are folded into it below as well, so callers cannot tell the stages
    // apart.
    auto cipher = mx::import_store_cipher(*exported, passphrase);
    if (!cipher)
        return unreadable;
    auto record = open_sealed_payload(*cipher, *payload);
    if (!record)
        return unreadable;
    const json* account = json_member(*record, "account");
    auto number = account ? json_unsigned(*account) : std::nullopt;
    // The number sits inside the encrypted record, which ties the file to its account. A file made
    // for account 3 and copied into the directory of account 5 may decrypt under the same
    // passphrase, but 3 is not 5 and it is refused.
    if (!number || *number != store.account_number)
        return std::unexpected(StoreFailure::wrong_account);
    const json* value = json_member(*record, "value");
    // A missing "value" gives JSON null, not a failure. The value is copied out because the
    // pointer leads into `record`, which ends with this function.
    return value ? *value : json(nullptr);
}

} // namespace pomeli::engine
