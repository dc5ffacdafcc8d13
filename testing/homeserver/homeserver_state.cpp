// Accounts, devices and access tokens of the fixture homeserver.
#include "testing/homeserver/homeserver_state.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "testing/homeserver/homeserver_keys.hpp"
#include "testing/homeserver/matrix_json.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace pomeli::testing {
namespace {

// Keeps passwords as SHA-256 digests and draws access tokens and device IDs from OpenSSL's random
// bytes. Accounts and sessions live in two maps tied together by user ID, so deactivating an
// account has to clean up both. A request gets its identity by looking up its token in the session
// map. The methods take no lock themselves and rely on the caller holding the server's mutex.
std::array<std::uint8_t, 32> digest_of(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::string random_text(std::size_t length, std::string_view alphabet) {
    std::string bytes(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    std::string out;
    out.reserve(length);
    // The remainder picks the symbol: with the 62-symbol token alphabet, byte 200 gives index 200
    // % 62 = 12, which is 'm'.
    for (const char b : bytes)
        out.push_back(alphabet[static_cast<unsigned char>(b) % alphabet.size()]);
    return out;
}

} // namespace

std::string HomeserverState::user_id_for(std::string_view localpart) const {
    return "@" + std::string(localpart) + ":" + server_name;
}

std::string HomeserverState::register_user(std::string_view localpart, std::string_view password) {
    std::string user_id = user_id_for(localpart);
    // operator[] creates the account on first use. For an existing one only the digest changes;
    // its devices and its deactivated flag stay as they were.
    auto& account = accounts[user_id];
    account.user_id = user_id;
    account.password_digest = digest_of(password);
    return user_id;
}

bool HomeserverState::password_matches(const Account& account, std::string_view password) const {
    const auto digest = digest_of(password);
    // CRYPTO_memcmp takes the same time wherever the digests differ. The deactivated flag is not
    // consulted, so a deactivated account's password still matches here.
    return CRYPTO_memcmp(digest.data(), account.password_digest.data(), digest.size()) == 0;
}

bool HomeserverState::deactivate_user(std::string_view user_id) {
    const auto account = accounts.find(user_id);
    if (account == accounts.end())
        return false;
    account->second.deactivated = true;
    // This needs the device IDs, so it has to run before the list is cleared.
    for (const auto& [device_id, device] : account->second.devices)
        forget_device_keys(*this, user_id, device_id);
    account->second.devices.clear();
    // `user_id` is still being compared while entries go, so it must not be a view into a device
    // or session erased here.
    std::erase_if(sessions, [&](const auto& entry) { return entry.second.user_id == user_id; });
    return true;
}

std::string HomeserverState::new_access_token() const {
    // 40 characters from 62 symbols: far beyond guessing, and unique for a test's lifetime.
    return "fixture_" +
           random_text(40, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

std::string HomeserverState::new_device_id() const {
    return random_text(10, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

std::expected<Session, HttpResponse>
HomeserverState::authenticate(const HttpRequest& request) const {
    std::optional<std::string> token;
    if (const auto header = request.header("Authorization")) {
        constexpr std::string_view scheme = "Bearer ";
        // Another scheme, or nothing after "Bearer ", leaves the token unset and ends in
        // M_MISSING_TOKEN. The query parameter is read only when there is no Authorization header
        // at all.
        if (header->size() > scheme.size() &&
            mx::equals_ascii_ignoring_case(header->substr(0, scheme.size()), scheme))
            token = std::string(header->substr(scheme.size()));
    } else if (const auto it = request.query.find("access_token"); it != request.query.end()) {
        token = it->second;
    }
    if (!token)
        return std::unexpected(matrix_error(401, "M_MISSING_TOKEN", "Missing access token."));
    const auto it = sessions.find(*token);
    if (it == sessions.end())
        return std::unexpected(matrix_error(401, "M_UNKNOWN_TOKEN", "Unrecognised access token.")
                                   .with_header("WWW-Authenticate", "Bearer"));
    return it->second;
}

} // namespace pomeli::testing
