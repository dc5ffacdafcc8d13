// The media store's schema.
#include "matrix-client/src/store/media_store.hpp"

#include "matrix-client/src/store/store_set.hpp"

#include <array>

namespace pomeli::mx {

namespace {

// Keys are keyed hashes and values sealed, so the table says nothing of what it holds.
constexpr std::array<std::string_view, 1> migrations = {
    "CREATE TABLE kv(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
};

} // namespace

const StoreSchema& media_store_schema() {
    static const StoreSchema schema{"media", media_store_file, migrations, false};
    return schema;
}

} // namespace pomeli::mx
