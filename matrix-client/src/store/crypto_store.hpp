// The crypto store: Olm and Megolm state, device lists and keys, each a record of its sealed
// key/value table, and which inbound room keys still wait to go into the server-side backup.
// Every commit is synced to disk: losing a ratchet step loses messages.
#pragma once

#include "matrix-client/src/store/sqlite_handles.hpp"
#include "matrix-client/src/store/store_database.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

// One inbound Megolm session, by the room it is for and its ID.
struct RoomSessionRef {
    std::string room_id;
    std::string session_id;

    bool operator==(const RoomSessionRef&) const = default;
};

class CryptoStore : public SealedKeyValueStore {
  public:
    using SealedKeyValueStore::SealedKeyValueStore;

    // The key libolm pickles are encrypted under before they are sealed: a pickle is never
    // written, nor handed to libolm, under a key that lives outside this store's cipher.
    std::expected<SecretBuffer, Error> pickle_key() const { return db_.derived_key("olm pickle"); }

    // Every inbound session the store holds is listed once; it waits for the backup unless
    // `backed_up` (a key that came from the backup goes nowhere). A session written again waits
    // again: its key may now start earlier. Failures: invalid_input, store_io.
    std::expected<void, Error> note_inbound_session(std::string_view room_id,
                                                    std::string_view session_id, bool backed_up);
    // The same for many, in one go. Meant inside a transaction: a failure may leave some noted.
    std::expected<void, Error> note_inbound_sessions(std::span<const RoomSessionRef> sessions,
                                                     bool backed_up);
    // Up to `limit` sessions that wait for the backup. Failures: store_damaged, store_io.
    std::expected<std::vector<RoomSessionRef>, Error>
    sessions_waiting_for_backup(std::size_t limit) const;
    std::expected<void, Error> mark_backed_up(std::span<const RoomSessionRef> sessions);
    // A new backup has none of the keys: every session waits again.
    std::expected<void, Error> mark_all_for_backup();

    // What a value of the key/value table says it is: the key it must be stored under and the
    // inbound session it holds.
    struct ClaimedSession {
        std::string record_key;
        RoomSessionRef session;
    };
    // Lists, waiting for the backup, every inbound session the key/value table holds but the
    // listing lacks (written before the listing existed, or never noted); how many. `read` tells
    // which values are inbound sessions; a claim is believed only when the value really is
    // stored under the key it names. Failures: store_damaged, store_io.
    std::expected<std::size_t, Error> list_unlisted_sessions(
        const std::function<std::optional<ClaimedSession>(std::string_view value)>& read);

  private:
    // Prepared once: restoring a backup notes thousands of sessions in one go.
    SqliteStatement note_statement_;
};

} // namespace pomeli::mx
