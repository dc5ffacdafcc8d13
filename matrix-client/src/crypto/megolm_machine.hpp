// Room encryption for one account: its Megolm records, the decryptor and the encryptor, joined
// to the Olm machine (room keys arrive through it, room keys leave through it, and the devices it
// tracks are the ones a session's sender is checked against), and the timelines' hook over them.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/crypto/megolm_decryption.hpp"
#include "matrix-client/src/crypto/megolm_encryption.hpp"
#include "matrix-client/src/crypto/megolm_store.hpp"
#include "matrix-client/src/send/encrypted_send.hpp"

#include <expected>
#include <memory>

namespace pomeli::mx {

class CryptoStore;
class DecryptionHook;
class OlmMachine;

class MegolmMachine {
  public:
    // Takes `m.room_key` events from `olm` from now on (only those: a forwarded key is never
    // taken), inside the sync transaction that brought them. `store` must outlive the machine.
    // Failures: crypto_store.
    static std::expected<std::unique_ptr<MegolmMachine>, Error>
    open(CryptoStore& store, std::shared_ptr<OlmMachine> olm);
    ~MegolmMachine();
    MegolmMachine(const MegolmMachine&) = delete;
    MegolmMachine& operator=(const MegolmMachine&) = delete;

    MegolmDecryptor& decryptor() { return *decryptor_; }
    MegolmEncryptor& encryptor() { return *encryptor_; }
    MegolmStore& store() { return *store_; }
    const RoomKeyTransport& transport() const { return transport_; }
    const std::shared_ptr<DecryptionHook>& decryption_hook() const { return hook_; }

  private:
    MegolmMachine() = default;

    std::shared_ptr<OlmMachine> olm_;
    std::unique_ptr<MegolmStore> store_;
    std::shared_ptr<MegolmDecryptor> decryptor_;
    std::unique_ptr<MegolmEncryptor> encryptor_;
    std::shared_ptr<DecryptionHook> hook_;
    RoomKeyTransport transport_;
};

// The sender check over the Olm machine's device lists: our own device by its own keys, another
// user's devices as last queried, then those that have left the user's list.
KnownDevice known_device(const OlmMachine& olm, std::string_view user_id,
                         std::string_view curve25519);

} // namespace pomeli::mx
