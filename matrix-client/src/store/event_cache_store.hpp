// The event cache store: timeline events kept between runs, as the timelines bring them; for now
// its sealed key/value table.
#pragma once

#include "matrix-client/src/store/store_database.hpp"

namespace pomeli::mx {

class EventCacheStore : public SealedKeyValueStore {
  public:
    using SealedKeyValueStore::SealedKeyValueStore;
};

} // namespace pomeli::mx
