// The secrets of a full recovery kept out of the clear: one device of an account creates its
// recovery (secret storage, key backup, cross-signing) through the sign-in view's recovery step
// and backs a room key up; a second device signs in, enters the recovery key, restores the room
// key and runs its session with every log level on. No file of either profile (SQLite stores with
// their -wal and -shm files, the sealed session, anything else) and nothing the log received
// holds the recovery key, the secret-storage key, the backup key, the cross-signing keys or the
// room key, in any of the forms they are written in. Failures name the secret, never show it.
#include "zidaru-zozado/src/session/start_session.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/crypto/cross_signing_keys.hpp"
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/megolm_decryption.hpp"
#include "matrix-client/src/crypto/megolm_handles.hpp"
#include "matrix-client/src/crypto/megolm_machine.hpp"
#include "matrix-client/src/crypto/secret_encoding.hpp"
#include "matrix-client/src/crypto/secret_storage.hpp"
#include "matrix-client/src/store/store_cipher.hpp"
#include "zidaru-zozado/src/profile/keyring.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"
#include "zidaru-zozado/src/worker/signin_worker.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using test::SignInHarness;
using test::ViewSide;
using Stage = signin_event::RecoveryStage;

// The log as the program writes it with POMELI_LOG=trace: one logger named "pomeli" over one
// sink, every level on, here into memory instead of standard error. Loggers made before it get
// the sink too.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
            logger->sinks().push_back(sink_);
        });
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("pomeli", sink_));
        spdlog::cfg::helpers::load_levels("trace");
    }
    ~LogCapture() {
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
            std::erase(logger->sinks(), sink_);
        });
        spdlog::set_level(spdlog::level::off);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        sink_->flush();
        return text_.str();
    }

  private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::string text_of(const mx::SecretBuffer& secret) {
    return std::string(secret.view());
}

// Each secret by name, in every form it could be written in.
struct Secrets {
    void add(std::string name, std::string bytes) {
        EXPECT_FALSE(bytes.empty()) << name;
        forms.emplace_back(std::move(name), std::move(bytes));
    }
    // The bytes and their base64 (Matrix leaves the padding off, which the padded form starts
    // with).
    void add_raw(const std::string& name, const mx::SecretBuffer& raw) {
        add(name + " (raw)", text_of(raw));
        add(name + " (base64)", mx::base64_encode(raw.bytes()));
    }
    // The names of those `text` holds.
    std::vector<std::string> found_in(std::string_view text) const {
        std::vector<std::string> names;
        for (const auto& [name, bytes] : forms)
            if (text.find(bytes) != std::string_view::npos)
                names.push_back(name);
        return names;
    }
    std::vector<std::pair<std::string, std::string>> forms;
};

// "file: secret" for every secret any file under `dir` holds, in its bytes or, for a SQLite
// file, in the values its tables give back.
std::vector<std::string> files_holding(const std::filesystem::path& dir, const Secrets& secrets) {
    std::vector<std::string> hits;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        const auto name = std::filesystem::relative(entry.path(), dir).string();
        std::vector<std::string> found = secrets.found_in(testing::read_file(entry.path()));
        if (entry.path().extension() == ".sqlite3")
            for (auto& more : secrets.found_in(testing::sqlite_values(entry.path())))
                found.push_back(std::move(more));
        for (const auto& secret : found)
            hits.push_back(name + ": " + secret);
    }
    EXPECT_GT(files, 10u) << "both profiles' files are read";
    return hits;
}

// A room's sender, whose key the first device receives and the second restores from the backup.
struct RoomSender {
    explicit RoomSender(std::string room) : room_id(std::move(room)) {
        auto made = mx::OutboundGroupSession::create(mx::system_random);
        EXPECT_TRUE(made);
        session.emplace(std::move(*made));
    }
    nlohmann::json room_key() const {
        return {{"algorithm", "m.megolm.v1.aes-sha2"},
                {"room_id", room_id},
                {"session_id", session->session_id()},
                {"session_key", text_of(session->session_key())}};
    }
    nlohmann::json event(const std::string& body) {
        const nlohmann::json plain = {{"type", "m.room.message"},
                                      {"room_id", room_id},
                                      {"content", {{"msgtype", "m.text"}, {"body", body}}}};
        return {{"type", "m.room.encrypted"},
                {"sender", "@sender:localhost"},
                {"event_id", "$e1"},
                {"origin_server_ts", 5},
                {"content",
                 {{"algorithm", "m.megolm.v1.aes-sha2"},
                  {"session_id", session->session_id()},
                  {"ciphertext", *session->encrypt(plain.dump())}}}};
    }
    std::string room_id;
    std::optional<mx::OutboundGroupSession> session;
};

void expect_event(ViewSide& view, const SignInEvent& want) {
    auto event = view.next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, want);
}

std::shared_ptr<const ProtectionKeySource> keyring() {
    return std::make_shared<KeyringKeySource>();
}

class RecoverySecrets : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const auto& root : {h.root, second_root})
            (void)delete_keyring_items(account_dir_path(root, 1));
    }

    // A start on `root` and the view's side of it.
    std::pair<ViewSide, std::shared_ptr<std::optional<SignInResult<AccountSession>>>>
    start(const std::filesystem::path& root) {
        auto [link, params] = backend_launch_state(root, h.trust_root(), keyring());
        auto result = h.engine.start(start_account_session(std::move(params), h.engine.runtime()));
        return {ViewSide(h.engine, std::move(link)), result};
    }

    std::optional<AccountSession>
    end_of(const std::shared_ptr<std::optional<SignInResult<AccountSession>>>& result) {
        EXPECT_TRUE(h.engine.pump_until([&] { return result->has_value(); }));
        if (!result->has_value() || !**result)
            return std::nullopt;
        return std::move(***result);
    }

    nlohmann::json account_data(const std::string& type) {
        nlohmann::json content;
        h.server.with_state([&](testing::HomeserverState& state) {
            const auto& data = testing::user_data(state, h.user_id).account_data;
            if (const auto it = data.find(type); it != data.end())
                content = it->second.content;
        });
        return content;
    }

    LogCapture log;
    SignInHarness h;
    std::filesystem::path second_root = h.temp / "second-profile";
};

TEST_F(RecoverySecrets, NoneIsInAnyFileOrTheLog) {
    std::string room;
    h.server.with_state([&](testing::HomeserverState& state) {
        room = testing::AccountBuilder(state, h.user_id).named_rooms(1).front();
    });
    RoomSender sender(room);

    // The first device creates the account's recovery and backs the room's key up.
    std::string recovery_key;
    std::optional<AccountSession> first;
    {
        auto [view, result] = start(h.root);
        expect_event(view, signin_event::Status{SignInMode::new_sign_in, SignInFailure::none, 0});
        ASSERT_TRUE(view.send(test::keyring_sign_in(h)));
        expect_event(view, signin_event::SignedIn{1});
        expect_event(view, Stage{RecoveryStage::no_secret_storage});
        ASSERT_TRUE(view.send(signin_request::CreateRecovery{}));
        ASSERT_TRUE(view.next_setup()); // in progress
        auto created = view.next_setup();
        ASSERT_TRUE(created && std::holds_alternative<recovery_setup_result::Key>(*created));
        recovery_key = text_of(std::get<recovery_setup_result::Key>(*created).recovery_key);
        ASSERT_TRUE(view.send(signin_request::FinishRecovery{}));
        expect_event(view, Stage{RecoveryStage::finished});
        first = end_of(result);
    }
    ASSERT_TRUE(first && first->client);
    ASSERT_TRUE(first->client->room_encryption()->decryptor().receive_room_key(
        sender.room_key(), "sender-curve25519", "sender-ed25519"));
    const auto uploaded = h.engine.run(mx::upload_room_keys(*first->client));
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(*uploaded, 1u);

    // The second device recovers with the key and runs its session, sync and all, on its worker.
    {
        auto [link, params] = backend_launch_state(second_root, h.trust_root(), keyring());
        auto spawned = spawn_worker<SignInKind>(std::move(params));
        ASSERT_TRUE(spawned);
        test::EngineRuntime ui;
        ViewSide view(ui, std::move(link));
        expect_event(view, signin_event::Status{SignInMode::new_sign_in, SignInFailure::none, 0});
        ASSERT_TRUE(view.send(test::keyring_sign_in(h)));
        expect_event(view, signin_event::SignedIn{1});
        expect_event(view, Stage{RecoveryStage::key_requested});
        ASSERT_TRUE(
            view.send(signin_request::RecoveryKey{mx::SecretBuffer::copy_of(recovery_key)}));
        expect_event(view, Stage{RecoveryStage::verifying});
        expect_event(view, Stage{RecoveryStage::recovered});
        bool connected = false;
        EXPECT_TRUE(ui.pump_until([&] {
            while (auto got = spawned->events.try_recv())
                if (const auto* state = std::get_if<session_event::SyncState>(&*got))
                    connected |= state->state == SyncState::connected;
            return connected;
        })) << "the session syncs";
        EXPECT_EQ(stop_worker(std::move(spawned->handle)), SessionExitCode::clean);
    }
    // Unlocked again, it reads the room with the key it restored.
    std::optional<AccountSession> second;
    {
        auto [view, result] = start(second_root);
        expect_event(view, signin_event::SignedIn{1});
        second = end_of(result);
    }
    ASSERT_TRUE(second && second->client);
    const auto read =
        second->client->room_encryption()->decryptor().decrypt(room, sender.event("hello"));
    ASSERT_TRUE(read) << "the room key came from the backup";
    EXPECT_EQ(read->event["content"]["body"], "hello");

    Secrets secrets;
    secrets.add("recovery key", recovery_key);
    auto unspaced = recovery_key;
    std::erase(unspaced, ' ');
    secrets.add("recovery key without spaces", unspaced);
    const auto storage_key = mx::decode_recovery_key(recovery_key);
    ASSERT_TRUE(storage_key);
    secrets.add_raw("secret-storage key", *storage_key);
    const auto key_id = account_data("m.secret_storage.default_key").value("key", "");
    const auto backup_secret =
        mx::decrypt_secret(*storage_key, mx::backup_secret_name,
                           account_data(std::string(mx::backup_secret_name))["encrypted"][key_id]);
    ASSERT_TRUE(backup_secret);
    secrets.add("backup key (base64)", text_of(*backup_secret));
    const auto backup_key = mx::base64_decode(backup_secret->view());
    ASSERT_TRUE(backup_key);
    secrets.add("backup key (raw)", text_of(*backup_key));
    const auto cross_signing = mx::export_cross_signing_secrets(*second->client);
    ASSERT_TRUE(cross_signing && *cross_signing) << "the identity's keys came with the secrets";
    for (const auto& [name, secret] :
         {std::pair{"master key", &(*cross_signing)->master},
          std::pair{"self-signing key", &(*cross_signing)->self_signing},
          std::pair{"user-signing key", &(*cross_signing)->user_signing}}) {
        secrets.add(std::string(name) + " (base64)", text_of(*secret));
        const auto seed = mx::seed_from_base64(secret->view());
        ASSERT_TRUE(seed);
        secrets.add(std::string(name) + " (raw)", text_of(*seed));
    }
    secrets.add("room key as shared", text_of(sender.session->session_key()));
    const auto inbound =
        mx::InboundGroupSession::from_session_key(text_of(sender.session->session_key()));
    ASSERT_TRUE(inbound);
    const auto exported = inbound->export_at_first_index();
    ASSERT_TRUE(exported);
    secrets.add("room key export (base64)", text_of(*exported));
    const auto export_bytes = mx::base64_decode(exported->view());
    ASSERT_TRUE(export_bytes);
    // Version, index, then the 128 bytes of the ratchet: the secret part.
    ASSERT_GT(export_bytes->size(), 133u);
    secrets.add("room key ratchet (raw)", text_of(*export_bytes).substr(5, 128));

    // While the stores are open (their -wal files hold the latest writes), and once they closed.
    EXPECT_EQ(files_holding(h.temp.path(), secrets), std::vector<std::string>{});
    first.reset();
    second.reset();
    EXPECT_EQ(files_holding(h.temp.path(), secrets), std::vector<std::string>{});

    const auto logged = log.text();
    EXPECT_NE(logged.find("sync status"), std::string::npos) << "the log was written here";
    EXPECT_EQ(secrets.found_in(logged), std::vector<std::string>{});
}

} // namespace
} // namespace pomeli::engine
