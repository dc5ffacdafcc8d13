// Signing in from the window as a person would, against the fixture homeserver with the real
// sign-in worker and a throwaway keyring: the new account's main window, the restart that
// unlocks it without asking, the recovery step (a wrong key, the right one restoring encrypted
// history, recovery created and its key shown), a wrong password, an unreachable server, a
// locked keyring, and the earlier profile moved while the worker has let go of the profile place.

// First: glib names a member `signals`, which Qt's headers make a keyword.
#include "zidaru-zozado/tests/support/keyring_probe.hpp"

#include "dezazo-rurodir/src/app/account_catalog.hpp"
#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/program_dirs.hpp"
#include "dezazo-rurodir/src/settings/preference_file.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/signin/signin_view.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "zidaru-zozado/src/profile/keyring.hpp"
#include "zidaru-zozado/src/worker/signin_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/backed_up_account.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/temp_dir.hpp"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {
namespace {

using engine::test::SignInHarness;

constexpr int wait_ms = 60'000;

// A sign-in worker on `root`, started as the program's entry starts it, and the launch record
// the window is built from.
struct StartedSignIn {
    std::optional<engine::WorkerHandle> handle;
    ShellLaunch launch;
};

// `account` none: a profile the catalog has no entry for yet, as an added account's is.
StartedSignIn start_signin(const SignInHarness& h, const std::filesystem::path& root,
                           std::optional<AccountId> account = 1) {
    auto [view_link, params] = engine::backend_launch_state(
        root, h.trust_root(), std::make_shared<const engine::KeyringKeySource>());
    params.account_id = account.value_or(0);
    if (!account)
        params.name_account = signed_in_registrar(*profile_dirs(), root);
    auto spawned = engine::spawn_worker<engine::SignInKind>(std::move(params));
    EXPECT_TRUE(spawned);
    StartedSignIn started;
    ShellLaunch& launch = started.launch;
    launch.account_id = account.value_or(0);
    launch.has_account = true;
    launch.profile_location = ProfileLocation{root.string(), std::nullopt};
    engine::attach_worker(launch.link, spawned->handle, std::move(spawned->events));
    launch.worker_flags =
        WorkerFlags{spawned->handle.stop, spawned->handle.sign_out, spawned->handle.exited};
    launch.signin_link = std::make_shared<engine::SignInLink>(std::move(view_link));
    launch.signin_keyring = 1;
    started.handle.emplace(std::move(spawned->handle));
    return started;
}

struct Window {
    explicit Window(ShellLaunch launch) : window(std::move(launch)) {
        window.resize(1120, 760);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    SignInView* view() const { return window.signin_view(); }
    SignInButton* button(const char* id) const { return view()->findChild<SignInButton*>(id); }
    QString status() const { return view()->findChild<QLabel*>("signin-status")->text(); }
    bool submit_ready() const {
        return view() != nullptr && button("signin-submit")->enabled_state();
    }
    void type(int field, const QString& text) const {
        QTest::mouseClick(view()->field(field), Qt::LeftButton);
        QTest::keyClicks(view()->field(field), text);
    }
    void sign_in(const SignInHarness& h, const QString& homeserver, const QString& password) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return submit_ready(); }, wait_ms));
        type(0, homeserver);
        type(1, QString::fromStdString(h.user_id));
        type(2, password);
        QTest::keyClick(view()->field(2), Qt::Key_Return);
    }

    MainWindow window;
};

void stop(StartedSignIn& started) {
    ASSERT_TRUE(started.handle);
    EXPECT_EQ(engine::stop_worker(std::move(*started.handle)), engine::SessionExitCode::clean);
    started.handle.reset();
}

// The program directories and the default profile place, private as the program's entry makes
// them before it starts the sign-in worker.
std::filesystem::path default_profile() {
    const auto dirs = profile_dirs();
    EXPECT_TRUE(dirs);
    for (const auto& dir : {dirs->config, dirs->data, dirs->data / "profile"}) {
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    }
    return dirs->data / "profile";
}

TEST(SignInWindowTest, ANewAccountLandsInItsMainWindowAndTheRestartUnlocksIt) {
    SignInHarness h;
    const auto root = default_profile();
    {
        StartedSignIn started = start_signin(h, root);
        Window w(std::move(started.launch));
        ASSERT_NE(w.view(), nullptr);
        EXPECT_EQ(w.window.windowTitle(), "Pomeli — Accedi");
        w.sign_in(h, QString::fromStdString(h.homeserver()),
                  QString::fromStdString(std::string(engine::test::user_password)));

        // The new account is protected by the keyring and goes through the recovery step.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return w.window.windowTitle() == "Pomeli — Cronologia cifrata" && w.submit_ready();
            },
            wait_ms));
        EXPECT_EQ(w.button("signin-submit")->label(), "Continua senza recupero");
        QTest::mouseClick(w.button("signin-submit"), Qt::LeftButton);

        ASSERT_TRUE(QTest::qWaitFor([&] { return w.view() == nullptr; }, wait_ms));
        QApplication::processEvents();
        EXPECT_TRUE(w.window.room_list().isVisible()) << "the main window of the account";
        // The title names the account once the session's profile has come.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return w.window.windowTitle() == QString::fromStdString(h.user_id); }, wait_ms));
        EXPECT_EQ(w.window.navigation().sidebar.account_id, 1u);

        const auto dirs = profile_dirs();
        ASSERT_TRUE(dirs);
        const AccountCatalog catalog = read_account_catalog(*dirs);
        ASSERT_EQ(catalog.accounts.size(), 1u);
        EXPECT_EQ(catalog.accounts[0].dir, "profile");
        EXPECT_EQ(catalog.accounts[0].user_id, std::optional(h.user_id));
        EXPECT_EQ(w.window.shell().active_catalog_id, std::optional(catalog.accounts[0].id));
        EXPECT_TRUE(std::filesystem::exists(root / "protection-mode"));
        stop(started);
    }
    {
        // The next start unlocks with the keyring key by itself.
        StartedSignIn started = start_signin(h, root);
        Window w(std::move(started.launch));
        // No form is drawn while the outcome is not known, only the account's window after it.
        bool form_drawn = false;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                form_drawn |= w.view() != nullptr && w.view()->isVisible();
                return w.view() == nullptr;
            },
            wait_ms));
        EXPECT_FALSE(form_drawn);
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.window.room_list().isVisible(); }, wait_ms));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return w.window.status_label() == QStringLiteral("connesso"); }, wait_ms))
            << w.window.status_label().toStdString();
        stop(started);
    }
}

// An account added beside another runs in its own window from a profile the catalog learns of
// only at its sign-in: from then on the window, the worker's messages and the removal all go by
// the catalog's ID for it, and removing it signs its device out.
// The program directories of one test, so that its catalog is nobody else's.
class ScopedProgramDirs {
  public:
    explicit ScopedProgramDirs(const std::filesystem::path& base) {
        for (const char* name : names) {
            const char* old = std::getenv(name);
            saved_.emplace_back(old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, (base / name).c_str(), 1);
        }
    }
    ScopedProgramDirs(const ScopedProgramDirs&) = delete;
    ScopedProgramDirs& operator=(const ScopedProgramDirs&) = delete;
    ~ScopedProgramDirs() {
        for (std::size_t i = 0; i < std::size(names); ++i) {
            if (saved_[i])
                ::setenv(names[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(names[i]);
        }
    }

  private:
    static constexpr const char* names[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
    std::vector<std::optional<std::string>> saved_;
};

TEST(SignInWindowTest, AnAddedAccountTakesItsCatalogIdEverywhere) {
    SignInHarness h;
    const ScopedProgramDirs scoped(h.temp.path());
    const auto dirs = profile_dirs();
    ASSERT_TRUE(dirs);
    default_profile();
    AccountCatalog catalog;
    catalog.accounts = {AccountEntry{"", "profile", "@altra:localhost", std::nullopt, 1}};
    catalog.next_id = 2;
    ASSERT_TRUE(write_account_catalog(catalog, *dirs));
    const auto root = next_account_dir(catalog, *dirs);
    ASSERT_TRUE(make_private_dirs(root));

    StartedSignIn started = start_signin(h, root, std::nullopt);
    Window w(std::move(started.launch));
    w.sign_in(h, QString::fromStdString(h.homeserver()),
              QString::fromStdString(std::string(engine::test::user_password)));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w.window.windowTitle() == "Pomeli — Cronologia cifrata" && w.submit_ready(); },
        wait_ms));
    QTest::mouseClick(w.button("signin-submit"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.view() == nullptr; }, wait_ms));

    const auto entry = [&]() -> std::optional<AccountEntry> {
        for (const auto& e : read_account_catalog(*dirs).accounts)
            if (e.dir == "accounts/2")
                return e;
        return std::nullopt;
    };
    ASSERT_TRUE(entry());
    EXPECT_EQ(entry()->id, 2u);
    EXPECT_EQ(entry()->user_id, std::optional(h.user_id));
    const Shell& shell = w.window.shell();
    EXPECT_EQ(shell.active_catalog_id, std::optional<AccountId>(2));
    EXPECT_EQ(shell.active.account_id, 2u);
    EXPECT_EQ(w.window.navigation().sidebar.account_id, 2u);
    EXPECT_EQ(w.window.navigation().open_room.account_id, 2u);
    // The session's profile answer is taken only when it carries the window's own ID.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return w.window.windowTitle() == QString::fromStdString(h.user_id); }, wait_ms));
    ASSERT_EQ(h.device_count(), 1u);

    // Removing it from its own window stops its worker, which signs the device out, before
    // anything of it is deleted.
    w.window.shell().menu.pending_removal = 2;
    ASSERT_TRUE(remove_account(w.window.shell()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !entry(); }, wait_ms));
    EXPECT_TRUE(QTest::qWaitFor([&] { return started.handle->exited.is_set(); }, wait_ms));
    EXPECT_EQ(h.device_count(), 0u) << "the removed account's device stays signed in";
    EXPECT_FALSE(std::filesystem::exists(root));
    stop(started);
}

// The recovery step that follows a new sign-in, its key field ready for typing.
void reach_recovery_step(Window& w, const SignInHarness& h) {
    w.sign_in(h, QString::fromStdString(h.homeserver()),
              QString::fromStdString(std::string(engine::test::user_password)));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return w.window.windowTitle() == "Pomeli — Cronologia cifrata" &&
                   w.view()->field(3)->field_enabled();
        },
        wait_ms));
}

void enter_recovery_key(Window& w, std::string_view key) {
    w.type(3, QString::fromUtf8(key.data(), qsizetype(key.size())));
    QTest::keyClick(w.view()->field(3), Qt::Key_Return);
}

bool shows_text(const Shell& shell, std::string_view text) {
    if (!shell.timeline)
        return false;
    const auto& rows = shell.timeline->history.rows;
    return std::ranges::any_of(rows, [&](const TimelineRow& row) { return row.text == text; });
}

TEST(SignInWindowTest, TheAccountsRecoveryKeyOpensItsEncryptedHistoryAfterAWrongOne) {
    SignInHarness h;
    const auto backed_up = engine::test::back_up_encrypted_message(h, "Un messaggio cifrato");
    ASSERT_TRUE(backed_up);
    StartedSignIn started = start_signin(h, h.root);
    Window w(std::move(started.launch));
    reach_recovery_step(w, h);
    EXPECT_EQ(w.button("signin-recover")->label(), "Recupera cronologia cifrata");

    enter_recovery_key(w, "EsTc not the key of this account");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return w.status() == "Chiave di recupero Matrix non valida. Controlla e riprova." &&
                   w.view()->field(3)->field_enabled();
        },
        wait_ms))
        << w.status().toStdString();
    EXPECT_EQ(w.window.windowTitle(), "Pomeli — Cronologia cifrata · errore");
    EXPECT_EQ(w.button("signin-recover")->label(), "Riprova recupero");
    EXPECT_TRUE(w.view()->field(3)->hasFocus()) << "the key can be typed again at once";

    enter_recovery_key(w, backed_up->recovery_key.view());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.view() == nullptr; }, wait_ms))
        << "a recovered account goes on to its window";
    QApplication::processEvents();
    EXPECT_TRUE(w.window.room_list().isVisible());
    // The message's key came only from the backup: reading it proves the restore.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return shows_text(w.window.shell(), "Un messaggio cifrato"); }, wait_ms));
    stop(started);
}

TEST(SignInWindowTest, RecoveryCreatedInTheWindowShowsAKeyThatOpensTheAccountElsewhere) {
    SignInHarness h;
    StartedSignIn started = start_signin(h, h.root);
    Window w(std::move(started.launch));
    w.sign_in(h, QString::fromStdString(h.homeserver()),
              QString::fromStdString(std::string(engine::test::user_password)));

    // An account without secret storage is offered a new key at once, none asked for.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return w.window.windowTitle() == "Pomeli — Cronologia cifrata" &&
                   w.button("signin-recover")->isVisible() &&
                   w.button("signin-recover")->label() == "Crea chiave di recupero" &&
                   w.button("signin-recover")->enabled_state();
        },
        wait_ms));
    EXPECT_EQ(w.status(), "Questo account non ha un archivio segreto Matrix: nessuna chiave di "
                          "recupero da inserire.");
    EXPECT_FALSE(w.view()->field(3)->isVisible());

    QTest::mouseClick(w.button("signin-recover"), Qt::LeftButton);
    auto* key_box = w.view()->findChild<QWidget*>("signin-setup-key");
    ASSERT_TRUE(QTest::qWaitFor([&] { return key_box->isVisible(); }, wait_ms))
        << w.status().toStdString();
    EXPECT_EQ(w.button("signin-submit")->label(), "Ho salvato la chiave: continua");
    EXPECT_FALSE(w.button("signin-recover")->isVisible());
    EXPECT_EQ(w.status(), "");

    QTest::mouseClick(w.button("signin-copy"), Qt::LeftButton);
    const QByteArray copied = QApplication::clipboard()->text().toUtf8();
    const mx::SecretBuffer& shown = w.view()->form().exchange.shown_recovery_key();
    ASSERT_FALSE(shown.empty());
    // Compared without printing: a failure must not put the key in the test's output.
    EXPECT_TRUE(std::string_view(copied.constData(), std::size_t(copied.size())) == shown.view())
        << "the copy is the shown key";
    EXPECT_TRUE(engine::test::recovery_key_opens_account(h, shown));

    QTest::mouseClick(w.button("signin-submit"), Qt::LeftButton);
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty()) << "the saved key left the clipboard";
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.view() == nullptr; }, wait_ms));
    QApplication::processEvents();
    EXPECT_TRUE(w.window.room_list().isVisible());
    stop(started);
}

TEST(SignInWindowTest, FailuresAreShownAndTheFormAsksAgain) {
    struct Case {
        std::string_view name;
        bool unreachable;
        std::string password;
        bool lock_keyring;
        QString status;
    };
    const Case cases[] = {
        {"wrong password", false, "not the password", false, "Credenziali non accettate. Riprova."},
        {"unreachable server", true, std::string(engine::test::user_password), false,
         "Server non raggiungibile o certificato TLS non valido."},
        {"locked keyring", false, std::string(engine::test::user_password), true,
         "Portachiavi di sistema non disponibile o bloccato. Sbloccalo e riprova."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInHarness h;
        StartedSignIn started = start_signin(h, h.root);
        Window w(std::move(started.launch));
        engine::test::KeyringProbe probe;
        std::optional<engine::test::LockedLogin> locked;
        if (c.lock_keyring)
            locked.emplace(probe);
        // Nothing listens on port 1 of the loopback address.
        const QString homeserver =
            c.unreachable ? QString("https://127.0.0.1:1") : QString::fromStdString(h.homeserver());
        w.sign_in(h, homeserver, QString::fromStdString(c.password));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.view() && w.status() == c.status; }, wait_ms))
            << w.status().toStdString();
        EXPECT_TRUE(w.window.windowTitle().endsWith(" · errore"));
        EXPECT_NE(w.view(), nullptr) << "no main window for a failed sign-in";
        EXPECT_TRUE(h.no_account_left());
        locked.reset();
        stop(started);
    }
}

// Signs the harness's user in through the form and leaves the recovery step without recovery,
// on to the account's main window.
void sign_in_without_recovery(Window& w, const SignInHarness& h) {
    w.sign_in(h, QString::fromStdString(h.homeserver()),
              QString::fromStdString(std::string(engine::test::user_password)));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w.window.windowTitle() == "Pomeli — Cronologia cifrata" && w.submit_ready(); },
        wait_ms));
    QTest::mouseClick(w.button("signin-submit"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.view() == nullptr; }, wait_ms));
}

// Each damaged file of a signed-in profile, the window a start then shows and what stays on disk:
// a store the server fills again is set aside and the account opens; a damaged sealed session or
// crypto store sets the account aside (renamed, its key kept) and the form asks for a sign-in,
// which goes on as a new account beside it; a key that opens nothing moves nothing.
TEST(SignInWindowTest, DamagedLocalFilesShowWhatIsWrongAndAWayForward) {
    SignInHarness h;
    {
        StartedSignIn started = start_signin(h, h.root);
        Window w(std::move(started.launch));
        sign_in_without_recovery(w, h);
        stop(started);
    }
    const auto dir = h.account_dir(1);
    testing::TempDir saved;
    std::filesystem::copy(h.root, saved / "root", std::filesystem::copy_options::recursive);
    auto key = engine::keyring_lookup(engine::keyring_application, dir);
    ASSERT_TRUE(key);
    const std::string good_key(key->view());

    enum class Shows { main_window, sign_in_again, unlock_failed };
    struct Case {
        std::string_view name;
        std::string_view damaged; // written with garbage; none for a stale key alone
        bool stale_key;
        Shows shows;
        QString status;
    };
    const QString session_text =
        "La sessione salvata dell’account è danneggiata. L’account è stato messo da parte senza "
        "cancellare nulla: accedi di nuovo per continuare su un nuovo dispositivo; la cronologia "
        "cifrata precedente si legge con la chiave di recupero.";
    const QString crypto_text =
        "Le chiavi di cifratura di questo dispositivo sono danneggiate. L’account è stato messo "
        "da parte senza cancellare nulla: accedi di nuovo per continuare su un nuovo "
        "dispositivo; la cronologia cifrata precedente si legge con la chiave di recupero.";
    const QString unopened_text =
        "I file locali dell’account sono danneggiati o non si aprono con la chiave del "
        "portachiavi. Nulla è stato cancellato: per accedere di nuovo avvia Pomeli con --signin "
        "e un nuovo profilo.";
    const Case cases[] = {
        {"event cache", "event-cache.sqlite3", false, Shows::main_window, ""},
        {"media store", "media.sqlite3", false, Shows::main_window, ""},
        {"state store", "state.sqlite3", false, Shows::main_window, ""},
        {"active-account", "../active-account", false, Shows::main_window, ""},
        {"protection-mode", "../protection-mode", false, Shows::main_window, ""},
        {"sealed session", "session.sealed", false, Shows::sign_in_again, session_text},
        {"crypto store", "crypto.sqlite3", false, Shows::sign_in_again, crypto_text},
        {"stale keyring item", "", true, Shows::unlock_failed, unopened_text},
        {"sealed session and a stale key", "session.sealed", true, Shows::unlock_failed,
         unopened_text},
    };
    const std::string garbage(4096, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        (void)engine::delete_keyring_items(h.account_dir(2));
        std::filesystem::remove_all(h.root);
        std::filesystem::copy(saved / "root", h.root, std::filesystem::copy_options::recursive);
        ASSERT_TRUE(engine::delete_keyring_items(dir));
        const std::string use_key = c.stale_key ? std::string(64, 'a') : good_key;
        ASSERT_TRUE(engine::keyring_store(
            dir, {reinterpret_cast<const std::uint8_t*>(use_key.data()), use_key.size()}));
        const auto damaged = (dir / c.damaged).lexically_normal();
        if (!c.damaged.empty())
            testing::write_file(damaged, garbage);
        const auto before = testing::snapshot(h.root);

        StartedSignIn started = start_signin(h, h.root);
        Window w(std::move(started.launch));
        if (c.shows == Shows::main_window) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return w.view() == nullptr; }, wait_ms))
                << (w.view() ? w.status().toStdString() : "");
            QApplication::processEvents();
            EXPECT_TRUE(w.window.room_list().isVisible());
            // The damaged file is kept beside under its own name; the session is untouched.
            EXPECT_EQ(testing::read_file(damaged.string() + ".damaged"), garbage);
            EXPECT_EQ(testing::read_file(dir / "session.sealed"),
                      testing::read_file(saved / "root" / "account-1" / "session.sealed"));
            stop(started);
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.view() && w.status() == c.status; }, wait_ms))
            << (w.view() ? w.status().toStdString() : "the main window");
        if (c.shows == Shows::unlock_failed) {
            EXPECT_EQ(w.window.windowTitle(), "Pomeli — Sblocca · errore");
            EXPECT_EQ(w.button("signin-submit")->label(), "Riprova");
            EXPECT_EQ(testing::snapshot(h.root), before) << "nothing moved";
            stop(started);
            continue;
        }
        EXPECT_EQ(w.window.windowTitle(), "Pomeli — Accedi · errore");
        EXPECT_EQ(w.button("signin-submit")->label(), "Accedi");
        EXPECT_TRUE(w.view()->field(0)->hasFocus());
        // Set aside, not deleted: every file of the account is there, the sealed session under
        // its new name, and the key still in the keyring.
        EXPECT_FALSE(std::filesystem::exists(dir / "session.sealed"));
        EXPECT_EQ(testing::read_file(dir / "session.sealed.set-aside"),
                  c.damaged == "session.sealed"
                      ? garbage
                      : testing::read_file(saved / "root" / "account-1" / "session.sealed"));
        for (const auto& [name, described] : before) {
            if (name.starts_with("account-1/") && name != "account-1/session.sealed") {
                EXPECT_TRUE(std::filesystem::exists(h.root / name)) << name;
            }
        }
        EXPECT_EQ(testing::read_file(h.root / "active-account.set-aside"), "1");
        EXPECT_EQ(engine::keyring_lookup(engine::keyring_application, dir)->view(), good_key);

        // The way forward: a new sign-in, a new account beside the old one.
        sign_in_without_recovery(w, h);
        QApplication::processEvents();
        EXPECT_TRUE(w.window.room_list().isVisible());
        EXPECT_EQ(testing::read_file(h.root / "active-account"), "2");
        EXPECT_TRUE(std::filesystem::exists(dir / "session.sealed.set-aside"));
        EXPECT_TRUE(engine::keyring_lookup(engine::keyring_application, dir));
        stop(started);
    }
    (void)engine::delete_keyring_items(h.account_dir(2));
}

TEST(SignInWindowTest, TheEarlierProfileMovesWhileTheWorkerIsStopped) {
    SignInHarness h;
    const auto dirs = profile_dirs();
    ASSERT_TRUE(dirs);
    const auto place = default_profile();
    std::filesystem::remove_all(place);
    const auto earlier = std::filesystem::path(std::getenv("HOME")) / "Yorv" / "profile";
    std::filesystem::create_directories(earlier);
    std::filesystem::permissions(earlier, std::filesystem::perms::owner_all);
    std::ofstream(earlier / "marker") << "earlier";
    (void)default_profile();

    // As the program's entry does: the worker opens the place before the window offers the move.
    auto started = std::make_unique<StartedSignIn>(start_signin(h, place));
    int restarts = 0;
    started->launch.earlier_profiles.offer = earlier;
    started->launch.restart_signin = [&](const std::function<bool()>& while_stopped) {
        ++restarts;
        SignInRestart restart;
        stop(*started);
        restart.done = while_stopped();
        auto again = start_signin(h, place);
        restart.signin_link = again.launch.signin_link;
        restart.link = std::exchange(again.launch.link, engine::new_worker_link());
        restart.worker_flags = again.launch.worker_flags;
        started->handle.reset();
        started->handle.emplace(std::move(*again.handle));
        return restart;
    };
    Window w(std::move(started->launch));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.submit_ready(); }, wait_ms));
    ASSERT_TRUE(std::filesystem::exists(place / ".profile-lock"))
        << "the worker holds the place, so a plain move could never succeed";
    SignInButton* adopt = w.button("legacy-adopt");
    ASSERT_TRUE(adopt && adopt->isVisible());
    EXPECT_EQ(w.view()->findChild<QLabel*>("legacy-text")->text(),
              "Hai un profilo Yorv precedente.");
    QTest::mouseClick(adopt, Qt::LeftButton);

    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(std::filesystem::exists(earlier));
    EXPECT_TRUE(std::filesystem::exists(place / "marker"));
    ASSERT_NE(w.view(), nullptr);
    EXPECT_EQ(w.view()->profile_notice(), "Profilo spostato. Riapri Pomeli per sbloccarlo.");
    EXPECT_FALSE(w.view()->profile_offer());
    // The restarted worker speaks for the moved profile: the form asks again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.submit_ready(); }, wait_ms));
    stop(*started);
}

TEST(SignInWindowTest, AMoveOntoAPlaceThatFilledUpFailsAndKeepsTheEarlierProfile) {
    SignInHarness h;
    const auto place = default_profile();
    std::filesystem::create_directories(place);
    std::ofstream(place / "something") << "taken";
    const auto earlier = h.temp / "Yorv" / "profile";
    std::filesystem::create_directories(earlier);

    StartedSignIn started = start_signin(h, place);
    started.launch.earlier_profiles.offer = earlier;
    Window w(std::move(started.launch));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.submit_ready(); }, wait_ms));
    QTest::mouseClick(w.button("legacy-adopt"), Qt::LeftButton);
    EXPECT_EQ(w.view()->profile_notice(),
              "Impossibile spostare il profilo: quello vecchio è intatto.");
    EXPECT_TRUE(std::filesystem::exists(earlier));
    QTest::mouseClick(w.button("legacy-adopt"), Qt::LeftButton);
    EXPECT_EQ(w.view()->profile_notice(),
              "Impossibile spostare il profilo: quello vecchio è intatto.")
        << "the offer is used once";
    stop(started);
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    // The keyring launcher gives no display: the window runs on the offscreen platform.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
