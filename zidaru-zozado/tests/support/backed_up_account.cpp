// Recovery made on another device of the harness's account, with one backed-up message.
#include "zidaru-zozado/tests/support/backed_up_account.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/megolm_handles.hpp"
#include "matrix-client/src/crypto/megolm_machine.hpp"
#include "matrix-client/src/crypto/recovery.hpp"
#include "matrix-client/src/store/store_cipher.hpp"
#include "zidaru-zozado/src/sync/sync_and_recovery.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace pomeli::engine::test {
namespace {

// The sender's device as the room key names it; the new device never meets it, so only the
// backup can bring the key.
constexpr std::string_view sender_curve25519 = "sender-curve25519";
constexpr std::string_view sender_ed25519 = "sender-ed25519";

std::filesystem::path new_device_dir(const SignInHarness& h, std::string_view name) {
    const auto dir = h.temp / std::string(name);
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
}

} // namespace

std::optional<BackedUpAccount> back_up_encrypted_message(SignInHarness& h, std::string_view body) {
    BackedUpAccount made;
    std::string member;
    h.server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder account(state, h.user_id);
        member = account.other_user("bruno", "Bruno");
        made.room_id = account.encrypted_room("Segreti", {member});
    });

    auto session = mx::OutboundGroupSession::create(mx::system_random);
    if (!session) {
        ADD_FAILURE() << "no outbound session";
        return std::nullopt;
    }
    const auto session_key = session->session_key();
    const nlohmann::json room_key = {{"algorithm", "m.megolm.v1.aes-sha2"},
                                     {"room_id", made.room_id},
                                     {"session_id", session->session_id()},
                                     {"session_key", std::string(session_key.view())}};
    const nlohmann::json plain = {{"type", "m.room.message"},
                                  {"room_id", made.room_id},
                                  {"content", {{"msgtype", "m.text"}, {"body", body}}}};
    const auto ciphertext = session->encrypt(plain.dump());
    if (!ciphertext) {
        ADD_FAILURE() << "message not encrypted";
        return std::nullopt;
    }
    const nlohmann::json content = {{"algorithm", "m.megolm.v1.aes-sha2"},
                                    {"sender_key", sender_curve25519},
                                    {"device_id", "BRUNODEVICE"},
                                    {"session_id", session->session_id()},
                                    {"ciphertext", *ciphertext}};
    bool sent = false;
    h.server.with_state([&](testing::HomeserverState& state) {
        sent = testing::send_event(state, made.room_id, member, "BRUNODEVICE", "m.room.encrypted",
                                   "backed-up-message", content)
                   .has_value();
    });
    if (!sent) {
        ADD_FAILURE() << "message not sent";
        return std::nullopt;
    }

    auto other =
        signed_in_client(h.engine, h.server, new_device_dir(h, "backing-device"), user_localpart);
    if (!other)
        return std::nullopt;
    if (!other->room_encryption()->decryptor().receive_room_key(room_key, sender_curve25519,
                                                                sender_ed25519)) {
        ADD_FAILURE() << "room key not taken";
        return std::nullopt;
    }
    auto recovery = h.engine.run(mx::set_up_recovery(*other));
    if (!recovery) {
        ADD_FAILURE() << "recovery not set up: " << recovery.error().detail;
        return std::nullopt;
    }
    made.recovery_key = std::move(*recovery);
    auto uploaded = h.engine.run(mx::upload_room_keys(*other));
    if (!uploaded || *uploaded != 1) {
        ADD_FAILURE() << "the room key did not reach the backup";
        return std::nullopt;
    }
    other->shut_down();
    return made;
}

bool recovery_key_opens_account(SignInHarness& h, const mx::SecretBuffer& recovery_key) {
    auto other = signed_in_client(h.engine, h.server, new_device_dir(h, "recovering-device"),
                                  user_localpart);
    if (!other)
        return false;
    auto recovering = start_sync_and_recovery(other, recovery_key, std::chrono::seconds(5));
    const auto code = h.engine.run(std::move(recovering));
    other->shut_down();
    return code == SyncRecoveryCode::recovered;
}

} // namespace pomeli::engine::test
