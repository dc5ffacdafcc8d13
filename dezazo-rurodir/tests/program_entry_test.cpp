// The built program run as a user runs it: every command-line mode with good and bad arguments,
// the passphrase on standard input, the trust-root file, the desktop entry, the demonstration,
// and the ordered stop with stored accounts started beside the command line's own.
#include "dezazo-rurodir/src/app/account_catalog.hpp"
#include "dezazo-rurodir/src/app/command_line.hpp"
#include "dezazo-rurodir/src/app/desktop_entry.hpp"
#include "dezazo-rurodir/tests/support/program_process.hpp"
#include "testing/homeserver/throwaway_ca.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pomeli {
namespace {

using namespace std::chrono_literals;
using test::Input;
using test::ProgramProcess;

constexpr std::string_view passphrase_line =
    "Provide the store passphrase on a closed stdin pipe (maximum 4096 bytes)\n";
constexpr std::string_view trust_root_line = "Could not read explicit trust root\n";

std::string line(std::string_view text) {
    return std::string(text) + "\n";
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True when another process holds the file's lock; the probe's own shared lock, when it got one,
// goes at once.
bool lock_held(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// Whether one of the program's threads carries the name.
bool has_thread(pid_t pid, std::string_view name) {
    std::error_code error;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error))
        if (read_file(task.path() / "comm") == std::string(name) + "\n")
            return true;
    return false;
}

// A session bus that takes connections and never answers: a keyring read waits on it until its
// own deadline, so a worker reopening an account stays in its start-up.
class SilentBus {
  public:
    explicit SilentBus(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;
    ~SilentBus() { ::close(fd_); }

  private:
    int fd_ = -1;
};

class ProgramEntry : public ::testing::Test {
  protected:
    ProgramEntry() : env(ProgramProcess::home_environment(temp / "home")) {
        std::filesystem::create_directories(temp / "home");
    }

    test::ProgramResult run(const std::vector<std::string>& args, const std::string& input = {},
                            Input kind = Input::pipe) {
        return test::run_program(args, env, input, temp.path(), kind);
    }

    // Starts the program and answers whether it was still running after a moment: a command
    // line it accepts opens the window and stays, one it refuses ends at once.
    bool stays_running(const std::vector<std::string>& args, const std::string& input = {}) {
        ProgramProcess process(args, env, input, temp / "stderr.txt");
        if (process.wait(3s))
            return false;
        process.signal(SIGTERM);
        EXPECT_TRUE(process.wait());
        return true;
    }

    std::filesystem::path data_dir() const { return temp / "home/.local/share/pomeli"; }
    std::filesystem::path config_dir() const { return temp / "home/.config/pomeli"; }

    testing::TempDir temp;
    std::map<std::string, std::string> env;
};

TEST_F(ProgramEntry, RefusedCommandLinesEndWithTheirLineAndStatus) {
    const std::string missing_ca = (temp / "missing.pem").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {"unknown option", {"--help"}, line(restore_usage_text)},
        {"restore alone", {"--restore"}, line(restore_usage_text)},
        {"restore with a bad ID", {"--restore", "/s", "7x"}, line(invalid_account_id_text)},
        {"restore with a relative root", {"--restore", "s", "7"}, line(restore_paths_text)},
        {"relative sign-in root", {"--signin", "relative"}, line(signin_paths_text)},
        {"sign-in with a dangling ca-file",
         {"--signin", "/p", "--ca-file"},
         line(signin_usage_text)},
        {"demo with an argument", {"--demo", "x"}, line(demo_usage_text)},
        {"argument not UTF-8", {"--signin", "/p\xff"}, line(argument_encoding_text)},
        {"missing trust root",
         {"--signin", "/p", "--ca-file", missing_ca},
         std::string(trust_root_line)},
        {"missing trust root of the default profile",
         {"--signin", "--ca-file", missing_ca},
         std::string(trust_root_line)},
        {"trust root that is a directory",
         {"--signin", "/p", "--ca-file", temp.path().string()},
         std::string(trust_root_line)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.error, c.error);
    }
}

// The certificate, then lines of padding that a PEM reader passes over, `bytes` in all.
std::string padded_certificate(const std::string& pem, std::size_t bytes) {
    std::string text = pem;
    while (text.size() < bytes) {
        const std::size_t left = bytes - text.size();
        text += std::string(std::min<std::size_t>(left, 64) - 1, 'a') + "\n";
    }
    return text;
}

TEST_F(ProgramEntry, TrustRootFileIsReadUpToOneMebibyte) {
    const testing::ThrowawayCa authority;
    const auto ca = temp / "ca.pem";
    write_file(ca, padded_certificate(authority.certificate_pem(), 1024 * 1024 + 1));
    const auto refused = run({"--signin", (temp / "p").string(), "--ca-file", ca.string()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.error, trust_root_line);

    write_file(ca, padded_certificate(authority.certificate_pem(), 1024 * 1024));
    EXPECT_TRUE(stays_running({"--signin", (temp / "p").string(), "--ca-file", ca.string()}));
}

// A file that holds no certificate would only fail the first connection, long after the window
// opened; one that is not a regular file (a FIFO nobody writes) would block the start for good.
TEST_F(ProgramEntry, TrustRootThatHoldsNoCertificateOrIsNoFileIsRefused) {
    const testing::ThrowawayCa authority;
    const auto fifo = temp / "ca.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(temp / "ten.pem", "0123456789");
    write_file(temp / "empty.pem", "");
    write_file(temp / "key.pem", authority.issue("127.0.0.1").private_key_pem);
    const char* files[] = {"ten.pem", "empty.pem", "key.pem", "ca.fifo"};
    for (const char* file : files) {
        const std::string path = (temp / file).string();
        for (const auto& args :
             {std::vector<std::string>{"--signin", (temp / "p").string(), "--ca-file", path},
              std::vector<std::string>{"--restore", (temp / "s").string(), "1", "--ca-file",
                                       path}}) {
            SCOPED_TRACE(std::string(file) + " " + args[0]);
            const auto result = run(args);
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.error, trust_root_line);
        }
    }
}

TEST_F(ProgramEntry, PassphraseComesOnlyFromAClosedPipeOfAtMost4096Bytes) {
    const std::vector<std::string> restore{"--restore", (temp / "store").string(), "1"};
    struct Case {
        const char* name;
        std::string input;
    };
    const Case refused[] = {
        {"4096 bytes and a line feed (the line feed counts)", std::string(4096, 'p') + "\n"},
        {"far too long", std::string(10000, 'p')},
        {"not UTF-8", "passphrase\xff\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = run(restore, c.input);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.error, passphrase_line);
    }

    // A terminal is refused before anything is read: the program would otherwise wait for a
    // line that is never typed.
    const auto terminal = run(restore, {}, Input::terminal);
    EXPECT_EQ(terminal.status, 2);
    EXPECT_EQ(terminal.error, passphrase_line);

    EXPECT_TRUE(stays_running(restore, std::string(4096, 'p'))) << "exactly 4096 bytes";
    EXPECT_TRUE(stays_running(restore, std::string(4095, 'p') + "\n"));
    EXPECT_TRUE(stays_running(restore, {})) << "an empty passphrase is still a passphrase";
}

TEST_F(ProgramEntry, ProgramDirectoryThatCannotBeMadeEndsTheDefaultSignIn) {
    write_file(temp / "not-a-dir", "x");
    env["XDG_DATA_HOME"] = (temp / "not-a-dir").string();
    const auto result = run({});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.error, "Pomeli: cannot create " + (temp / "not-a-dir/pomeli").string() +
                                ": Not a directory\n");
}

TEST_F(ProgramEntry, NoArgumentsPreparesTheDefaultProfileAndSignsIn) {
    EXPECT_TRUE(stays_running({}));
    for (const auto& dir :
         {config_dir(), data_dir(), temp / "home/.cache/pomeli", data_dir() / "profile"}) {
        SCOPED_TRACE(dir.string());
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // The sign-in's account has its catalog entry before the session sends anything.
    const auto catalog = parse_account_catalog(read_file(config_dir() / "accounts.json"));
    ASSERT_EQ(catalog.accounts.size(), 1u);
    EXPECT_EQ(catalog.accounts[0].dir, "profile");
    EXPECT_EQ(catalog.accounts[0].id, 1u);
    EXPECT_EQ(catalog.next_id, 2u);
    EXPECT_EQ(read_file(temp / "stderr.txt"), "");
}

TEST_F(ProgramEntry, DesktopEntryIsWrittenAndFurtherArgumentsIgnored) {
    const auto entry_path = temp / "home/.local/share/applications/org.pomeli.Pomeli.desktop";
    const auto exec_line = [](std::string_view exec) {
        return "\nExec=" + *desktop_exec_value(exec) + "\n";
    };

    env["APPIMAGE"] = "/opt/Pomeli Build/Pomeli.AppImage";
    auto result = run({"--install-desktop-entry", "--restore", "nonsense"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.error, "");
    std::string entry = read_file(entry_path);
    EXPECT_NE(entry.find(exec_line(env["APPIMAGE"])), std::string::npos) << entry;
    EXPECT_TRUE(std::filesystem::is_regular_file(
        temp / "home/.local/share/icons/hicolor/512x512/apps/org.pomeli.Pomeli.png"));
    if (std::filesystem::exists("/usr/bin/desktop-file-validate")) {
        const std::string command = "/usr/bin/desktop-file-validate '" + entry_path.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // Without APPIMAGE the entry starts this very program.
    env.erase("APPIMAGE");
    result = run({"--install-desktop-entry"});
    EXPECT_EQ(result.status, 0);
    entry = read_file(entry_path);
    const auto self = std::filesystem::canonical(POMELI_PROGRAM_PATH).string();
    EXPECT_NE(entry.find(exec_line(self)), std::string::npos) << entry;
}

TEST_F(ProgramEntry, DesktopEntryInstallsTheIconTheSettingsChose) {
    std::filesystem::create_directories(temp / "home/.config/pomeli");
    std::ofstream(temp / "home/.config/pomeli/settings.json") << R"({"icon":"mostriciattolo"})";
    const auto result = run({"--install-desktop-entry"});
    ASSERT_EQ(result.status, 0) << result.error;
    const auto png = app_icon_png(AppIcon::mostriciattolo, AppIconSize::px256);
    EXPECT_EQ(
        read_file(temp / "home/.local/share/icons/hicolor/256x256/apps/org.pomeli.Pomeli.png"),
        std::string(reinterpret_cast<const char*>(png.data()), png.size()));
}

TEST_F(ProgramEntry, DesktopEntryFailuresEndWithStatusOne) {
    env["APPIMAGE"] = "/opt/line\nbreak";
    auto result = run({"--install-desktop-entry"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error, "install-desktop-entry: Exec path must be absolute\n");

    env.erase("HOME");
    result = run({"--install-desktop-entry"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error, "install-desktop-entry: HOME or executable path unknown\n");
}

TEST_F(ProgramEntry, DemonstrationOpensAndEndsCleanlyOnSigterm) {
    env["DEZAZO_RURODIR_TIMELINE_PROBE"] = "1";
    ProgramProcess process({"--demo"}, env, {}, temp / "stderr.txt");
    // The window paints its timeline: the demonstration is up.
    ASSERT_TRUE(process.wait_until([&] {
        return process.error_text().find("Dezazo Rurodir timeline ") != std::string::npos;
    }));
    // Without an account nothing is ever notified.
    EXPECT_FALSE(has_thread(process.pid(), "matrix-notific"));
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0);
    // Nothing was prepared on disk for the demonstration.
    EXPECT_FALSE(std::filesystem::exists(config_dir()));
}

// Two stored accounts beside the command line's sign-in: each gets a worker at launch, the
// notification worker runs, and the program still stops every one of them and ends normally.
TEST_F(ProgramEntry, StopsWithTwoBootstrappedAccounts) {
    for (const char* dir : {"accounts/2", "accounts/3"}) {
        const auto root = data_dir() / dir;
        std::filesystem::create_directories(root / "account-1");
        for (const auto& d : {data_dir(), data_dir() / "accounts", root, root / "account-1"})
            std::filesystem::permissions(d, std::filesystem::perms::owner_all);
        write_file(root / "active-account", "1");
        write_file(root / "protection-mode", "vault-v1");
        std::filesystem::permissions(root / "active-account",
                                     std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
        std::filesystem::permissions(root / "protection-mode",
                                     std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
    }
    std::filesystem::create_directories(config_dir());
    std::filesystem::permissions(config_dir(), std::filesystem::perms::owner_all);
    AccountCatalog stored;
    stored.accounts = {
        {.label = "B", .dir = "accounts/2", .user_id = "@b:example.org", .homeserver = {}, .id = 2},
        {.label = "C",
         .dir = "accounts/3",
         .user_id = "@c:example.org",
         .homeserver = {},
         .id = 3}};
    stored.next_id = 4;
    write_file(config_dir() / "accounts.json", account_catalog_json(stored));

    // The stored accounts' workers wait for the keyring while the program is told to stop.
    SilentBus bus(temp / "bus");
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp / "bus").string();
    ProgramProcess process({}, env, {}, temp / "stderr.txt");
    EXPECT_TRUE(process.wait_until([&] {
        return lock_held(data_dir() / "accounts/2/.profile-lock") &&
               lock_held(data_dir() / "accounts/3/.profile-lock");
    })) << "each stored account is opened by a worker of its own";
    EXPECT_TRUE(process.wait_until([&] { return has_thread(process.pid(), "matrix-notific"); }));
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0);
    EXPECT_EQ(process.error_text(), "");
    // The sign-in's default profile took the next ID; the stored accounts kept theirs.
    const auto catalog = parse_account_catalog(read_file(config_dir() / "accounts.json"));
    ASSERT_EQ(catalog.accounts.size(), 3u);
    EXPECT_EQ(catalog.accounts[2].dir, "profile");
    EXPECT_EQ(catalog.accounts[2].id, 4u);
}

} // namespace
} // namespace pomeli
