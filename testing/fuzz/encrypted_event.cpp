// `m.room.encrypted` events of a room, as the server delivers them: envelopes and ciphertexts
// anyone may have written, and hostile plaintext inside a real Megolm session of the room. What
// opens is the plaintext that went in, under the envelope's sender and room, with the relation
// the server saw in the clear; the same event opens the same again.
//
// Input: a byte choosing the road, then an event's JSON (an envelope, or the plaintext
// `{"type", "content"}` to send in the session).
#include "matrix-client/src/crypto/megolm_decryption.hpp"
#include "matrix-client/src/crypto/megolm_encryption.hpp"
#include "matrix-client/src/crypto/megolm_machine.hpp"
#include "matrix-client/src/crypto/megolm_store.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "testing/fuzz/fuzz_client.hpp"
#include "testing/fuzz/fuzz_support.hpp"

using namespace pomeli;

namespace {

constexpr std::string_view room_id = "!room:localhost";

void envelope(mx::MegolmMachine& megolm, const nlohmann::json& event) {
    const auto first = megolm.decryptor().decrypt(room_id, event);
    const auto second = megolm.decryptor().decrypt(room_id, event);
    FUZZ_CHECK(first.has_value() == second.has_value());
    if (first)
        FUZZ_CHECK(first->event == second->event);
}

void in_session(mx::MegolmMachine& megolm, const nlohmann::json& plain) {
    if (!plain.is_object() || !plain.contains("type") || !plain["type"].is_string() ||
        !plain.contains("content"))
        return;
    const auto& type = plain["type"].get_ref<const std::string&>();
    mx::RoomEncryptionSettings settings;
    settings.algorithm = mx::megolm_algorithm;
    if (!megolm.encryptor().prepare(room_id, settings, false, {}, 0))
        return;
    const auto content = megolm.encryptor().encrypt(room_id, type, plain["content"]);
    // Content that is no object is refused, never sent as something else.
    FUZZ_CHECK(plain["content"].is_object() || !content);
    if (!content)
        return;
    const nlohmann::json sent = {{"type", "m.room.encrypted"}, {"event_id", "$sent"},
                                 {"sender", fuzz::fuzz_user},  {"origin_server_ts", 1},
                                 {"room_id", room_id},         {"content", *content}};
    const auto opened = megolm.decryptor().decrypt(room_id, sent);
    FUZZ_CHECK(opened.has_value());
    FUZZ_CHECK(opened->event.at("type") == type);
    FUZZ_CHECK(opened->event.at("sender") == fuzz::fuzz_user);
    FUZZ_CHECK(opened->event.at("event_id") == "$sent");
    // The relation is the envelope's; one hidden inside the ciphertext does not count.
    const auto& inner = opened->event.at("content");
    const auto relation = content->find("m.relates_to");
    if (relation == content->end())
        FUZZ_CHECK(!inner.is_object() || !inner.contains("m.relates_to"));
    else
        FUZZ_CHECK(inner.at("m.relates_to") == *relation);
    auto without_relation = plain["content"];
    if (without_relation.is_object())
        without_relation.erase("m.relates_to");
    auto opened_content = inner;
    if (opened_content.is_object())
        opened_content.erase("m.relates_to");
    FUZZ_CHECK(opened_content == without_relation);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [selector, text] = fuzz::take_choice(data, size);
    const auto event = fuzz::as_json(text);
    if (!event)
        return 0;
    fuzz::FuzzClient fresh;
    auto* megolm = fresh.client().room_encryption();
    FUZZ_CHECK(megolm != nullptr);
    if (selector % 2 == 0)
        envelope(*megolm, *event);
    else
        in_session(*megolm, *event);
    return 0;
}
