// The media store: cached media and thumbnails, as media features bring them; for now its sealed
// key/value table.
#pragma once

#include "matrix-client/src/store/store_database.hpp"

namespace pomeli::mx {

class MediaStore : public SealedKeyValueStore {
  public:
    using SealedKeyValueStore::SealedKeyValueStore;
};

} // namespace pomeli::mx
