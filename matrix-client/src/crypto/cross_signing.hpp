// Cross-signing of an account: its master, self-signing and user-signing keys made, uploaded and
// kept (their private halves sealed in the crypto store, handed to secret storage and back only
// as secret buffers), this device signed, other users' identities read from `/keys/query` and
// checked, and which devices are cross-signed: signed by their owner's self-signing key when
// that owner's identity is one we vouch for.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

namespace pomeli::mx {

class Client;
class CryptoStore;
struct DeviceKeys;

// The three private keys as secret storage keeps them (`m.cross_signing.master`,
// `m.cross_signing.self_signing`, `m.cross_signing.user_signing`): unpadded base64 of each
// key's 32-byte seed.
struct CrossSigningSecrets {
    SecretBuffer master;
    SecretBuffer self_signing;
    SecretBuffer user_signing;
};

// Which private keys this device holds.
struct CrossSigningStatus {
    bool has_master = false;
    bool has_self_signing = false;
    bool has_user_signing = false;
    bool has_all() const { return has_master && has_self_signing && has_user_signing; }
};

// A user's identity as the server published it, its signatures checked: the self-signing (and,
// for our own, the user-signing) key carries the master key's signature.
struct UserIdentity {
    std::string user_id;
    std::string master_key;
    std::string self_signing_key;
    std::optional<std::string> user_signing_key; // only ever published to its owner
    // Ours: this device holds all three private keys and they are the published ones.
    bool private_keys_held = false;
    // We vouch for it: ours when we hold its master key or verified it on this device; another
    // user's when our user-signing key signed their master key.
    bool verified = false;
};

// Whether a failure is the server asking for user-interactive authentication.
bool needs_user_interactive_auth(const Error& error);

// The private keys held in the crypto store. Failures: the store's; invalid_input without a
// session.
std::expected<CrossSigningStatus, Error> cross_signing_status(Client& client);

// Queries the user's identity (`/keys/query`) and keeps it: nothing when the user has none.
// An identity whose signatures do not hold is refused with `signature`, and what was known
// before stays. Failures: the network's, the store's.
boost::asio::awaitable<std::expected<std::optional<UserIdentity>, Error>>
query_identity(Client& client, UserId user);

// Makes the account's identity where it has none, or finishes one this device holds the keys
// of: keys kept in the crypto store first, then uploaded (`/keys/device_signing/upload`, without
// authentication: the server may take the first identity without it), then this device signed
// with the self-signing key. Refuses with invalid_input, changing nothing, when the account
// already has an identity whose private keys this device does not hold. A server that asks for
// authentication fails with its challenge (needs_user_interactive_auth).
boost::asio::awaitable<std::expected<void, Error>> bootstrap_cross_signing(Client& client);

// The three private keys for secret storage; nothing unless this device holds all three.
std::expected<std::optional<CrossSigningSecrets>, Error>
export_cross_signing_secrets(Client& client);

// Takes private keys out of secret storage: each one given (an empty buffer is skipped) must
// make the public key the account publishes (`signature` otherwise, nothing kept).
boost::asio::awaitable<std::expected<void, Error>>
import_cross_signing_secrets(Client& client, const CrossSigningSecrets& secrets);

// The master key of the identity kept for `user_id` when we vouch for it (`me` being the
// signed-in user); nothing when none is kept or we do not. Reads only the crypto store.
std::expected<std::optional<std::string>, Error>
vouched_master_key(const CryptoStore& store, const std::string& me, const std::string& user_id);

// Whether the device, with the keys it has now, is signed by its owner's self-signing key under
// an identity we vouch for. Reads only the crypto store.
std::expected<bool, Error> device_cross_signed(Client& client, const DeviceKeys& device);

// Signs another device of ours, verified by the user, with our self-signing key and uploads the
// signature, so that every device that vouches for our identity counts it as verified too.
// Nothing happens when this device does not hold the self-signing key. Failures: invalid_input
// for another user's device, the network's, the store's, `signature` when the device no longer
// publishes those keys or the server refuses the signature.
boost::asio::awaitable<std::expected<void, Error>> sign_own_device(Client& client,
                                                                   DeviceKeys device);

// Records that the user verified this user's identity (master key) here; for another user it
// signs their master key with our user-signing key and uploads the signature.
boost::asio::awaitable<std::expected<void, Error>> verify_identity(Client& client, UserId user,
                                                                   std::string master_key);

// POST /keys/signatures/upload of {user: {key ID or device ID: signed object}}; a failure the
// server reports for any of them is `signature`.
boost::asio::awaitable<std::expected<void, Error>> upload_signatures(Client& client,
                                                                     nlohmann::json signed_objects);

} // namespace pomeli::mx
