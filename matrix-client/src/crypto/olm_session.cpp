// Olm sessions over libolm. libolm decodes messages and pickles in place, so every input it
// may destroy is a copy.
#include "matrix-client/src/crypto/olm_session.hpp"

#include <vector>

namespace pomeli::mx {
namespace {

// Wraps libolm's session calls so that olm_error() becomes an Error carrying libolm's own reason.
// A session comes from outbound, inbound or unpickle, which fill a new handle and hand it out only
// on success. encrypt and decrypt then advance the ratchet in that handle, so a pickle taken
// earlier no longer holds the current state. Output buffers are sized by asking libolm first.
Error session_error(const OlmSession* session, std::string_view what) {
    return Error::make(ErrorKind::invalid_input, std::string(what) + ": " + olm_failure(session));
}

} // namespace

std::expected<OlmSessionKeys, Error> OlmSessionKeys::outbound(const OlmAccountKeys& account,
                                                              std::string_view their_curve25519,
                                                              std::string_view their_one_time_key) {
    OlmSessionKeys session{OlmSessionHandle()};
    // libolm says how many random bytes it needs, and they must exist before the call, which makes
    // the session's fresh keys from them.
    auto random = olm_random(olm_create_outbound_session_random_length(session.get()));
    if (!random)
        return std::unexpected(std::move(random.error()));
    if (olm_create_outbound_session(session.get(), account.get(), their_curve25519.data(),
                                    their_curve25519.size(), their_one_time_key.data(),
                                    their_one_time_key.size(), random->data(),
                                    random->size()) == olm_error())
        return std::unexpected(session_error(session.get(), "outbound session"));
    return session;
}

std::expected<OlmSessionKeys, Error> OlmSessionKeys::inbound(const OlmAccountKeys& account,
                                                             std::string_view their_curve25519,
                                                             std::string_view pre_key_body) {
    OlmSessionKeys session{OlmSessionHandle()};
    // libolm decodes the base64 in place. This only sets the session up; the plaintext comes from
    // a later decrypt of the same message, which needs the caller's text whole.
    std::vector<char> body(pre_key_body.begin(), pre_key_body.end());
    if (olm_create_inbound_session_from(session.get(), account.get(), their_curve25519.data(),
                                        their_curve25519.size(), body.data(),
                                        body.size()) == olm_error())
        return std::unexpected(session_error(session.get(), "inbound session"));
    return session;
}

std::expected<OlmSessionKeys, Error> OlmSessionKeys::unpickle(std::string_view pickle,
                                                              const SecretBuffer& key) {
    OlmSessionKeys session{OlmSessionHandle()};
    // The copy sits in a SecretBuffer because a pickle holds the session's private keys. A wrong
    // key and a broken pickle both end as store_damaged below.
    auto copy = SecretBuffer::copy_of(pickle);
    if (olm_unpickle_session(session.get(), key.data(), key.size(), copy.data(), copy.size()) ==
        olm_error())
        return std::unexpected(
            Error::make(ErrorKind::store_damaged, "session pickle: " + olm_failure(session.get())));
    return session;
}

std::expected<SecretBuffer, Error> OlmSessionKeys::pickle(const SecretBuffer& key) const {
    SecretBuffer out(olm_pickle_session_length(get()));
    // libolm is given size() as the room it has, so the buffer is grown first and cut to the
    // written length afterwards.
    out.resize(out.capacity());
    const auto length = olm_pickle_session(get(), key.data(), key.size(), out.data(), out.size());
    if (length == olm_error())
        return std::unexpected(session_error(get(), "session pickle"));
    out.resize(length);
    return out;
}

std::string OlmSessionKeys::id() const {
    std::string id(olm_session_id_length(get()), '\0');
    const auto length = olm_session_id(get(), id.data(), id.size());
    // An empty id means failure and names no session.
    if (length == olm_error())
        return {};
    id.resize(length);
    return id;
}

bool OlmSessionKeys::matches_inbound(std::string_view their_curve25519,
                                     std::string_view pre_key_body) const {
    std::vector<char> body(pre_key_body.begin(), pre_key_body.end());
    // libolm answers 1 for a match, 0 for none and olm_error() for a message it cannot read;
    // comparing with 1 counts the last as no match.
    return olm_matches_inbound_session_from(get(), their_curve25519.data(), their_curve25519.size(),
                                            body.data(), body.size()) == 1;
}

std::expected<void, Error> OlmSessionKeys::remove_one_time_key_from(OlmAccountKeys& account) const {
    // The call changes the account and leaves its error there, so the reason is read from the
    // account, not the session.
    if (olm_remove_one_time_keys(account.get(), get()) == olm_error())
        return std::unexpected(Error::make(ErrorKind::invalid_input,
                                           "one-time key removal: " + olm_failure(account.get())));
    return {};
}

std::expected<OlmCiphertext, Error> OlmSessionKeys::encrypt(std::string_view plaintext) {
    OlmCiphertext out;
    // Stays pre-key until the session has received a message from the other side, so the type must
    // travel with the body.
    out.type = olm_encrypt_message_type(get());
    auto random = olm_random(olm_encrypt_random_length(get()));
    if (!random)
        return std::unexpected(std::move(random.error()));
    // The length depends on the session's state as well as on the plaintext, so it is asked for
    // just before encrypting.
    out.body.resize(olm_encrypt_message_length(get(), plaintext.size()));
    const auto length = olm_encrypt(get(), plaintext.data(), plaintext.size(), random->data(),
                                    random->size(), out.body.data(), out.body.size());
    if (length == olm_error())
        return std::unexpected(session_error(get(), "encryption"));
    out.body.resize(length);
    return out;
}

std::expected<SecretBuffer, Error> OlmSessionKeys::decrypt(const OlmCiphertext& message) {
    if (message.type != olm_pre_key_message && message.type != olm_normal_message)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "unknown message type"));
    std::vector<char> body(message.body.begin(), message.body.end());
    const auto max_length =
        olm_decrypt_max_plaintext_length(get(), message.type, body.data(), body.size());
    if (max_length == olm_error())
        return std::unexpected(session_error(get(), "decryption"));
    // Measuring the plaintext decoded `body` in place, so it is filled again; olm_decrypt would
    // otherwise get a ruined message.
    body.assign(message.body.begin(), message.body.end());
    SecretBuffer plain(max_length);
    plain.resize(max_length);
    const auto length =
        olm_decrypt(get(), message.type, body.data(), body.size(), plain.data(), plain.size());
    if (length == olm_error())
        return std::unexpected(session_error(get(), "decryption"));
    plain.resize(length);
    return plain;
}

} // namespace pomeli::mx
