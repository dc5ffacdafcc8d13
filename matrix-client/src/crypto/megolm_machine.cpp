// Room encryption joined to the Olm machine.
#include "matrix-client/src/crypto/megolm_machine.hpp"

#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

namespace pomeli::mx {

KnownDevice known_device(const OlmMachine& olm, std::string_view user_id,
                         std::string_view curve25519) {
    // The machine lists other devices only; our own messages come back to us too.
    if (user_id == olm.user_id() && curve25519 == olm.curve25519_key())
        return {KnownDevice::Kind::found, olm.ed25519_key()};
    auto devices = olm.devices_of(std::string(user_id));
    // No list: never queried, or the store failed. Either way nothing can be said.
    if (!devices || devices->empty())
        return {KnownDevice::Kind::user_unknown, {}};
    for (const auto& device : *devices)
        if (device.curve25519 == curve25519)
            return {KnownDevice::Kind::found, device.ed25519};
    return {KnownDevice::Kind::absent, {}};
}

std::expected<std::unique_ptr<MegolmMachine>, Error> MegolmMachine::open(CryptoStore& store,
                                                                         OlmMachine& olm) {
    auto records = MegolmStore::open(store);
    if (!records)
        return std::unexpected(records.error());
    auto for_decryptor = MegolmStore::open(store);
    if (!for_decryptor)
        return std::unexpected(for_decryptor.error());
    std::unique_ptr<MegolmMachine> machine(new MegolmMachine());
    machine->store_ = std::make_unique<MegolmStore>(std::move(*records));
    machine->decryptor_ = std::make_unique<MegolmDecryptor>(
        std::move(*for_decryptor), [&olm](std::string_view user, std::string_view curve) {
            return known_device(olm, user, curve);
        });
    machine->encryptor_ = std::make_unique<MegolmEncryptor>(
        *machine->store_, *machine->decryptor_,
        OwnDevice{olm.user_id(), olm.device_id(), olm.curve25519_key(), olm.ed25519_key()});

    auto* decryptor = machine->decryptor_.get();
    olm.on_to_device("m.room_key",
                     [decryptor](const DecryptedToDevice& event, CryptoStore&,
                                 StoreTransaction& transaction) -> std::expected<void, Error> {
                         auto taken =
                             decryptor->receive_room_key(event.content, event.sender_curve25519,
                                                         event.sender_ed25519, &transaction);
                         // A key that is unsound or not newer is dropped; only a store failure
                         // holds the sync back, so the key comes again.
                         if (!taken && taken.error().kind == ErrorKind::crypto_store)
                             return std::unexpected(taken.error());
                         return {};
                     });

    machine->transport_.update_device_lists = [&olm](std::vector<std::string> users) {
        return olm.update_device_lists(std::move(users));
    };
    machine->transport_.devices_of = [&olm](const std::string& user) {
        return olm.devices_of(user);
    };
    machine->transport_.send_encrypted = [&olm](std::string type, nlohmann::json content,
                                                std::vector<DeviceKeys> devices) {
        return olm.send_encrypted(std::move(type), std::move(content), std::move(devices));
    };
    return machine;
}

} // namespace pomeli::mx
