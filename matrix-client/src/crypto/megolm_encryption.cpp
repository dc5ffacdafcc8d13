// Outbound Megolm sessions: when one is made, when it is replaced, and the encrypted content.
#include "matrix-client/src/crypto/megolm_encryption.hpp"

#include "matrix-client/src/crypto/megolm_decryption.hpp"

#include <algorithm>
#include <iterator>

namespace pomeli::mx {

namespace {

using nlohmann::json;

Error megolm_failure(std::string detail) {
    return Error::make(ErrorKind::megolm, std::move(detail));
}

// Whether the session must give way to a new one before this message.
bool due_for_rotation(const MegolmStore::Outbound& current, const RoomEncryptionSettings& settings,
                      bool shared_history, const std::vector<SharedDevice>& recipients,
                      std::int64_t now_ms) {
    if (now_ms - current.info.created_ms >= settings.rotation_period_ms)
        return true;
    if (current.session.message_index() >= settings.rotation_period_msgs)
        return true;
    // Newly shared history must not open what was written while it was private, nor the reverse.
    if (current.info.shared_history != shared_history)
        return true;
    // A device that had the key and should no longer read the room (its user left, it was
    // removed, its keys changed) could read every later message of this session.
    return !std::includes(recipients.begin(), recipients.end(), current.info.shared_with.begin(),
                          current.info.shared_with.end());
}

} // namespace

void wipe_room_key(json& room_key) {
    if (auto key = room_key.find("session_key"); key != room_key.end() && key->is_string())
        secure_zero(key->get_ref<std::string&>());
}

MegolmEncryptor::MegolmEncryptor(MegolmStore& store, MegolmDecryptor& decryptor, OwnDevice own,
                                 RandomFill random)
    : store_(&store), decryptor_(&decryptor), own_(std::move(own)), random_(std::move(random)) {}

std::expected<RoomKeyShare, Error> MegolmEncryptor::prepare(std::string_view room_id,
                                                            const RoomEncryptionSettings& settings,
                                                            bool shared_history,
                                                            std::vector<SharedDevice> recipients,
                                                            std::int64_t now_ms) {
    if (settings.algorithm != megolm_algorithm)
        return std::unexpected(megolm_failure("room encrypted with an unsupported algorithm"));
    std::sort(recipients.begin(), recipients.end());
    recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());
    std::erase_if(recipients, [&](const SharedDevice& d) {
        return d.user_id == own_.user_id && d.device_id == own_.device_id;
    });

    auto current = store_->get_outbound(room_id);
    if (!current)
        return std::unexpected(current.error());
    RoomKeyShare share;
    if (!*current || due_for_rotation(**current, settings, shared_history, recipients, now_ms)) {
        auto made = OutboundGroupSession::create(random_);
        if (!made)
            return std::unexpected(made.error());
        OutboundSessionInfo info{made->session_id(), now_ms, shared_history, {}};
        // Our own copy first: the server sends our messages back, and this device must read them.
        const auto key = made->session_key();
        json own_key = {{"algorithm", megolm_algorithm},
                        {"room_id", room_id},
                        {"session_id", info.session_id},
                        {"session_key", key.view()},
                        {"shared_history", shared_history}};
        auto kept = decryptor_->receive_room_key(own_key, own_.curve25519, own_.ed25519);
        wipe_room_key(own_key);
        if (!kept)
            return std::unexpected(kept.error());
        if (auto put = store_->put_outbound(room_id, info, *made); !put)
            return std::unexpected(put.error());
        current->emplace(MegolmStore::Outbound{std::move(info), std::move(*made)});
        share.rotated = true;
    }
    auto& outbound = **current;
    share.session_id = outbound.info.session_id;
    std::set_difference(recipients.begin(), recipients.end(), outbound.info.shared_with.begin(),
                        outbound.info.shared_with.end(), std::back_inserter(share.devices));
    if (!share.devices.empty()) {
        // The key at the current index: nobody who gets it now reads what was sent before.
        const auto key = outbound.session.session_key();
        share.room_key = {{"algorithm", megolm_algorithm},
                          {"room_id", room_id},
                          {"session_id", share.session_id},
                          {"session_key", key.view()},
                          {"shared_history", outbound.info.shared_history}};
    }
    return share;
}

std::expected<void, Error> MegolmEncryptor::mark_shared(std::string_view room_id,
                                                        std::string_view session_id,
                                                        const std::vector<SharedDevice>& reached) {
    auto current = store_->get_outbound(room_id);
    if (!current)
        return std::unexpected(current.error());
    // A rotation meanwhile: the devices reached had the old key, which the new session never uses.
    if (!*current || (*current)->info.session_id != session_id)
        return {};
    auto& info = (*current)->info;
    info.shared_with.insert(info.shared_with.end(), reached.begin(), reached.end());
    std::sort(info.shared_with.begin(), info.shared_with.end());
    info.shared_with.erase(std::unique(info.shared_with.begin(), info.shared_with.end()),
                           info.shared_with.end());
    return store_->put_outbound(room_id, info, (*current)->session);
}

std::expected<json, Error> MegolmEncryptor::encrypt(std::string_view room_id, std::string_view type,
                                                    const json& content) {
    // Every event's content is an object; anything else sent as an empty one would read on the
    // other side as a message nobody wrote.
    if (!content.is_object())
        return std::unexpected(Error::make(ErrorKind::invalid_input, "content is no JSON object"));
    auto current = store_->get_outbound(room_id);
    if (!current)
        return std::unexpected(current.error());
    if (!*current)
        return std::unexpected(megolm_failure("no outbound session prepared for the room"));
    auto& [info, session] = **current;

    json inner = content;
    json relation;
    if (auto found = inner.find("m.relates_to"); found != inner.end()) {
        relation = std::move(*found);
        inner.erase("m.relates_to");
    }
    const json plaintext = {{"type", type}, {"content", std::move(inner)}, {"room_id", room_id}};
    std::string text;
    try {
        text = plaintext.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return std::unexpected(Error::make(ErrorKind::invalid_input, "content is not UTF-8"));
    }
    auto ciphertext = session.encrypt(text);
    secure_zero(text);
    if (!ciphertext)
        return std::unexpected(ciphertext.error());
    if (auto put = store_->put_outbound(room_id, info, session); !put)
        return std::unexpected(put.error());

    json out = {{"algorithm", megolm_algorithm},
                {"sender_key", own_.curve25519},
                {"device_id", own_.device_id},
                {"session_id", info.session_id},
                {"ciphertext", std::move(*ciphertext)}};
    if (!relation.is_null())
        out["m.relates_to"] = std::move(relation);
    return out;
}

std::expected<void, Error> MegolmEncryptor::discard(std::string_view room_id) {
    return store_->remove_outbound(room_id);
}

} // namespace pomeli::mx
