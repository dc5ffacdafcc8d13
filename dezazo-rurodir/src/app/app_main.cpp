// The program's entry, start to end. Everything before the window runs on the main thread and
// fails with one line on standard error before any window exists.
#include "dezazo-rurodir/src/app/app_main.hpp"

#include "dezazo-rurodir/src/app/account_bootstrap.hpp"
#include "dezazo-rurodir/src/app/account_catalog.hpp"
#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "dezazo-rurodir/src/app/command_line.hpp"
#include "dezazo-rurodir/src/app/desktop_entry.hpp"
#include "dezazo-rurodir/src/app/legacy_profile.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/program_dirs.hpp"
#include "dezazo-rurodir/src/app/qt_italian.hpp"
#include "dezazo-rurodir/src/panels/notifications.hpp"
#include "dezazo-rurodir/src/settings/settings_file.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "zidaru-zozado/src/profile/protection_key.hpp"
#include "zidaru-zozado/src/session/start_session.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/signin_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pomeli {
namespace {

constexpr std::string_view log_filter_variable = "POMELI_LOG";
constexpr std::string_view install_option = "--install-desktop-entry";
constexpr std::size_t max_passphrase_bytes = 4096;

namespace message {
constexpr std::string_view install_failed = "install-desktop-entry: ";
constexpr std::string_view install_unknown = "HOME or executable path unknown";
constexpr std::string_view trust_root = "Could not read explicit trust root";
constexpr std::string_view passphrase =
    "Provide the store passphrase on a closed stdin pipe (maximum 4096 bytes)";
constexpr std::string_view worker_start = "Could not start Matrix backend worker";
constexpr std::string_view worker_stop = "Matrix backend shutdown failed";
} // namespace message

void print_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void start_logging() {
    const char* filter = std::getenv(log_filter_variable.data());
    if (filter == nullptr) {
        spdlog::set_level(spdlog::level::off);
        return;
    }
    // Standard output may be a pipe the user reads for something else; the log goes beside the
    // program's own error lines.
    auto logger = std::make_shared<spdlog::logger>(
        "pomeli", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    spdlog::set_default_logger(std::move(logger));
    spdlog::cfg::helpers::load_levels(filter);
}

std::optional<std::string> executable_path() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0')
        return std::string(appimage);
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || self.empty())
        return std::nullopt;
    return path_text(self);
}

int install_mode() {
    const auto exec = executable_path();
    const char* home = std::getenv("HOME");
    if (!exec || home == nullptr) {
        print_line(std::string(message::install_failed) + std::string(message::install_unknown));
        return 1;
    }
    // The icon the settings page chose; the first design without a settings file.
    const auto dirs = profile_dirs();
    const AppIcon icon = dirs ? load_settings(dirs->config).icon : AppIcon::segno_minimo;
    auto installed = install_desktop_entry(home, *exec, icon);
    if (!installed) {
        print_line(std::string(message::install_failed) + installed.error().message());
        return 1;
    }
    return 0;
}

// Like `mkdir -p` with every directory it makes private; an existing directory is kept as it
// is.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0)
            continue;
        const int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return std::unexpected(
            std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
    }
    return {};
}

// Where the window keeps its preferences; none when the program's directories are unknown.
std::optional<std::filesystem::path> config_dir() {
    const auto dirs = profile_dirs();
    return dirs ? std::optional(dirs->config) : std::nullopt;
}

// Creates the program directories and gives the default profile its catalog entry. Only the
// three program directories can fail the start.
bool prepare_default_profile(const ProfileDirs& dirs) {
    for (const auto* dir : {&dirs.config, &dirs.data, &dirs.cache}) {
        if (auto made = create_private_dirs(*dir); !made) {
            print_line("Pomeli: cannot create " + path_text(*dir) + ": " + made.error().message());
            return false;
        }
    }
    // What cannot be prepared here the sign-in reports when it tries to use it.
    (void)create_private_dirs(dirs.data / "profile");
    (void)update_catalog(
        dirs, [&](AccountCatalog& catalog) { return adopt_default_profile(catalog, dirs); });
    return true;
}

// The catalog ID the command line's session carries. A profile the catalog does not know yet
// gets its entry now, so the session's messages carry that ID from the first one; only the
// default profile can be registered without a user ID (every other new entry is made by the
// sign-in that names its user). Nothing when there is no catalog to hold it.
std::optional<domain::AccountId> command_line_account_id(const std::filesystem::path& root) {
    const auto dirs = profile_dirs();
    if (!dirs)
        return std::nullopt;
    std::optional<domain::AccountId> id;
    const auto updated = update_catalog(*dirs, [&](AccountCatalog& catalog) {
        id = find_account_by_dir(catalog, *dirs, root);
        if (id || catalog.damaged || !same_path(root, dirs->data / "profile"))
            return false;
        const AccountEntry entry{.label = {},
                                 .dir = "profile",
                                 .user_id = std::nullopt,
                                 .homeserver = std::nullopt,
                                 .id = catalog.next_id};
        if (entry.id == 0 || catalog.next_id == std::numeric_limits<std::uint64_t>::max())
            return false;
        catalog.accounts.push_back(entry);
        ++catalog.next_id;
        id = entry.id;
        return true;
    });
    // An entry that could not be written is no ID: another process could give it out again.
    if (!updated)
        return find_account_by_dir(read_account_catalog(*dirs), *dirs, root);
    return id;
}

// Standard input to its end, at most 4096 bytes counting a trailing line feed, which is then
// dropped; nothing for a terminal (refused before anything is read), a read error, too many bytes
// or bytes that are not UTF-8.
std::optional<mx::SecretBuffer> read_passphrase() {
    if (::isatty(STDIN_FILENO))
        return std::nullopt;
    mx::SecretBuffer buffer(max_passphrase_bytes + 1);
    std::uint8_t chunk[512];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !buffer.append(std::span<const std::uint8_t>(chunk, std::size_t(n)))) {
            ::explicit_bzero(chunk, sizeof chunk);
            return std::nullopt;
        }
    }
    ::explicit_bzero(chunk, sizeof chunk);
    if (buffer.size() > max_passphrase_bytes || !mx::is_valid_utf8(buffer.view()))
        return std::nullopt;
    if (!buffer.empty() && buffer.view().back() == '\n')
        buffer.resize(buffer.size() - 1);
    return buffer;
}

// The UI loop ends on SIGTERM, SIGINT or SIGHUP like a closed window does, so a session that
// ends or a ctrl+c still stops every worker in order and leaves its stores consistent. The
// handlers are in place before the first worker starts: a signal that comes before the window
// waits in the pipe and ends the loop as soon as it runs.
int quit_signal_pipe[2] = {-1, -1};

extern "C" void quit_signal_handler(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(quit_signal_pipe[1], &byte, 1);
    errno = saved;
}

void catch_quit_signals() {
    if (::pipe2(quit_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = quit_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

void quit_on_signals(QApplication& app) {
    if (quit_signal_pipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(quit_signal_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        while (::read(quit_signal_pipe[0], &byte, 1) > 0) {
        }
        QApplication::quit();
    });
}

// Where an earlier version's profile may be, the home directory's first; the first that can be
// adopted is offered. Looked for only with HOME set, and before the default profile is created,
// since an empty default profile still leaves its place free.
EarlierProfiles find_earlier_profiles(const ProfileDirs& dirs) {
    EarlierProfiles found;
    const char* home = std::getenv("HOME");
    if (home == nullptr)
        return found;
    std::vector<std::filesystem::path> candidates{legacy_profile_in_home(home)};
    if (auto beside = legacy_profile_root(dirs.data))
        candidates.push_back(std::move(*beside));
    for (const auto& candidate : candidates) {
        if (!found.offer && can_adopt_legacy_profile(candidate, dirs.data))
            found.offer = candidate;
        found.looked_at.push_back(candidate);
    }
    found.looked_at.push_back(dirs.data / "profile");
    return found;
}

int run_window(int argc, char** argv, ShellLaunch launch) {
    QApplication app(argc, argv);
    name_application();
    QApplication::setFont(ui_font(text_size_px));
    if (!install_qt_italian(app))
        spdlog::warn("Qt's Italian translation is not installed: its own dialogs stay in English");
    // The application quits when its last window closes (Qt's default), which is the rule the
    // window wants.
    QApplication::setQuitOnLastWindowClosed(true);
    quit_on_signals(app);
    auto window = open_main_window(std::move(launch));
    const int status = app.exec();
    // The window holds the UI ends of every worker: it goes before the workers are stopped.
    window.reset();
    return status;
}

// The one worker the command line starts, as the rest of the entry needs it.
struct CommandLineSession {
    CommandLineTarget target;
    engine::WorkerLink link = engine::new_worker_link();
    std::optional<engine::WorkerHandle> handle;
    std::shared_ptr<engine::SignInLink> signin_link;
    std::optional<domain::AccountId> account_id;
};

// A sign-in worker on the profile root, its window ends in `session`; false when no thread
// could be started.
bool spawn_signin_worker(const std::string& profile_root,
                         std::optional<engine::TrustRoot> trust_root, CommandLineSession& session) {
    auto [view_link, params] = engine::backend_launch_state(
        profile_root, std::move(trust_root), std::make_shared<const engine::KeyringKeySource>());
    params.account_id = session.account_id.value_or(0);
    // A profile the catalog does not know yet gets its entry once the sign-in names its user.
    if (!session.account_id)
        if (const auto dirs = profile_dirs())
            params.name_account = signed_in_registrar(*dirs, profile_root);
    auto spawned = engine::spawn_worker<engine::SignInKind>(std::move(params));
    if (!spawned)
        return false;
    session.signin_link = std::make_shared<engine::SignInLink>(std::move(view_link));
    engine::attach_worker(session.link, spawned->handle, std::move(spawned->events));
    session.handle.emplace(std::move(spawned->handle));
    return true;
}

// 0 when the worker started; otherwise the exit status, its line already printed.
int start_signin(const SignInArgs& args, CommandLineSession& session) {
    std::optional<engine::TrustRoot> trust_root;
    if (args.ca_file) {
        trust_root = engine::read_trust_root_file(*args.ca_file);
        if (!trust_root) {
            print_line(message::trust_root);
            return 2;
        }
    }
    session.target = CommandLineTarget{args.profile_root, args.ca_file};
    session.account_id = command_line_account_id(session.target.root);
    catch_quit_signals();
    if (!spawn_signin_worker(args.profile_root, std::move(trust_root), session)) {
        print_line(message::worker_start);
        return 1;
    }
    return 0;
}

// Stops the sign-in worker, so that nothing holds its profile root, runs `while_stopped`, and
// starts a new sign-in worker on the same root with fresh channels for the window.
SignInRestart restart_signin(CommandLineSession& session, const SignInArgs& args,
                             const std::function<bool()>& while_stopped) {
    SignInRestart restart;
    session.signin_link.reset();
    session.link = engine::new_worker_link();
    if (session.handle) {
        (void)engine::stop_worker(std::move(*session.handle));
        session.handle.reset();
    }
    restart.done = while_stopped();
    std::optional<engine::TrustRoot> trust_root;
    if (args.ca_file) {
        trust_root = engine::read_trust_root_file(*args.ca_file);
        if (!trust_root)
            return restart;
    }
    if (!spawn_signin_worker(args.profile_root, std::move(trust_root), session))
        return restart;
    restart.signin_link = session.signin_link;
    restart.link = std::exchange(session.link, engine::new_worker_link());
    restart.worker_flags =
        WorkerFlags{session.handle->stop, session.handle->sign_out, session.handle->exited};
    return restart;
}

int start_restore(const RestoreArgs& args, CommandLineSession& session) {
    auto passphrase = read_passphrase();
    if (!passphrase) {
        print_line(message::passphrase);
        return 2;
    }
    // The worker reads the file again; this read only refuses, before any window, a file the
    // session could not use.
    if (args.ca_file && !engine::read_trust_root_file(*args.ca_file)) {
        print_line(message::trust_root);
        return 2;
    }
    session.target = CommandLineTarget{args.store_root, args.ca_file};
    session.account_id = command_line_account_id(session.target.root);
    engine::RestoreParams params{
        .store_root = args.store_root,
        .passphrase = std::move(*passphrase),
        .trust_root_file =
            args.ca_file ? std::optional<std::filesystem::path>(*args.ca_file) : std::nullopt,
        .account_number = args.account_id,
        .account_id = session.account_id.value_or(0),
    };
    catch_quit_signals();
    auto spawned = engine::spawn_worker<engine::RestoreKind>(std::move(params));
    if (!spawned) {
        print_line(message::worker_start);
        return 1;
    }
    engine::attach_worker(session.link, spawned->handle, std::move(spawned->events));
    session.handle.emplace(std::move(spawned->handle));
    return 0;
}

bool is_default_signin_form(const ArgumentList& args) {
    return !args.empty() && args[0] == "--signin" && (args.size() == 1 || args[1] == "--ca-file");
}

} // namespace

void name_application() {
    // No display name: the window system would append it to every title ("Pomeli — Accedi —
    // Pomeli"), and the titles already say what they should.
    QGuiApplication::setApplicationName("pomeli");
    QGuiApplication::setDesktopFileName(QString::fromUtf8(application_id));
}

int app_main(int argc, char** argv) {
    start_logging();

    // The desktop entry needs nothing of the rest of the program, not even valid arguments.
    if (argc > 1 && std::string_view(argv[1]) == install_option)
        return install_mode();

    auto given = argument_list(argc, argv);
    if (!given) {
        print_line(given.error().text);
        return 2;
    }

    const auto demo = parse_demo_args(*given);
    if (const auto* error = std::get_if<UsageError>(&demo)) {
        print_line(error->text);
        return 2;
    }
    if (std::holds_alternative<DemoArgs>(demo)) {
        catch_quit_signals();
        ShellLaunch launch;
        launch.config_dir = config_dir();
        return run_window(argc, argv, std::move(launch));
    }

    ArgumentList args = default_args(*given);
    EarlierProfiles earlier;
    if (is_default_signin_form(args)) {
        if (const auto dirs = profile_dirs()) {
            earlier = find_earlier_profiles(*dirs);
            if (!prepare_default_profile(*dirs))
                return 2;
            args = default_profile_args(args, *dirs);
        }
    }

    CommandLineSession session;
    const auto signin = parse_signin_args(args);
    if (const auto* error = std::get_if<UsageError>(&signin)) {
        print_line(error->text);
        return 2;
    }
    if (std::holds_alternative<SignInArgs>(signin)) {
        if (const int status = start_signin(std::get<SignInArgs>(signin), session); status != 0)
            return status;
    } else {
        const auto restore = parse_restore_args(args);
        if (const auto* error = std::get_if<UsageError>(&restore)) {
            print_line(error->text);
            return 2;
        }
        if (!std::holds_alternative<RestoreArgs>(restore)) {
            print_line(restore_usage_text);
            return 2;
        }
        if (const int status = start_restore(std::get<RestoreArgs>(restore), session); status != 0)
            return status;
    }

    BootstrapResult bootstrap = bootstrap_accounts(session.target);

    // Without the notification worker the program runs on, only without desktop notifications.
    std::optional<notifications::Notifier> notifier;
    if (auto started = notifications::start_notifications(notifications::NotifierConfig{}))
        notifier.emplace(std::move(*started));

    ShellLaunch launch;
    launch.active_catalog_id = bootstrap.command_line_id;
    for (auto& account : bootstrap.accounts)
        launch.background.emplace(account.id, std::move(account.state));
    launch.profile_location = ProfileLocation{
        .profile_root = path_text(session.target.root),
        .trust_root = session.target.trust_root_file
                          ? std::optional(path_text(*session.target.trust_root_file))
                          : std::nullopt};
    launch.link = std::exchange(session.link, engine::new_worker_link());
    launch.worker_flags =
        WorkerFlags{session.handle->stop, session.handle->sign_out, session.handle->exited};
    launch.account_id = session.account_id.value_or(0);
    launch.has_account = true;
    launch.signin_link = std::move(session.signin_link);
    if (launch.signin_link) {
        launch.signin_keyring = 1;
        launch.restart_signin = [&session, args = std::get<SignInArgs>(signin)](
                                    const std::function<bool()>& while_stopped) {
            return restart_signin(session, args, while_stopped);
        };
    }
    launch.earlier_profiles = std::move(earlier);
    if (auto executable = executable_path())
        launch.executable = *executable;
    launch.config_dir = config_dir();
    if (notifier)
        launch.notifier = notifier->handle();

    (void)run_window(argc, argv, std::move(launch));

    if (notifier)
        notifications::stop_notifications(std::move(*notifier));
    for (auto& handle : bootstrap.handles)
        (void)engine::stop_worker(std::move(handle));
    // A restart of the sign-in worker that could not start a new one leaves no handle.
    if (session.handle &&
        engine::stop_worker(std::move(*session.handle)) != engine::SessionExitCode::clean) {
        print_line(message::worker_stop);
        return 1;
    }
    return 0;
}

} // namespace pomeli
