// Writing to an encrypted room: its one outbound Megolm session, rotated when it is old, has
// encrypted enough messages, or one of the devices it was shared with should no longer read
// the room; which devices still need its key; and the encryption of one event.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/crypto/megolm_store.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

class MegolmDecryptor;

// This device's identity, as its own messages name it and its own room keys are kept under.
struct OwnDevice {
    std::string user_id;
    std::string device_id;
    std::string curve25519;
    std::string ed25519;
};

// What must go out over Olm before the room's next message: the room key, to devices that do not
// have it yet. `room_key` is an `m.room_key` content and holds the session key: wipe it once sent.
struct RoomKeyShare {
    std::string session_id;
    bool rotated = false; // a new session was made for this message
    nlohmann::json room_key;
    std::vector<SharedDevice> devices;
};

// Zeros the session key a room key content holds, once it was sent.
void wipe_room_key(nlohmann::json& room_key);

class MegolmEncryptor {
  public:
    // `decryptor` gets every session made here, so the account reads its own messages.
    MegolmEncryptor(MegolmStore& store, MegolmDecryptor& decryptor, OwnDevice own,
                    RandomFill random = system_random);

    // Makes the room's session ready for a message read by `recipients` (every device that should
    // read it, this one left out), rotating it when it is due or when a device it went to is no
    // longer among them. Failures: megolm (an algorithm other than Megolm, no randomness),
    // crypto_store.
    std::expected<RoomKeyShare, Error>
    prepare(std::string_view room_id, const RoomEncryptionSettings& settings, bool shared_history,
            std::vector<SharedDevice> recipients, std::int64_t now_ms);
    // Notes the devices the room key reached; the others get it with the next message.
    std::expected<void, Error> mark_shared(std::string_view room_id, std::string_view session_id,
                                           const std::vector<SharedDevice>& reached);

    // The `m.room.encrypted` content for the event, with the current session (prepare first).
    // The relation stays in the clear so the server can aggregate it. The session's new ratchet
    // state is stored before the content is returned, so a crash never reuses a message index.
    // Failures: megolm (no session prepared), invalid_input (content that is not UTF-8),
    // crypto_store.
    std::expected<nlohmann::json, Error> encrypt(std::string_view room_id, std::string_view type,
                                                 const nlohmann::json& content);

    // Forgets the room's session, so the next message starts a new one.
    std::expected<void, Error> discard(std::string_view room_id);

  private:
    MegolmStore* store_;
    MegolmDecryptor* decryptor_;
    OwnDevice own_;
    RandomFill random_;
};

} // namespace pomeli::mx
