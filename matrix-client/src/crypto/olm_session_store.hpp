// The Olm sessions with one device (by its Curve25519 key) as the crypto store keeps them: each
// pickled under the store's pickle key, with when it was made and last used, and when a new
// session was last made to get past one that had stopped decrypting. The crypto area's own
// header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/crypto/olm_session.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

class CryptoStore;

struct OlmSessionEntry {
    OlmSessionKeys session;
    std::int64_t created_ms = 0;
    // The last message sent or received over it, or its making. The most recently used session
    // is the one to send with: it is the one the other side last heard or spoke on.
    std::int64_t last_used_ms = 0;
};

struct DeviceOlmSessions {
    std::vector<OlmSessionEntry> sessions; // oldest first
    std::int64_t last_unwedged_ms = 0;

    // The session to send with: the most recently used, the newest of equals; nothing when
    // there is none.
    OlmSessionEntry* preferred();
};

std::expected<DeviceOlmSessions, Error> load_olm_sessions(const CryptoStore& store,
                                                          std::string_view curve25519,
                                                          const SecretBuffer& pickle_key);
std::expected<void, Error> save_olm_sessions(CryptoStore& store, std::string_view curve25519,
                                             const DeviceOlmSessions& sessions,
                                             const SecretBuffer& pickle_key);

} // namespace pomeli::mx
