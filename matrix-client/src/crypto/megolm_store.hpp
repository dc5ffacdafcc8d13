// Megolm's records in the crypto store: inbound sessions with where their key came from, each
// room's outbound session and whom it went to, the message indices already decrypted, and the
// encryption a room was once seen with. Pickles are encrypted under a key derived from the store
// cipher before the store seals them. The crypto area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/crypto/megolm_handles.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

// What the Olm channel a room key arrived over says of it.
struct InboundSessionInfo {
    std::string room_id;
    std::string session_id;
    std::string sender_key;      // the Curve25519 key of the Olm session it came over
    std::string claimed_ed25519; // the Ed25519 key the sender's Olm payload claimed
    bool shared_history = false;
    // The key was imported (from the key backup), not handed over by its sender through Olm:
    // anyone who can write to the backup could have planted it, so what it opens is not known
    // to come from the sender.
    bool imported = false;

    bool operator==(const InboundSessionInfo&) const = default;
};

struct SharedDevice {
    std::string user_id;
    std::string device_id;
    std::string curve25519;

    auto operator<=>(const SharedDevice&) const = default;
};

struct OutboundSessionInfo {
    std::string session_id;
    std::int64_t created_ms = 0;
    bool shared_history = false;
    // The devices the room key reached, sorted: a later message goes to them without a new share.
    std::vector<SharedDevice> shared_with;

    bool operator==(const OutboundSessionInfo&) const = default;
};

// The event a message index was first decrypted for.
struct ReplayEntry {
    std::string event_id;
    std::int64_t origin_server_ts = 0;

    bool operator==(const ReplayEntry&) const = default;
};

// How a room's messages are encrypted, from its `m.room.encryption` content.
struct RoomEncryptionSettings {
    std::string algorithm;
    std::int64_t rotation_period_ms = 604800000; // a week
    std::uint64_t rotation_period_msgs = 100;

    bool operator==(const RoomEncryptionSettings&) const = default;
};

// The content's settings; absent or unusable rotation values fall back to the defaults. Nothing
// for content without an algorithm string.
std::optional<RoomEncryptionSettings> read_room_encryption(const nlohmann::json& content);

// Lists for the key backup the inbound sessions the store holds but has never listed; how many.
// Failures: crypto_store.
std::expected<std::size_t, Error> list_unlisted_inbound_sessions(CryptoStore& store);

class MegolmStore {
  public:
    // Derives the pickle key. crypto_store when the store cannot derive one.
    static std::expected<MegolmStore, Error> open(CryptoStore& store);

    // Every failure below is crypto_store. A session written waits for the key backup.
    std::expected<void, Error> put_inbound(const InboundSessionInfo& info,
                                           const InboundGroupSession& session);
    // A session restored from the key backup, kept in the export form it came in (sealed by the
    // store like a pickle): a restore writes thousands, and libolm's pickling would cost more
    // than everything else of it. It does not wait for the backup. `info.imported` says whether
    // it is still only the backup's word.
    std::expected<void, Error> put_backed_up_inbound(const InboundSessionInfo& info,
                                                     const SecretBuffer& exported);
    struct ExportedInbound {
        const InboundSessionInfo& info;
        const SecretBuffer& exported;
    };
    // Many at once, as a restore writes them: far cheaper than one by one. Of two for one
    // session, the later is kept. Meant inside a transaction: a failure may leave some written.
    std::expected<void, Error> put_backed_up_inbound(std::span<const ExportedInbound> sessions);
    struct Inbound {
        InboundSessionInfo info;
        InboundGroupSession session;
    };
    std::expected<std::optional<Inbound>, Error> get_inbound(std::string_view room_id,
                                                             std::string_view session_id) const;

    std::expected<void, Error> put_outbound(std::string_view room_id,
                                            const OutboundSessionInfo& info,
                                            const OutboundGroupSession& session);
    struct Outbound {
        OutboundSessionInfo info;
        OutboundGroupSession session;
    };
    std::expected<std::optional<Outbound>, Error> get_outbound(std::string_view room_id) const;
    std::expected<void, Error> remove_outbound(std::string_view room_id);

    std::expected<void, Error> put_replay(std::string_view room_id, std::string_view session_id,
                                          std::uint32_t index, const ReplayEntry& entry);
    std::expected<std::optional<ReplayEntry>, Error>
    get_replay(std::string_view room_id, std::string_view session_id, std::uint32_t index) const;
    // Message index records for many events at once: sealed apart from the store, on any thread,
    // then looked up by their keys in one read and written in one go.
    class ReplaySealer {
      public:
        // The record that `put_replay` would write. Failures: crypto_store.
        std::expected<SealedRow, Error> seal(std::string_view room_id, std::string_view session_id,
                                             std::uint32_t index, const ReplayEntry& entry) const;

      private:
        friend class MegolmStore;
        explicit ReplaySealer(KvSealer sealer) : sealer_(std::move(sealer)) {}
        KvSealer sealer_;
    };
    ReplaySealer replay_sealer() const;
    // What each record's index was first decrypted for, nothing where it never was.
    std::expected<std::vector<std::optional<ReplayEntry>>, Error>
    get_replays(std::span<const KeyHash> records) const;
    // Meant inside a transaction: a failure may leave some written.
    std::expected<void, Error> put_replays(std::span<const SealedRow> records);

    std::expected<void, Error> put_room_encryption(std::string_view room_id,
                                                   const RoomEncryptionSettings& settings);
    std::expected<std::optional<RoomEncryptionSettings>, Error>
    get_room_encryption(std::string_view room_id) const;

    CryptoStore& store() const { return *store_; }

  private:
    MegolmStore(CryptoStore& store, SecretBuffer pickle_key)
        : store_(&store), pickle_key_(std::move(pickle_key)) {}

    CryptoStore* store_;
    SecretBuffer pickle_key_;
};

} // namespace pomeli::mx
