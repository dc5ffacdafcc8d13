// Room encryption joined to the Olm machine.
#include "matrix-client/src/crypto/megolm_machine.hpp"

#include "matrix-client/src/crypto/megolm_decryption_hook.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

namespace pomeli::mx {

namespace {

boost::asio::awaitable<std::expected<void, Error>> update_lists(std::shared_ptr<OlmMachine> olm,
                                                                std::vector<std::string> users) {
    co_return co_await olm->update_device_lists(std::move(users));
}

boost::asio::awaitable<std::expected<ToDeviceReport, Error>>
send_to_devices(std::shared_ptr<OlmMachine> olm, std::string type, nlohmann::json content,
                std::vector<DeviceKeys> devices) {
    co_return co_await olm->send_encrypted(std::move(type), std::move(content), std::move(devices));
}

} // namespace

KnownDevice known_device(const OlmMachine& olm, std::string_view user_id,
                         std::string_view curve25519) {
    // The machine lists other devices only; our own messages come back to us too.
    if (user_id == olm.user_id() && curve25519 == olm.curve25519_key())
        return {KnownDevice::Kind::found, olm.ed25519_key()};
    auto devices = olm.devices_of(std::string(user_id));
    // No list: never queried, or the store failed. Either way nothing can be said.
    if (!devices)
        return {KnownDevice::Kind::user_unknown, {}};
    for (const auto& device : *devices)
        if (device.curve25519 == curve25519)
            return {KnownDevice::Kind::found, device.ed25519};
    // A store that cannot say whether the device left counts as never having had it. A user
    // whose every device was signed out still has the departed ones checked by their keys.
    auto departed = olm.departed_device(std::string(user_id), curve25519);
    if (departed && *departed)
        return {KnownDevice::Kind::departed, (*departed)->ed25519};
    // An empty list is one not read yet as often as one whose devices all left.
    if (devices->empty())
        return {KnownDevice::Kind::user_unknown, {}};
    return {KnownDevice::Kind::absent, {}};
}

std::expected<std::unique_ptr<MegolmMachine>, Error>
MegolmMachine::open(CryptoStore& store, std::shared_ptr<OlmMachine> olm) {
    auto records = MegolmStore::open(store);
    if (!records)
        return std::unexpected(records.error());
    auto for_decryptor = MegolmStore::open(store);
    if (!for_decryptor)
        return std::unexpected(for_decryptor.error());
    std::unique_ptr<MegolmMachine> machine(new MegolmMachine());
    machine->olm_ = olm;
    machine->store_ = std::make_unique<MegolmStore>(std::move(*records));
    // The device lists are read through a weak handle: the Olm machine holds our handler, and
    // neither may keep the other alive.
    std::weak_ptr<OlmMachine> weak_olm = olm;
    machine->decryptor_ = std::make_shared<MegolmDecryptor>(
        std::move(*for_decryptor), [weak_olm](std::string_view user, std::string_view curve) {
            auto olm = weak_olm.lock();
            return olm ? known_device(*olm, user, curve) : KnownDevice{};
        });
    machine->encryptor_ = std::make_unique<MegolmEncryptor>(
        *machine->store_, *machine->decryptor_,
        OwnDevice{olm->user_id(), olm->device_id(), olm->curve25519_key(), olm->ed25519_key()});
    machine->hook_ = std::make_shared<MegolmDecryptionHook>(machine->decryptor_);

    std::weak_ptr<MegolmDecryptor> weak_decryptor = machine->decryptor_;
    olm->on_to_device(
        "m.room_key",
        [weak_decryptor](const DecryptedToDevice& event, CryptoStore&,
                         StoreTransaction& transaction) -> std::expected<void, Error> {
            auto decryptor = weak_decryptor.lock();
            if (!decryptor)
                return {};
            auto taken = decryptor->receive_room_key(event.content, event.sender_curve25519,
                                                     event.sender_ed25519, &transaction);
            // A key that is unsound or not newer is dropped; only a store failure holds the sync
            // back, so the key comes again.
            if (!taken && taken.error().kind == ErrorKind::crypto_store)
                return std::unexpected(taken.error());
            return {};
        });

    // A send in flight keeps the Olm machine alive (the handle is a parameter of the coroutine,
    // so it lives in its frame); once the machine is closed its calls fail.
    machine->transport_.update_device_lists = [olm](std::vector<std::string> users) {
        return update_lists(olm, std::move(users));
    };
    machine->transport_.devices_of = [olm](const std::string& user) {
        return olm->devices_of(user);
    };
    machine->transport_.send_encrypted = [olm](std::string type, nlohmann::json content,
                                               std::vector<DeviceKeys> devices) {
        return send_to_devices(olm, std::move(type), std::move(content), std::move(devices));
    };
    return machine;
}

MegolmMachine::~MegolmMachine() = default;

} // namespace pomeli::mx
