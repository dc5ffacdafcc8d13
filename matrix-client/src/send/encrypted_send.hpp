// One event sent to a room the way the room requires: in the clear only where the room never was
// encrypted; otherwise the room key shared over Olm with every device that should read it, then
// the event encrypted with it. Devices the key could not reach are reported, not a reason to fail.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/crypto/megolm_encryption.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/rooms/room_info.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {

class HttpClient;
class MegolmStore;
class RoomId;
class SecretBuffer;
struct Url;

// What the room send needs of the Olm side: current device lists, the devices of a user, and an
// encrypted to-device send that reports whom it could not reach.
struct RoomKeyTransport {
    std::function<boost::asio::awaitable<std::expected<void, Error>>(std::vector<std::string>)>
        update_device_lists;
    std::function<std::expected<std::vector<DeviceKeys>, Error>(const std::string&)> devices_of;
    std::function<boost::asio::awaitable<std::expected<ToDeviceReport, Error>>(
        std::string, nlohmann::json, std::vector<DeviceKeys>)>
        send_encrypted;
};

// What a room's encryption is, as the client's room store knows it.
struct RoomEncryptionView {
    EncryptionState state = EncryptionState::unknown;
    std::optional<nlohmann::json> encryption_content; // the m.room.encryption content
};

struct SendReport {
    std::string event_id;
    bool encrypted = false;
    // Devices of the room's members that did not get the room key: they cannot read the event
    // until a later message brings it to them.
    std::vector<UnreachedDevice> unreached;
};

struct RoomSendRequest {
    HttpClient* http = nullptr;
    const Url* homeserver = nullptr;
    std::chrono::milliseconds timeout{10000};
    const SecretBuffer* access_token = nullptr;
    const RoomId* room = nullptr;
    std::string type;
    nlohmann::json content;
    std::string txn_id;
    std::int64_t now_ms = 0;
    // Asked after every wait: false once the stores went away (the client was shut down), and
    // then nothing more is read or written.
    std::function<bool()> alive;
};

// Sends the event. Encrypted when the room is or ever was encrypted; then nothing goes in the
// clear, whatever fails (an E2EE error kind, or the network's for the key share or the room's
// state). A redaction stays in the clear: the server must read what it removes.
// `encryptor` and `transport` may be absent only for a room that was never encrypted: a send to
// any other fails with crypto_unavailable.
boost::asio::awaitable<std::expected<SendReport, Error>>
send_room_event(RoomSendRequest request, RoomEncryptionView encryption, MegolmStore& store,
                MegolmEncryptor* encryptor, const RoomKeyTransport* transport);

} // namespace pomeli::mx
