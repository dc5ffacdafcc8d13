// The timelines' decryption hook over the Megolm decryptor: events decrypted with every check,
// and each room key stored names its session, so the events waiting for it are tried again.
#pragma once

#include "matrix-client/src/timeline/decryption_hook.hpp"

#include <memory>

namespace pomeli::mx {

class MegolmDecryptor;

class MegolmDecryptionHook : public DecryptionHook {
  public:
    // Becomes `decryptor`'s room key listener.
    explicit MegolmDecryptionHook(std::shared_ptr<MegolmDecryptor> decryptor);
    ~MegolmDecryptionHook() override;
    MegolmDecryptionHook(const MegolmDecryptionHook&) = delete;
    MegolmDecryptionHook& operator=(const MegolmDecryptionHook&) = delete;

    std::expected<DecryptedEvent, DecryptionFailure> decrypt(const std::string& room_id,
                                                             const nlohmann::json& event) override;

  private:
    std::shared_ptr<MegolmDecryptor> decryptor_;
};

} // namespace pomeli::mx
