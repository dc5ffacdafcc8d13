// The state store: the signed-in session and, for the features that come with sync, sealed
// values under text keys.
#pragma once

#include "matrix-client/src/auth/matrix_session.hpp"
#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/store/sqlite_handles.hpp"
#include "matrix-client/src/store/store_database.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

    // One record per room, its row keyed by the room ID's keyed hash; the record must name its
    // room itself, since the row does not. Failures: invalid_input, store_io.
    std::expected<void, Error> put_room_record(std::string_view room_id,
                                               std::span<const std::uint8_t> record);
    std::expected<void, Error> remove_room_record(std::string_view room_id);
    // Every room record, in no particular order. Failures: store_damaged (a record that does not
    // open), store_io.
    std::expected<std::vector<SecretBuffer>, Error> load_room_records() const;

    // The send queue's entries, one row each under the keyed hash of its room and transaction ID,
    // read back in the order they were first written; writing an entry again keeps its place.
    // The record must name its room and transaction itself. Failures: invalid_input, store_io.
    std::expected<void, Error> put_send_entry(std::string_view room_id, std::string_view txn_id,
                                              std::span<const std::uint8_t> record);
    std::expected<void, Error> remove_send_entry(std::string_view room_id, std::string_view txn_id);
    // Failures: store_damaged (a record that does not open), store_io.
    std::expected<std::vector<SecretBuffer>, Error> load_send_entries() const;

  private:
    // Runs one of the store's own statements, prepared once into `slot`, with `bind` setting its
    // parameters; it holds on to neither their buffers nor its lock afterwards.
    std::expected<void, Error> run_kept(SqliteStatement& slot, std::string_view sql,
                                        std::string_view what,
                                        const std::function<void(sqlite3_stmt*)>& bind);

    // Prepared once: a first sync writes a record for every room of the account.
    SqliteStatement room_insert_;
    // Prepared once: every message sent writes its entry twice and removes it.
    SqliteStatement send_upsert_;
    SqliteStatement send_delete_;
};

} // namespace pomeli::mx
