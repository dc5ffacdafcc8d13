// One Olm session with one device over libolm: made outbound from a claimed one-time key or
// inbound from a pre-key message, encrypting and decrypting, pickled. The crypto area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/crypto/olm_handles.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pomeli::mx {

inline constexpr std::uint64_t olm_pre_key_message = 0;
inline constexpr std::uint64_t olm_normal_message = 1;

struct OlmCiphertext {
    std::uint64_t type = olm_normal_message;
    std::string body; // base64
};

class OlmSessionKeys {
  public:
    // Failures: invalid_input (a key libolm cannot read), store_io (no randomness).
    static std::expected<OlmSessionKeys, Error> outbound(const OlmAccountKeys& account,
                                                         std::string_view their_curve25519,
                                                         std::string_view their_one_time_key);
    // From a pre-key message that matches no session we have. The one-time key it used stays in
    // the account: the caller removes it once the session has decrypted the message.
    // Failure: invalid_input (not a pre-key message from that key, or an unknown one-time key).
    static std::expected<OlmSessionKeys, Error> inbound(const OlmAccountKeys& account,
                                                        std::string_view their_curve25519,
                                                        std::string_view pre_key_body);
    // store_damaged when it does not open under `key`.
    static std::expected<OlmSessionKeys, Error> unpickle(std::string_view pickle,
                                                         const SecretBuffer& key);
    std::expected<SecretBuffer, Error> pickle(const SecretBuffer& key) const;

    std::string id() const;
    // Whether this session is the one a pre-key message from `their_curve25519` belongs to.
    bool matches_inbound(std::string_view their_curve25519, std::string_view pre_key_body) const;
    // Takes the session's used one-time key out of the account, so it can never start a second
    // session.
    std::expected<void, Error> remove_one_time_key_from(OlmAccountKeys& account) const;

    std::expected<OlmCiphertext, Error> encrypt(std::string_view plaintext);
    // invalid_input when the message does not decrypt under this session (its state is then
    // unchanged).
    std::expected<SecretBuffer, Error> decrypt(const OlmCiphertext& message);

    OlmSession* get() const { return handle_.get(); }

  private:
    explicit OlmSessionKeys(OlmSessionHandle handle) : handle_(std::move(handle)) {}
    OlmSessionHandle handle_;
};

} // namespace pomeli::mx
