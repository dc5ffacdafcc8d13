// The room send: how the room must be written to, the key share before an encrypted event, and
// the PUT under the caller's transaction ID.
#include "matrix-client/src/send/encrypted_send.hpp"

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/crypto/megolm_store.hpp"
#include "matrix-client/src/send/room_send.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace pomeli::mx {

namespace {

using nlohmann::json;

Error unavailable(std::string detail) {
    return Error::make(ErrorKind::crypto_unavailable, std::move(detail));
}

// The map key below and the list given to mark_shared() both come from here, so a device looked up
// or marked later matches field for field the one offered to prepare().
SharedDevice shared_of(const DeviceKeys& device) {
    return {device.user_id, device.device_id, device.curve25519};
}

Error gone() {
    return Error::make(ErrorKind::invalid_input, "the client was shut down during the send");
}

} // namespace

// `request` and `encryption` are taken by value and live in the coroutine frame; everything they
// point to is only borrowed. The stores may go away during a wait, which is why `alive` is asked
// before the transport or the encryptor is used again. On the encrypted path, a return before the
// last request means no room event went out.
boost::asio::awaitable<std::expected<SendReport, Error>>
send_room_event(RoomSendRequest request, RoomEncryptionView encryption, MegolmStore& store,
                MegolmEncryptor* encryptor, const RoomKeyTransport* transport) {
    if (!request.http || !request.homeserver || !request.access_token || !request.room)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "incomplete send"));
    auto& http = *request.http;
    // A request without an `alive` callback counts as alive.
    const auto still_alive = [&] { return !request.alive || request.alive(); };
    const auto& room = *request.room;
    // Asked before the first wait, so `store` needs no liveness check here; the later steps do not
    // touch it.
    auto how = send_encryption(room.str(), encryption.state, encryption.encryption_content, store);
    if (!how)
        co_return std::unexpected(std::move(how.error()));
    // An empty `*how` means in the clear. A redaction takes this path even in an encrypted room,
    // and put_room_event() checks type, transaction ID and content for both.
    if (!*how || request.type == "m.room.redaction") {
        auto sent = co_await put_room_event(http, *request.homeserver, request.timeout,
                                            *request.access_token, room, request.type,
                                            request.content, request.txn_id);
        if (!sent)
            co_return std::unexpected(std::move(sent.error()));
        co_return SendReport{std::move(*sent), false, {}};
    }
    if (!encryptor || !transport)
        co_return std::unexpected(unavailable("no encryption machine for an encrypted room"));
    // Checked before anything goes out: a share that leads to no event would waste a session.
    if (request.type.empty() || request.txn_id.empty() || !request.content.is_object())
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "incomplete event"));

    // The room's whole state, not the lazily loaded members sync brought: every member who may
    // read the event must get the key.
    auto state = co_await request_room_state(http, *request.homeserver, request.timeout,
                                             *request.access_token, room);
    if (!state)
        co_return std::unexpected(std::move(state.error()));
    if (!still_alive())
        co_return std::unexpected(gone());
    const auto recipients = room_key_recipients(*state);
    if (auto updated = co_await transport->update_device_lists(recipients.users); !updated)
        co_return std::unexpected(std::move(updated.error()));
    if (!still_alive())
        co_return std::unexpected(gone());
    std::map<SharedDevice, DeviceKeys> devices;
    for (const auto& user : recipients.users) {
        auto of_user = transport->devices_of(user);
        if (!of_user)
            co_return std::unexpected(std::move(of_user.error()));
        // shared_of() copies the key fields out before emplace() moves the device, since std::move
        // alone moves nothing. A key met twice keeps its first device.
        for (auto& device : *of_user)
            devices.emplace(shared_of(device), std::move(device));
    }
    std::vector<SharedDevice> readers;
    readers.reserve(devices.size());
    for (const auto& [shared, keys] : devices)
        readers.push_back(shared);

    auto share = encryptor->prepare(room.str(), **how, recipients.shared_history,
                                    std::move(readers), request.now_ms);
    if (!share)
        co_return std::unexpected(std::move(share.error()));
    std::vector<UnreachedDevice> unreached;
    // Empty when prepare() names no device that still needs the key; the send then goes straight
    // to encrypting.
    if (!share->devices.empty()) {
        std::vector<DeviceKeys> targets;
        // at() throws for an unknown key, so this relies on prepare() naming only devices out of
        // `readers`.
        for (const auto& shared : share->devices)
            targets.push_back(devices.at(shared));
        // Moved, so no copy of the session key stays behind here.
        auto report = co_await transport->send_encrypted("m.room_key", std::move(share->room_key),
                                                         std::move(targets));
        if (!report)
            co_return std::unexpected(std::move(report.error()));
        if (!still_alive())
            co_return std::unexpected(gone());
        std::vector<SharedDevice> reached;
        // Only devices the transport reports as sent are marked; the others go back to the caller
        // in `unreached`.
        for (const auto& device : report->sent)
            reached.push_back(shared_of(device));
        if (auto marked = encryptor->mark_shared(room.str(), share->session_id, reached); !marked)
            co_return std::unexpected(std::move(marked.error()));
        unreached = std::move(report->unreached);
    }

    // No wait lies between the last liveness check and this call, whether or not a key was shared,
    // so the encryptor is still there. Adding a co_await in between would need another check.
    auto content = encryptor->encrypt(room.str(), request.type, request.content);
    if (!content)
        co_return std::unexpected(std::move(content.error()));
    // The real type went into encrypt(); the request itself names only `m.room.encrypted`. The
    // stores are not used after this wait, so no liveness check follows.
    auto sent =
        co_await put_room_event(http, *request.homeserver, request.timeout, *request.access_token,
                                room, "m.room.encrypted", *content, request.txn_id);
    if (!sent)
        co_return std::unexpected(std::move(sent.error()));
    co_return SendReport{std::move(*sent), true, std::move(unreached)};
}

} // namespace pomeli::mx
