// Megolm decryption as the timelines see it.
#include "matrix-client/src/crypto/megolm_decryption_hook.hpp"

#include "matrix-client/src/crypto/megolm_decryption.hpp"

namespace pomeli::mx {

namespace {

// The timelines keep a refusal until a key for its session arrives; every refusal no key can
// change reads as an event no key opens.
DecryptionFailure timeline_failure(MegolmDecryptFailure failure) {
    // With no default case, a compiler that checks enum switches can point out a newly added
    // reason that has no mapping here.
    switch (failure) {
    case MegolmDecryptFailure::missing_session:
        return DecryptionFailure::missing_room_key;
    case MegolmDecryptFailure::unknown_message_index:
        return DecryptionFailure::unknown_message_index;
    case MegolmDecryptFailure::unsupported_algorithm:
        return DecryptionFailure::unsupported_algorithm;
    case MegolmDecryptFailure::not_encrypted:
    case MegolmDecryptFailure::malformed:
    case MegolmDecryptFailure::bad_message:
    case MegolmDecryptFailure::replayed:
    case MegolmDecryptFailure::room_mismatch:
    case MegolmDecryptFailure::sender_mismatch:
    case MegolmDecryptFailure::store:
        return DecryptionFailure::malformed;
    }
    // Reached only if the value matches no enumerator, which the language allows for an enum
    // class; without it that path would return nothing.
    return DecryptionFailure::malformed;
}

} // namespace

MegolmDecryptionHook::MegolmDecryptionHook(std::shared_ptr<MegolmDecryptor> decryptor)
    : decryptor_(std::move(decryptor)) {
    // The decryptor has a single listener slot, so this replaces whatever was set before. The
    // lambda holds a bare `this` and runs on the thread that committed the key.
    decryptor_->on_room_key([this](const RoomKeyArrived& key) {
        keys_arrived({key.room_id, {key.session_id}});
    });
}

MegolmDecryptionHook::~MegolmDecryptionHook() {
    // The decryptor is shared and may outlive this object, so the listener must go before its
    // captured `this` dangles.
    decryptor_->on_room_key(nullptr);
}

std::expected<DecryptedEvent, DecryptionFailure>
MegolmDecryptionHook::decrypt(const std::string& room_id, const nlohmann::json& event) {
    auto decrypted = decryptor_->decrypt(room_id, event);
    // Only the mapped reason goes on; the error's session ID is dropped here.
    if (!decrypted)
        return std::unexpected(timeline_failure(decrypted.error().reason));
    // The last field is true unless the sender's device matched and the key was not imported:
    // `device_matches` with an imported key still gives true, as does `devices_unknown` with any
    // key.
    return DecryptedEvent{
        decrypted->event["type"].get<std::string>(), std::move(decrypted->event["content"]),
        decrypted->sender_check != SenderCheck::device_matches || decrypted->imported_key};
}

} // namespace pomeli::mx
