// Checking what the sign-in view typed before anything is written or sent: the fields of a new
// sign-in or of an unlock are validated in a fixed order and moved into a request record whose
// secrets live only in wiping buffers.
#pragma once

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/url.hpp"
#include "zidaru-zozado/src/session/account_session.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {

// The PEM text of the extra trust root given on the command line.
using TrustRoot = std::vector<std::uint8_t>;

// A validated new sign-in. Without a passphrase the stores are protected by a key the
// keyring key source makes.
struct NewAccountRequest {
    std::filesystem::path profile_root;
    std::uint64_t account_number = 0;
    mx::Url homeserver; // normalised, its path ending in "/"
    std::string user_id;
    mx::SecretBuffer password;
    std::optional<mx::SecretBuffer> passphrase;
    std::optional<TrustRoot> trust_root;
};

// A validated unlock of a stored account.
struct RestoreRequest {
    std::filesystem::path profile_root;
    std::uint64_t account_number = 0;
    mx::SecretBuffer secret; // the passphrase, or the protection key from the keyring
    std::optional<TrustRoot> trust_root;
};

// The number of characters of a secret: bytes that are not UTF-8 continuation bytes.
std::size_t secret_characters(const mx::SecretBuffer& secret);

std::optional<mx::UserId> parse_user_id(std::string_view text);

// Codes (detail 0): 4 path not absolute, 2 passphrase shorter than 16 characters, 3 trust root
// unusable, 0 homeserver refused, 1 user ID refused; the first failing rule wins. The secrets
// are wiped on refusal (they are the request's otherwise).
SignInResult<NewAccountRequest>
vault_signin_request(std::filesystem::path profile_root, std::uint64_t account_number,
                     std::string_view homeserver, std::string_view user_id,
                     mx::SecretBuffer password, mx::SecretBuffer passphrase,
                     std::optional<TrustRoot> trust_root);

// The same for keyring protection: the request leaves without a passphrase.
SignInResult<NewAccountRequest>
keyring_signin_request(std::filesystem::path profile_root, std::uint64_t account_number,
                       std::string_view homeserver, std::string_view user_id,
                       mx::SecretBuffer password, std::optional<TrustRoot> trust_root);

// Codes (detail 0): 4 path not absolute, 2 secret shorter than 16 characters, 3 trust root
// unusable.
SignInResult<RestoreRequest> restore_request(std::filesystem::path profile_root,
                                             std::uint64_t account_number, mx::SecretBuffer secret,
                                             std::optional<TrustRoot> trust_root);

} // namespace pomeli::engine
