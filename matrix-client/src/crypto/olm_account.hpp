// The device's Olm account: its identity keys, the signatures it makes, its one-time and fallback
// keys as they are published, and its pickle. The crypto area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/crypto/olm_handles.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::mx {

inline constexpr std::string_view olm_algorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr std::string_view megolm_algorithm = "m.megolm.v1.aes-sha2";
inline constexpr std::string_view signed_curve25519 = "signed_curve25519";

// The JSON a signature covers: the object without `signatures` and `unsigned`, in canonical
// form. invalid_input when it is no object or has values canonical JSON cannot hold.
std::expected<std::string, Error> signed_part(const nlohmann::json& object);

// Whether `object` carries `user_id`'s signature under `key_id` ("ed25519:DEVICE") that
// `ed25519_key` verifies.
bool signature_verifies(const nlohmann::json& object, std::string_view user_id,
                        std::string_view key_id, std::string_view ed25519_key);

class OlmAccountKeys {
  public:
    // A new account with fresh identity keys. Failure: store_io (no randomness).
    static std::expected<OlmAccountKeys, Error> create();
    // The account back from its pickle. store_damaged when it does not open under `key`.
    static std::expected<OlmAccountKeys, Error> unpickle(std::string_view pickle,
                                                         const SecretBuffer& key);
    std::expected<SecretBuffer, Error> pickle(const SecretBuffer& key) const;

    const std::string& curve25519_key() const { return curve25519_; }
    const std::string& ed25519_key() const { return ed25519_; }

    // The base64 signature of `message` with the account's Ed25519 key.
    std::string sign(std::string_view message) const;
    // `object` with our signature added under `user_id` and "ed25519:`device_id`".
    std::expected<nlohmann::json, Error> sign_json(nlohmann::json object, std::string_view user_id,
                                                   std::string_view device_id) const;

    // The device keys as they are uploaded, signed.
    std::expected<nlohmann::json, Error> device_keys(std::string_view user_id,
                                                     std::string_view device_id) const;

    // How many one-time keys the account holds at most; the server is kept at half of it, so a
    // burst of claims never pushes out keys a message is still on its way for.
    std::size_t max_one_time_keys() const;
    std::expected<void, Error> generate_one_time_keys(std::size_t count);
    std::expected<void, Error> generate_fallback_key();
    // The keys not yet published, signed and named as `/keys/upload` takes them
    // ("signed_curve25519:ID"): one-time keys, and the fallback key (empty objects when none).
    std::expected<nlohmann::json, Error> unpublished_one_time_keys(std::string_view user_id,
                                                                   std::string_view device_id);
    std::expected<nlohmann::json, Error> unpublished_fallback_key(std::string_view user_id,
                                                                  std::string_view device_id);
    void mark_keys_as_published();

    OlmAccount* get() const { return handle_.get(); }

  private:
    explicit OlmAccountKeys(OlmAccountHandle handle) : handle_(std::move(handle)) {}
    std::expected<void, Error> read_identity_keys();

    OlmAccountHandle handle_;
    std::string curve25519_;
    std::string ed25519_;
};

} // namespace pomeli::mx
