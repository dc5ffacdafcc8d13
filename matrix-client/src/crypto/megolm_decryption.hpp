// Reading a room's encrypted events: inbound Megolm sessions taken from `m.room_key` events that
// arrived over Olm, and decryption with the checks that make a decrypted event trustworthy (the
// message index used once, the room it was encrypted for, the sender's device owning the key).
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/crypto/megolm_store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::mx {

class StoreTransaction;

enum class MegolmDecryptFailure : std::uint8_t {
    not_encrypted,         // not an m.room.encrypted event
    unsupported_algorithm, // encrypted with something other than Megolm
    malformed,             // fields missing, or a plaintext that is no event
    missing_session,       // no room key for its session yet: a later key may open it
    unknown_message_index, // the key we hold starts after this message
    bad_message,           // the ciphertext does not decrypt or authenticate
    replayed,              // its message index was decrypted before for another event
    room_mismatch,         // encrypted for another room
    sender_mismatch,       // the session's key is not one of the sender's devices
    store,                 // the crypto store failed
};

std::string_view to_string(MegolmDecryptFailure failure);

struct MegolmDecryptError {
    MegolmDecryptFailure reason = MegolmDecryptFailure::malformed;
    std::string session_id; // when the event named one, so a late key can retry it

    bool operator==(const MegolmDecryptError&) const = default;
};

// How far the sender of a decrypted event could be checked.
enum class SenderCheck : std::uint8_t {
    device_matches,  // the session's keys are those of one of the sender's devices
    devices_unknown, // the sender's devices are not known, so it could not be checked
    device_departed  // the keys are those of a device the sender had and no longer lists (signed
                     // out), so nothing vouches for it now
};

struct DecryptedRoomEvent {
    // The event as sent, with the plaintext's type and content in place of the encrypted ones; the
    // relation is the one the server saw in the clear, never one from inside the ciphertext.
    nlohmann::json event;
    std::string session_id;
    std::uint32_t message_index = 0;
    std::string sender_key;
    std::string claimed_ed25519;
    SenderCheck sender_check = SenderCheck::devices_unknown;
    // Opened by a key that only the key backup vouches for: the sender is not confirmed.
    bool imported_key = false;
};

// One device of a user, found by its Curve25519 key.
struct KnownDevice {
    enum class Kind : std::uint8_t {
        found,       // the user has a device with that key; `ed25519` is its signing key
        absent,      // the user's devices are known and none has, or ever had, that key
        departed,    // a device the user had until it left the list had it; `ed25519` is its key
        user_unknown // the user's devices have not been fetched
    };
    Kind kind = Kind::user_unknown;
    std::string ed25519;
};
using DeviceLookup =
    std::function<KnownDevice(std::string_view user_id, std::string_view curve25519)>;

// A room key that was stored, so events waiting for its session can be tried again.
struct RoomKeyArrived {
    std::string room_id;
    std::string session_id;
};

enum class RoomKeyOutcome : std::uint8_t {
    stored,    // a new session, or an earlier starting point of one we had
    kept_ours, // we already hold this session from the same sender at this index or earlier
};

// A room key from the server-side key backup, decrypted: the session as exported, and what the
// device that backed it up knew of where it came from.
struct BackedUpRoomKey {
    std::string room_id;
    std::string session_id;
    SecretBuffer session_key; // export format
    std::string sender_key;
    std::string claimed_ed25519;
    bool shared_history = false;
};

struct RoomKeyImport {
    std::size_t stored = 0;    // new sessions, or earlier starting points of ones we had
    std::size_t kept_ours = 0; // we held the session already from this index or earlier
    std::size_t refused = 0;   // did not read, named another session, or another sender's
};

class MegolmDecryptor {
  public:
    MegolmDecryptor(MegolmStore store, DeviceLookup devices);

    // An `m.room_key` content that arrived over Olm from the device with `sender_key`, whose
    // payload claimed `claimed_ed25519`. Written through `transaction` when one is open on the
    // crypto store (the sync's), else committed on its own. A key for a session we hold from
    // another sender is refused: the first sender to share a session ID owns it. A session held
    // only on the backup's word gives way to the sender's own key, or, when it starts earlier and
    // leads to that key, is kept and counts as the sender's from then on.
    // Failures: megolm (wrong algorithm, missing fields, a key that does not read or whose
    // session ID is not the one named), crypto_store.
    std::expected<RoomKeyOutcome, Error> receive_room_key(const nlohmann::json& content,
                                                          std::string_view sender_key,
                                                          std::string_view claimed_ed25519,
                                                          StoreTransaction* transaction = nullptr);

    // Keys from the backup, written in one commit (the caller's transaction when one is open on
    // the crypto store) and never queued for the backup again. The checks of a room key hold: a
    // session we hold from another sender stays ours. They are flagged as imported, except an
    // earlier start of a session the sender gave us that leads to the key we hold; one that does
    // not lead there is not taken. Failures: crypto_store.
    std::expected<RoomKeyImport, Error> import_room_keys(std::vector<BackedUpRoomKey> keys,
                                                         StoreTransaction* transaction = nullptr);

    // Decrypts one event of `room_id` as it came from the server. Decrypting the same event again
    // gives the same answer; another event with an index already used is refused.
    std::expected<DecryptedRoomEvent, MegolmDecryptError>
    decrypt(std::string_view room_id, const nlohmann::json& event,
            StoreTransaction* transaction = nullptr);

    using Outcome = std::expected<DecryptedRoomEvent, MegolmDecryptError>;
    // Many events of one room: the ciphertexts are opened, and their index records sealed, on
    // `pool`, several threads at once; the checks are made and the records written on the
    // caller's executor, in a few short commits (into `transaction` when it is open on the
    // crypto store). An event is given back decrypted only once its record is in; if any write
    // fails, none is. As safe as `decrypt` one by one: an index seen before, in this batch or any
    // other, opens only the event it was first seen with.
    boost::asio::awaitable<std::vector<Outcome>>
    decrypt_many(std::string room_id, std::vector<nlohmann::json> events,
                 boost::asio::any_io_executor pool, StoreTransaction* transaction = nullptr);

    // Hears every room key stored, once its write committed, on the thread that committed it.
    void on_room_key(std::function<void(const RoomKeyArrived&)> listener) {
        room_key_listener_ = std::move(listener);
    }

    MegolmStore& store() { return store_; }

  private:
    struct Session;
    std::expected<std::shared_ptr<Session>, MegolmDecryptError>
    session(std::string_view room_id, std::string_view session_id);
    // Whether the session's keys are those of one of the sender's devices, as the device list
    // says; refuses the event when they are not. The index is checked apart, against the store.
    void check_sender(Outcome& opened) const;

    MegolmStore store_;
    DeviceLookup devices_;
    // Sessions already read, by room and session ID: unpickling one per event would cost more
    // than decrypting it.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Session>, std::less<>> sessions_;
    std::function<void(const RoomKeyArrived&)> room_key_listener_;
};

} // namespace pomeli::mx
