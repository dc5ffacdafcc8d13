// libolm's Megolm group sessions as owned values: the outbound session a room's messages are
// encrypted with, and the inbound sessions made from room keys. The one place that calls libolm's
// group session functions; every input libolm would overwrite is copied first.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/store/store_cipher.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct OlmOutboundGroupSession;
struct OlmInboundGroupSession;

namespace pomeli::mx {

struct OutboundGroupSessionFree {
    void operator()(OlmOutboundGroupSession* session) const noexcept;
};
struct InboundGroupSessionFree {
    void operator()(OlmInboundGroupSession* session) const noexcept;
};

class OutboundGroupSession {
  public:
    // A new session with fresh keys. megolm when no randomness can be had.
    static std::expected<OutboundGroupSession, Error> create(const RandomFill& random);
    // megolm for a pickle that does not open under the key.
    static std::expected<OutboundGroupSession, Error>
    unpickle(std::span<const std::uint8_t> pickle_key, const SecretBuffer& pickled);

    std::expected<SecretBuffer, Error> pickle(std::span<const std::uint8_t> pickle_key) const;
    std::string session_id() const;
    // The index the next encrypted message gets; also how many were encrypted.
    std::uint32_t message_index() const;
    // The key at the current index, as `m.room_key` carries it: it opens this message and later.
    SecretBuffer session_key() const;
    // The base64 Megolm message of the plaintext; advances the ratchet.
    std::expected<std::string, Error> encrypt(std::string_view plaintext);

  private:
    explicit OutboundGroupSession(
        std::unique_ptr<OlmOutboundGroupSession, OutboundGroupSessionFree> s)
        : session_(std::move(s)) {}
    std::unique_ptr<OlmOutboundGroupSession, OutboundGroupSessionFree> session_;
};

enum class GroupDecryptFailure : std::uint8_t {
    unknown_message_index, // the message is older than the key we were given
    bad_message,           // not a Megolm message of this session, or its MAC or signature fails
};

class InboundGroupSession {
  public:
    // From an `m.room_key`'s `session_key`. megolm for a key that does not read.
    static std::expected<InboundGroupSession, Error> from_session_key(std::string_view session_key);
    // From a key in the export format (backups, forwarded keys). megolm for one that does not
    // read.
    static std::expected<InboundGroupSession, Error> import_exported(std::string_view exported);
    static std::expected<InboundGroupSession, Error>
    unpickle(std::span<const std::uint8_t> pickle_key, const SecretBuffer& pickled);

    std::expected<SecretBuffer, Error> pickle(std::span<const std::uint8_t> pickle_key) const;
    // The key in the export format from the first index we know: it opens what we can open.
    std::expected<SecretBuffer, Error> export_at_first_index() const;
    // The key in the export format from `index` on; megolm for an index before the first known.
    std::expected<SecretBuffer, Error> export_at(std::uint32_t index) const;
    // An independent copy that opens what this one opens: libolm records its last error in the
    // session and moves its ratchet on, so two threads must never decrypt with the same one.
    std::expected<InboundGroupSession, Error> clone() const;
    std::string session_id() const;
    std::uint32_t first_known_index() const;

    struct Decrypted {
        SecretBuffer plaintext;
        std::uint32_t message_index = 0;
    };
    std::expected<Decrypted, GroupDecryptFailure> decrypt(std::string_view ciphertext);

  private:
    explicit InboundGroupSession(std::unique_ptr<OlmInboundGroupSession, InboundGroupSessionFree> s)
        : session_(std::move(s)) {}
    std::unique_ptr<OlmInboundGroupSession, InboundGroupSessionFree> session_;
};

} // namespace pomeli::mx
