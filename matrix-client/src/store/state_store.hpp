// The state store: the signed-in session and, for the features that come with sync, sealed
// values under text keys.
#pragma once

#include "matrix-client/src/auth/matrix_session.hpp"
#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/store/store_database.hpp"

#include <expected>
#include <optional>

namespace pomeli::mx {

class StateStore : public SealedKeyValueStore {
  public:
    using SealedKeyValueStore::SealedKeyValueStore;

    // Replaces the stored session. Failures: invalid_input, store_io, store_damaged.
    std::expected<void, Error> save_session(const MatrixSession& session);
    // Nothing when no session is stored. Failures: store_damaged (a record that does not open or
    // parse), store_io.
    std::expected<std::optional<MatrixSession>, Error> load_session() const;
    std::expected<void, Error> clear_session();
};

} // namespace pomeli::mx
