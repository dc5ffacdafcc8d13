// The account session start as the sign-in view meets it over its three channels, against the
// fixture homeserver and the throwaway keyring: new sign-ins with either protection (the keyring
// one through the key recovery phase), unlocking at the next start, the answers to requests out
// of place, a view that goes away, and the sign-in and account switch workers end to end.
#include "zidaru-zozado/src/session/start_session.hpp"

#include "matrix-client/src/client/client.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/profile/keyring.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"
#include "zidaru-zozado/src/session/client_build.hpp"
#include "zidaru-zozado/src/session/new_account.hpp"
#include "zidaru-zozado/src/worker/signin_worker.hpp"
#include "zidaru-zozado/src/worker/switch_worker.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using test::SignInHarness;
using test::ViewSide;
namespace fault = testing::fault;

constexpr auto login_path = "/_matrix/client/v3/login";

using Status = signin_event::Status;
using SignedIn = signin_event::SignedIn;
using Stage = signin_event::RecoveryStage;
using Failed = signin_event::Failed;

std::shared_ptr<const ProtectionKeySource> keyring() {
    return std::make_shared<KeyringKeySource>();
}

// A start on the harness's root, its view side and the slot its end lands in.
struct Started {
    ViewSide view;
    std::shared_ptr<std::optional<SignInResult<AccountSession>>> result;
};

Started start(SignInHarness& h, std::shared_ptr<const ProtectionKeySource> source,
              std::chrono::steady_clock::duration keyring_timeout = 10s) {
    auto [link, params] = backend_launch_state(h.root, h.trust_root(), std::move(source));
    params.keyring_timeout = keyring_timeout;
    auto result = h.engine.start(start_account_session(std::move(params), h.engine.runtime()));
    return Started{ViewSide(h.engine, std::move(link)), result};
}

SignInResult<AccountSession> end_of(SignInHarness& h, Started& s) {
    EXPECT_TRUE(h.engine.pump_until([&] { return s.result->has_value(); }));
    return std::move(**s.result);
}

void expect_event(ViewSide& view, const SignInEvent& want) {
    auto event = view.next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, want);
}

// The recovery step after a keyring sign-in, left without recovery whatever it offers.
void skip_recovery(ViewSide& view) {
    auto stage = view.next_event();
    ASSERT_TRUE(stage);
    const auto* offered = std::get_if<Stage>(&*stage);
    ASSERT_TRUE(offered);
    EXPECT_TRUE(offered->stage == RecoveryStage::key_requested ||
                offered->stage == RecoveryStage::no_secret_storage);
    ASSERT_TRUE(view.send(signin_request::FinishRecovery{}));
    expect_event(view, Stage{RecoveryStage::finished});
}

// A program that another thread of the process starts: until it replaces itself with the
// program, which this one does only once released, it holds its copies of every descriptor the
// process had open when it started.
class StartingProgram {
  public:
    StartingProgram() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[1]);
            char byte = 0;
            while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ends[0]);
        release_ = ends[1];
    }
    StartingProgram(const StartingProgram&) = delete;
    StartingProgram& operator=(const StartingProgram&) = delete;
    ~StartingProgram() { release(); }

    bool started() const { return pid_ > 0; }
    void release() {
        if (release_ >= 0)
            ::close(std::exchange(release_, -1));
        int status = 0;
        if (pid_ > 0)
            while (::waitpid(std::exchange(pid_, -1), &status, 0) < 0 && errno == EINTR) {
            }
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// The keyring, with a program starting while the key is read from it.
class KeyringWithProgramStart final : public ProtectionKeySource {
  public:
    std::expected<mx::SecretBuffer, KeyringFailure>
    create_key(const std::filesystem::path& account_dir, KeyringDeadline deadline) const override {
        return keyring_.create_key(account_dir, deadline);
    }
    std::expected<mx::SecretBuffer, KeyringFailure>
    read_key(const std::filesystem::path& account_dir, KeyringDeadline deadline) const override {
        program.emplace();
        return keyring_.read_key(account_dir, deadline);
    }
    KeyringResult delete_keys(std::uint64_t account_number,
                              const std::filesystem::path& account_dir,
                              KeyringDeadline deadline) const override {
        return keyring_.delete_keys(account_number, account_dir, deadline);
    }

    mutable std::optional<StartingProgram> program;

  private:
    KeyringKeySource keyring_;
};

class StartSession : public ::testing::Test {
  protected:
    void TearDown() override {
        for (std::uint64_t number = 1; number <= 3; ++number)
            (void)delete_keyring_items(h.account_dir(number));
    }
    // Signs account 1 in with a key source and goes on without recovery; the start then ends,
    // its session kept in `kept` when given, else closed.
    void sign_in_without_recovery(std::shared_ptr<const ProtectionKeySource> source,
                                  std::optional<AccountSession>* kept = nullptr) {
        auto s = start(h, std::move(source));
        expect_event(s.view, Status{SignInMode::new_sign_in, SignInFailure::none, 0});
        ASSERT_TRUE(s.view.send(test::keyring_sign_in(h)));
        expect_event(s.view, SignedIn{1});
        expect_event(s.view, Stage{RecoveryStage::no_secret_storage});
        ASSERT_TRUE(s.view.send(signin_request::FinishRecovery{}));
        expect_event(s.view, Stage{RecoveryStage::finished});
        auto session = end_of(h, s);
        ASSERT_TRUE(session);
        if (kept != nullptr)
            kept->emplace(std::move(*session));
    }

    SignInHarness h;
};

TEST_F(StartSession, PassphraseSignInThenUnlockAtTheNextStart) {
    {
        auto s = start(h, nullptr);
        expect_event(s.view, Status{SignInMode::new_sign_in, SignInFailure::none, 0});
        ASSERT_TRUE(s.view.send(test::passphrase_sign_in(h)));
        expect_event(s.view, SignedIn{1});
        auto session = end_of(h, s);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->account_number, 1u);
        EXPECT_FALSE(std::filesystem::exists(h.root / "protection-mode"));
        EXPECT_EQ(testing::read_file(h.root / "active-account"), "1");
        // The start is over: the view's channels are closed and the root is free again.
        EXPECT_FALSE(s.view.next_event(1s));
        EXPECT_TRUE(open_profile_root(h.root));
    }
    auto s = start(h, keyring());
    // A passphrase root asks for the passphrase even when a key source is given.
    expect_event(s.view, Status{SignInMode::unlock_passphrase, SignInFailure::none, 0});
    ASSERT_TRUE(s.view.send(signin_request::UnlockWithPassphrase{
        mx::SecretBuffer::copy_of("not the passphrase at all")}));
    expect_event(s.view, Status{SignInMode::unlock_passphrase, SignInFailure::sign_in_failed,
                                static_cast<std::uint8_t>(RestoreFailure::local)});
    ASSERT_TRUE(s.view.send(
        signin_request::UnlockWithPassphrase{mx::SecretBuffer::copy_of(test::local_passphrase)}));
    expect_event(s.view, SignedIn{1});
    auto session = end_of(h, s);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->client->event_cache_subscribed());

    // What the avatar loader is made of: shares of the session's client and avatar files, as long
    // as the session has a client.
    auto parts = session_parts(*session, h.engine.io().get_executor());
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->client, session->client);
    EXPECT_EQ(parts->avatars, session->store.avatars);
    parts.reset();
    session->release_client();
    EXPECT_FALSE(session_parts(*session, h.engine.io().get_executor()));
}

TEST_F(StartSession, KeyringSignInGoesThroughRecoveryAndUnlocksByItselfNextTime) {
    {
        auto s = start(h, keyring());
        expect_event(s.view, Status{SignInMode::new_sign_in, SignInFailure::none, 0});
        ASSERT_TRUE(s.view.send(test::keyring_sign_in(h)));
        expect_event(s.view, SignedIn{1});
        // The account has no secret storage: the step opens on creating one.
        expect_event(s.view, Stage{RecoveryStage::no_secret_storage});
        // A sign-in request during the phase gets no answer at all.
        ASSERT_TRUE(s.view.send(test::passphrase_sign_in(h)));
        ASSERT_TRUE(s.view.send(
            signin_request::RecoveryKey{mx::SecretBuffer::copy_of(std::string(1025, 'k'))}));
        expect_event(s.view, Stage{RecoveryStage::verifying});
        expect_event(s.view, Stage{RecoveryStage::key_not_accepted});
        // Nor can a key be entered for it.
        ASSERT_TRUE(
            s.view.send(signin_request::RecoveryKey{mx::SecretBuffer::copy_of("EsTc 1234 abcd")}));
        expect_event(s.view, Stage{RecoveryStage::verifying});
        expect_event(s.view, Stage{RecoveryStage::no_secret_storage});
        ASSERT_TRUE(s.view.send(signin_request::CreateRecovery{}));
        auto progress = s.view.next_setup();
        ASSERT_TRUE(progress);
        EXPECT_TRUE(std::holds_alternative<recovery_setup_result::InProgress>(*progress));
        // The account had no recovery: its new recovery key is shown.
        auto created = s.view.next_setup();
        ASSERT_TRUE(created);
        ASSERT_TRUE(std::holds_alternative<recovery_setup_result::Key>(*created));
        EXPECT_FALSE(std::get<recovery_setup_result::Key>(*created).recovery_key.empty());
        ASSERT_TRUE(s.view.send(signin_request::FinishRecovery{}));
        expect_event(s.view, Stage{RecoveryStage::finished});
        auto session = end_of(h, s);
        ASSERT_TRUE(session);
        EXPECT_EQ(testing::read_file(h.root / "protection-mode"), "vault-v1");
    }
    auto s = start(h, keyring());
    // No status first: the unlock runs at once.
    expect_event(s.view, SignedIn{1});
    auto session = end_of(h, s);
    ASSERT_TRUE(session);
}

TEST_F(StartSession, RequestsOutOfPlaceAreAnsweredAndTheLoopGoesOn) {
    struct Case {
        std::string_view name;
        std::function<SignInRequest()> request;
        SignInFailure want;
    };
    const std::vector<Case> cases = {
        {"passphrase sign-in with a key source",
         [&] { return SignInRequest{test::passphrase_sign_in(h)}; },
         SignInFailure::protection_mismatch},
        {"unlock on an empty root",
         [] {
             return SignInRequest{signin_request::UnlockWithPassphrase{
                 mx::SecretBuffer::copy_of(test::local_passphrase)}};
         },
         SignInFailure::out_of_place},
        {"keyring unlock on an empty root",
         [] { return SignInRequest{signin_request::UnlockWithKeyring{}}; },
         SignInFailure::out_of_place},
        {"recovery key before signing in",
         [] { return SignInRequest{signin_request::RecoveryKey{mx::SecretBuffer::copy_of("k")}}; },
         SignInFailure::out_of_place},
        {"plain HTTP homeserver",
         [&] {
             auto request = test::keyring_sign_in(h);
             request.homeserver = "http://127.0.0.1:1";
             return SignInRequest{std::move(request)};
         },
         SignInFailure::homeserver_refused},
    };
    auto s = start(h, keyring());
    expect_event(s.view, Status{SignInMode::new_sign_in, SignInFailure::none, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ASSERT_TRUE(s.view.send(c.request()));
        expect_event(s.view, Status{SignInMode::new_sign_in, c.want, 0});
    }
    EXPECT_TRUE(h.no_account_left());
    // Closing the view ends the run with 11 and frees the root.
    s.view.close();
    auto ended = end_of(h, s);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, SignInFailure::out_of_place);
    EXPECT_TRUE(open_profile_root(h.root));
}

TEST_F(StartSession, KeyringSignInNeedsAKeySource) {
    auto s = start(h, nullptr);
    expect_event(s.view, Status{SignInMode::new_sign_in, SignInFailure::none, 0});
    ASSERT_TRUE(s.view.send(test::keyring_sign_in(h)));
    expect_event(s.view, Status{SignInMode::new_sign_in, SignInFailure::out_of_place, 0});
}

TEST_F(StartSession, RootInUseFailsTheStart) {
    auto holder = open_profile_root(h.root);
    ASSERT_TRUE(holder);
    auto s = start(h, nullptr);
    expect_event(s.view, Failed{SignInFailure::profile_in_use, 0});
    auto ended = end_of(h, s);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, SignInFailure::profile_in_use);
}

// Once signed in, a session holds its account store, not the profile: a second instance that
// starts on the profile meanwhile is told the profile is open elsewhere, not that it is broken.
TEST_F(StartSession, AnAccountWhoseSessionRunsElsewhereIsReportedInUse) {
    std::optional<AccountSession> running;
    ASSERT_NO_FATAL_FAILURE(sign_in_without_recovery(keyring(), &running));
    auto s = start(h, keyring());
    expect_event(s.view, Status{SignInMode::unlock_keyring, SignInFailure::profile_in_use, 0});
}

// Damaged local files at a keyring start: a cache or the state store is set aside and the account
// opens. What the server cannot give back (the sealed session, the crypto store), once the key has
// shown itself good on the other files, takes the account out of use without deleting anything:
// its `session.sealed` is renamed, its directory and key stay, and the start asks for a new
// sign-in, which makes a new account beside it. A key that opens nothing (a stale one) cannot tell
// damage from itself: everything stays as it was and the unlock is reported failed.
TEST_F(StartSession, DamagedLocalFilesAtAKeyringStart) {
    {
        auto s = start(h, keyring());
        expect_event(s.view, Status{SignInMode::new_sign_in, SignInFailure::none, 0});
        ASSERT_TRUE(s.view.send(test::keyring_sign_in(h)));
        expect_event(s.view, SignedIn{1});
        skip_recovery(s.view);
        ASSERT_TRUE(end_of(h, s));
    }
    const auto dir = h.account_dir(1);
    testing::TempDir saved;
    std::filesystem::copy(h.root, saved / "root", std::filesystem::copy_options::recursive);
    auto key = keyring_lookup(keyring_application, dir);
    ASSERT_TRUE(key);
    const std::string good_key(key->view());
    const auto set_key = [&](std::string_view text) {
        ASSERT_TRUE(delete_keyring_items(dir));
        ASSERT_TRUE(
            keyring_store(dir, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    };

    enum class Outcome { opens, set_aside, refused };
    struct Case {
        std::string_view name;
        std::string_view damaged; // the file written with garbage, or none
        bool stale_key;
        Outcome outcome;
        RestoreFailure detail; // for an account set aside or refused
    };
    const Case cases[] = {
        {"event cache", "event-cache.sqlite3", false, Outcome::opens, RestoreFailure::local},
        {"media store", "media.sqlite3", false, Outcome::opens, RestoreFailure::local},
        {"state store", "state.sqlite3", false, Outcome::opens, RestoreFailure::local},
        {"sealed session", "session.sealed", false, Outcome::set_aside,
         RestoreFailure::damaged_session},
        {"crypto store", "crypto.sqlite3", false, Outcome::set_aside,
         RestoreFailure::damaged_crypto},
        {"stale keyring item", "", true, Outcome::refused, RestoreFailure::local},
        {"sealed session and a stale key", "session.sealed", true, Outcome::refused,
         RestoreFailure::local},
        {"crypto store and a stale key", "crypto.sqlite3", true, Outcome::refused,
         RestoreFailure::local},
    };
    const std::string garbage(4096, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        for (std::uint64_t number = 2; number <= 3; ++number)
            (void)delete_keyring_items(h.account_dir(number));
        std::filesystem::remove_all(h.root);
        std::filesystem::copy(saved / "root", h.root, std::filesystem::copy_options::recursive);
        set_key(c.stale_key ? std::string(64, 'a') : good_key);
        if (!c.damaged.empty())
            testing::write_file(dir / c.damaged, garbage);
        const auto before = testing::snapshot(dir);

        auto s = start(h, keyring());
        if (c.outcome == Outcome::opens) {
            expect_event(s.view, SignedIn{1});
            auto session = end_of(h, s);
            ASSERT_TRUE(session);
            EXPECT_EQ(testing::read_file(dir / (std::string(c.damaged) + ".damaged")), garbage);
            EXPECT_EQ(testing::read_file(dir / "session.sealed"),
                      testing::read_file(saved / "root" / "account-1" / "session.sealed"));
            continue;
        }
        if (c.outcome == Outcome::refused) {
            expect_event(s.view, Status{SignInMode::unlock_keyring, SignInFailure::sign_in_failed,
                                        static_cast<std::uint8_t>(c.detail)});
            EXPECT_EQ(testing::snapshot(dir), before);
            EXPECT_TRUE(keyring_lookup(keyring_application, dir));
            // The start waits for a retry; a view that leaves ends it and frees the root.
            s.view.close();
            EXPECT_FALSE(end_of(h, s));
            continue;
        }
        expect_event(s.view, Status{SignInMode::new_sign_in, SignInFailure::sign_in_failed,
                                    static_cast<std::uint8_t>(c.detail)});
        // Only the sealed session's name changed; the key stays with the directory.
        auto after = testing::snapshot(dir);
        ASSERT_TRUE(after.contains("session.sealed.set-aside"));
        EXPECT_FALSE(after.contains("session.sealed"));
        after["session.sealed"] = after["session.sealed.set-aside"];
        after.erase("session.sealed.set-aside");
        auto unchanged = before;
        // The directory itself changes with the rename.
        after.erase(".");
        unchanged.erase(".");
        EXPECT_EQ(after, unchanged);
        EXPECT_FALSE(std::filesystem::exists(h.root / "active-account"));
        EXPECT_EQ(testing::read_file(h.root / "active-account.set-aside"), "1");
        EXPECT_EQ(testing::read_file(h.root / "protection-mode"), "vault-v1");
        ASSERT_TRUE(keyring_lookup(keyring_application, dir));
        EXPECT_EQ(keyring_lookup(keyring_application, dir)->view(), good_key);

        // Signing in again makes a new account beside the one set aside, and the next start opens
        // that without touching the old one.
        ASSERT_TRUE(s.view.send(test::keyring_sign_in(h)));
        expect_event(s.view, SignedIn{2});
        skip_recovery(s.view);
        ASSERT_TRUE(end_of(h, s));
        EXPECT_EQ(testing::read_file(h.root / "active-account"), "2");
        auto again = start(h, keyring());
        expect_event(again.view, SignedIn{2});
        ASSERT_TRUE(end_of(h, again));
        EXPECT_TRUE(std::filesystem::exists(dir / "session.sealed.set-aside"));
        EXPECT_TRUE(keyring_lookup(keyring_application, dir));
    }
}

// Under a typed passphrase the same damage is told apart the same way: the right passphrase sets
// the account aside and a keyring sign-in follows; a wrong one moves nothing.
TEST_F(StartSession, ADamagedSealedSessionUnderAPassphraseIsSetAsideForANewSignIn) {
    {
        auto s = start(h, nullptr);
        expect_event(s.view, Status{SignInMode::new_sign_in, SignInFailure::none, 0});
        ASSERT_TRUE(s.view.send(test::passphrase_sign_in(h)));
        expect_event(s.view, SignedIn{1});
        ASSERT_TRUE(end_of(h, s));
    }
    const auto dir = h.account_dir(1);
    testing::write_file(dir / "session.sealed", std::string(4096, 'x'));
    const auto before = testing::snapshot(h.root);

    auto s = start(h, keyring());
    expect_event(s.view, Status{SignInMode::unlock_passphrase, SignInFailure::none, 0});
    ASSERT_TRUE(s.view.send(signin_request::UnlockWithPassphrase{
        mx::SecretBuffer::copy_of("not the passphrase at all")}));
    expect_event(s.view, Status{SignInMode::unlock_passphrase, SignInFailure::sign_in_failed,
                                static_cast<std::uint8_t>(RestoreFailure::local)});
    EXPECT_EQ(testing::snapshot(h.root), before);

    ASSERT_TRUE(s.view.send(
        signin_request::UnlockWithPassphrase{mx::SecretBuffer::copy_of(test::local_passphrase)}));
    expect_event(s.view, Status{SignInMode::new_sign_in, SignInFailure::sign_in_failed,
                                static_cast<std::uint8_t>(RestoreFailure::damaged_session)});
    EXPECT_EQ(testing::read_file(dir / "session.sealed.set-aside"), std::string(4096, 'x'));
    EXPECT_FALSE(std::filesystem::exists(h.root / "active-account"));

    ASSERT_TRUE(s.view.send(test::keyring_sign_in(h)));
    expect_event(s.view, SignedIn{2});
    skip_recovery(s.view);
    ASSERT_TRUE(end_of(h, s));
    EXPECT_EQ(testing::read_file(h.root / "protection-mode"), "vault-v1");
    EXPECT_EQ(testing::read_file(h.root / "active-account"), "2");
    EXPECT_TRUE(std::filesystem::exists(dir / "session.sealed.set-aside"));
}

TEST_F(StartSession, KeyringThatDoesNotAnswerInTimeIsReportedThenRetried) {
    auto source = std::make_shared<test::MemoryKeySource>();
    ASSERT_NO_FATAL_FAILURE(sign_in_without_recovery(source));
    source->read_delay_ms = 1000;
    auto s = start(h, source, 100ms);
    expect_event(s.view, Status{SignInMode::unlock_keyring, SignInFailure::keyring_failure, 0});
    // A passphrase does not fit a keyring root; a keyring retry does once the keyring answers.
    ASSERT_TRUE(s.view.send(
        signin_request::UnlockWithPassphrase{mx::SecretBuffer::copy_of(test::local_passphrase)}));
    expect_event(s.view, Status{SignInMode::unlock_keyring, SignInFailure::out_of_place, 0});
    source->read_delay_ms = 0;
    // The abandoned read may still hold the account directory for a moment.
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(s.view.send(signin_request::UnlockWithKeyring{}));
    expect_event(s.view, SignedIn{1});
    ASSERT_TRUE(end_of(h, s));
}

TEST_F(StartSession, NewAccountCodes) {
    auto root = open_profile_root(h.root);
    ASSERT_TRUE(root);
    auto run = [&](ProfileRoot& r) {
        NewAccountFields fields{h.homeserver(), h.user_id,
                                mx::SecretBuffer::copy_of(test::user_password),
                                mx::SecretBuffer::copy_of(test::local_passphrase)};
        return h.engine.run(
            sign_in_new_account(std::move(fields), h.trust_root(), r, nullptr, h.engine.runtime()));
    };
    // Directories that hold no sealed session only move the number on.
    std::filesystem::create_directory(h.account_dir(1));
    std::filesystem::create_directory(h.account_dir(2));
    auto third = run(*root);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->account_number, 3u);
    EXPECT_EQ(testing::read_file(h.root / "active-account"), "3");
    auto again = run(*root);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, SignInFailure::profile_has_account);

    ProfileRoot fresh{std::nullopt, h.temp / "other", {}, ProtectionMode::Passphrase};
    std::filesystem::create_directory(fresh.path);
    for (std::uint64_t number = 1; number <= max_account_number; ++number)
        std::filesystem::create_directory(account_dir_path(fresh.path, number));
    auto full = run(fresh);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, SignInFailure::no_free_account_dir);

    std::filesystem::remove_all(fresh.path);
    std::filesystem::create_directory(fresh.path);
    testing::write_file(fresh.path / "active-account.pending", "1");
    auto pending = run(fresh);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().code, SignInFailure::bad_profile_state);

    auto unlock =
        h.engine.run(unlock_account(std::nullopt, 1s, fresh, keyring(), h.engine.runtime()));
    ASSERT_FALSE(unlock);
    EXPECT_EQ(unlock.error().code, SignInFailure::protection_mismatch);
    fresh.protection = ProtectionMode::Keyring;
    unlock = h.engine.run(unlock_account(std::nullopt, 1s, fresh, keyring(), h.engine.runtime()));
    ASSERT_FALSE(unlock);
    EXPECT_EQ(unlock.error().code, SignInFailure::out_of_place);
}

// The sign-in worker, end to end: its start report, a sign-in through the view, and a stop that
// signs out when the flag says so.
TEST_F(StartSession, SignInWorkerRunsTheSessionAndSignsOutAtTheStop) {
    auto [link, params] = backend_launch_state(h.root, h.trust_root(), nullptr);
    auto spawned = spawn_worker<SignInKind>(std::move(params));
    ASSERT_TRUE(spawned);
    test::EngineRuntime ui;
    ViewSide view(ui, std::move(link));
    auto report = [&] {
        std::optional<SessionEvent> event;
        ui.pump_until([&] {
            auto got = spawned->events.try_recv();
            if (got)
                event = std::move(*got);
            return event.has_value();
        });
        return event;
    };
    auto first = report();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<session_event::SyncState>(*first).state, SyncState::connecting);
    expect_event(view, Status{SignInMode::new_sign_in, SignInFailure::none, 0});
    ASSERT_TRUE(view.send(test::passphrase_sign_in(h)));
    expect_event(view, SignedIn{1});
    // The start is over: its profile lock is released while the session keeps running.
    ASSERT_TRUE(ui.pump_until([&] { return open_profile_root(h.root).has_value(); }));
    EXPECT_EQ(h.device_count(), 1u);

    spawned->handle.sign_out.set();
    EXPECT_EQ(stop_worker(std::move(spawned->handle)), SessionExitCode::clean);
    EXPECT_EQ(h.device_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(h.account_dir(1) / "session.sealed"));
}

TEST_F(StartSession, SignInWorkerWhoseViewLeavesReportsTheFailure) {
    auto [link, params] = backend_launch_state(h.root, h.trust_root(), nullptr);
    auto spawned = spawn_worker<SignInKind>(std::move(params));
    ASSERT_TRUE(spawned);
    link = SignInLink{};
    test::EngineRuntime ui;
    std::vector<SyncState> states;
    ui.pump_until([&] {
        auto got = spawned->events.try_recv();
        if (got)
            states.push_back(std::get<session_event::SyncState>(*got).state);
        return !got && got.error() == TryRecvError::closed;
    });
    EXPECT_EQ(states, (std::vector<SyncState>{SyncState::connecting, SyncState::unlock_failed}));
    EXPECT_EQ(stop_worker(std::move(spawned->handle)), SessionExitCode::clean);
}

// A worker stopped while the login hangs leaves a half-made account directory; the next start
// removes it and signs in again under the same number.
TEST_F(StartSession, SignInAbandonedHalfwayIsCleanedAndRetried) {
    h.server.add_fault({.fault = fault::HangRequest{}, .path = login_path, .method = "POST"});
    {
        auto [link, params] = backend_launch_state(h.root, h.trust_root(), keyring());
        auto spawned = spawn_worker<SignInKind>(std::move(params));
        ASSERT_TRUE(spawned);
        test::EngineRuntime ui;
        ViewSide view(ui, std::move(link));
        expect_event(view, Status{SignInMode::new_sign_in, SignInFailure::none, 0});
        ASSERT_TRUE(view.send(test::keyring_sign_in(h)));
        ASSERT_TRUE(ui.pump_until([&] {
            for (const auto& request : h.server.requests())
                if (request.path == login_path && request.method == "POST")
                    return true;
            return false;
        }));
        EXPECT_EQ(stop_worker(std::move(spawned->handle)), SessionExitCode::clean);
    }
    EXPECT_TRUE(std::filesystem::exists(h.account_dir(1)));
    h.server.clear_faults();
    sign_in_without_recovery(keyring());
}

TEST_F(StartSession, AccountSwitchWorkerUnlocksWithTheKeyringAndReleasesTheRoot) {
    ASSERT_NO_FATAL_FAILURE(sign_in_without_recovery(keyring()));
    auto root = open_profile_root(h.root);
    ASSERT_TRUE(root);
    auto spawned = spawn_worker<AccountSwitchKind>(
        ReopenRequest{std::move(*root), h.trust_root(), keyring(), 7});
    ASSERT_TRUE(spawned);
    test::EngineRuntime ui;
    ASSERT_TRUE(ui.pump_until([&] { return open_profile_root(h.root).has_value(); }));
    std::vector<SyncState> states;
    while (auto got = spawned->events.try_recv())
        states.push_back(std::get<session_event::SyncState>(*got).state);
    EXPECT_EQ(states, std::vector<SyncState>{SyncState::connecting});
    // The session holds its account directory.
    EXPECT_FALSE(open_account_store(h.root, 1));
    EXPECT_EQ(stop_worker(std::move(spawned->handle)), SessionExitCode::clean);
    EXPECT_TRUE(open_account_store(h.root, 1));
}

// The account store stays locked from the key's read to the restored session: a program started
// meanwhile, still holding the process's descriptors, must not make the account look in use.
TEST_F(StartSession, AProgramStartedWhileTheKeyIsReadDoesNotFailTheUnlock) {
    ASSERT_NO_FATAL_FAILURE(sign_in_without_recovery(keyring()));
    auto root = open_profile_root(h.root);
    ASSERT_TRUE(root);
    auto source = std::make_shared<KeyringWithProgramStart>();
    auto unlocked =
        h.engine.run(unlock_account(h.trust_root(), 10s, *root, source, h.engine.runtime()));
    ASSERT_TRUE(source->program && source->program->started());
    ASSERT_TRUE(unlocked) << "code " << static_cast<int>(unlocked.error().code);
    EXPECT_EQ(unlocked->account_number, 1u);
    source->program->release();
    EXPECT_FALSE(open_account_store(h.root, 1)) << "the session holds its account store";
}

} // namespace
} // namespace pomeli::engine
