// The crypto store: Olm and Megolm state, device lists and keys as later features add them; for now
// its sealed key/value table. Every commit is synced to disk: losing a ratchet step loses messages.
#pragma once

#include "matrix-client/src/store/store_database.hpp"

namespace pomeli::mx {

class CryptoStore : public SealedKeyValueStore {
  public:
    using SealedKeyValueStore::SealedKeyValueStore;
};

} // namespace pomeli::mx
