// libolm's failure texts, randomness for it, and signature checks.
#include "matrix-client/src/crypto/olm_handles.hpp"

#include "matrix-client/src/store/store_cipher.hpp"

#include <vector>

namespace pomeli::mx {

// Copies libolm's last error text for an object into a string, and wraps its raw buffer calls so
// that callers get an owned buffer or a plain bool. The text has to be fetched before another
// failing call on the same object replaces it.
std::string olm_failure(const OlmAccount* account) {
    return olm_account_last_error(account);
}

std::string olm_failure(const OlmSession* session) {
    return olm_session_last_error(session);
}

std::string olm_failure(const OlmUtility* utility) {
    return olm_utility_last_error(utility);
}

std::string olm_failure(const OlmSAS* sas) {
    return olm_sas_last_error(sas);
}

std::expected<SecretBuffer, Error> olm_random(std::size_t size) {
    SecretBuffer random(size);
    random.resize(size);
    // Size 0 is a success with an empty buffer: libolm asks for no random bytes in some states.
    if (size > 0 && !system_random(random.mutable_bytes()))
        return std::unexpected(Error::make(ErrorKind::store_io, "no randomness for libolm"));
    return random;
}

bool ed25519_signature_valid(std::string_view ed25519_key, std::string_view message,
                             std::string_view signature) {
    // An empty key or signature is simply not valid, the same false as a failed check.
    if (ed25519_key.empty() || signature.empty())
        return false;
    OlmUtilityHandle utility;
    std::vector<char> signature_copy(signature.begin(), signature.end());
    const auto verified =
        olm_ed25519_verify(utility.get(), ed25519_key.data(), ed25519_key.size(), message.data(),
                           message.size(), signature_copy.data(), signature_copy.size());
    return verified != olm_error();
}

} // namespace pomeli::mx
