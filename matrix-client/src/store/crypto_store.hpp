// The crypto store: Olm and Megolm state, device lists and keys, each a record of its sealed
// key/value table. Every commit is synced to disk: losing a ratchet step loses messages.
#pragma once

#include "matrix-client/src/store/store_database.hpp"

namespace pomeli::mx {

class CryptoStore : public SealedKeyValueStore {
  public:
    using SealedKeyValueStore::SealedKeyValueStore;

    // The key libolm pickles are encrypted under before they are sealed: a pickle is never
    // written, nor handed to libolm, under a key that lives outside this store's cipher.
    std::expected<SecretBuffer, Error> pickle_key() const { return db_.derived_key("olm pickle"); }
};

} // namespace pomeli::mx
