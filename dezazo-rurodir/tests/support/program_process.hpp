// Runs the built `pomeli` as a user would: its own process, a scratch home with the XDG
// directories inside it, the offscreen Qt platform, no session bus, and standard input from a
// pipe, a terminal or nothing. Standard error is kept in a file the test reads.
#pragma once

#include "testing/temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pomeli::test {

// How standard input reaches the program.
enum class Input { pipe, terminal };

class ProgramProcess {
  public:
    // The program's environment: only what a test names, on top of a scratch home, which is
    // made with its private runtime directory.
    static std::map<std::string, std::string> home_environment(const std::filesystem::path& home) {
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        std::map<std::string, std::string> env{
            {"HOME", home.string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"PATH", "/usr/bin:/bin"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
        // A sanitizer build of the program reports under the test run's own options.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                env[name] = value;
        return env;
    }

    ProgramProcess(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& input,
                   const std::filesystem::path& stderr_file, Input kind = Input::pipe)
        : stderr_file_(stderr_file) {
        int in_read = -1;
        int in_write = -1;
        if (kind == Input::pipe) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return;
            in_read = fds[0];
            in_write = fds[1];
        } else if (::openpty(&in_write, &in_read, nullptr, nullptr, nullptr) != 0) {
            return;
        }
        const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> argv_text{POMELI_PROGRAM_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (const auto& [name, value] : env)
            env_text.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in_read, STDIN_FILENO);
            ::dup2(err, STDERR_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in_read);
        ::close(err);
        if (kind == Input::pipe) {
            // The whole input fits the pipe's buffer; closing it is the end of input.
            std::size_t done = 0;
            while (done < input.size()) {
                const ssize_t n = ::write(in_write, input.data() + done, input.size() - done);
                if (n <= 0)
                    break;
                done += std::size_t(n);
            }
            ::close(in_write);
        } else {
            // The terminal stays open while the program runs, so a read would block.
            terminal_ = in_write;
        }
    }

    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    ~ProgramProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (terminal_ >= 0)
            ::close(terminal_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit status, or -signal when a signal ended it; nothing when `bound` passed first.
    std::optional<int> wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!status_) {
            int raw = 0;
            const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
            if (got == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
                break;
            }
            if (got < 0 && errno != EINTR)
                break;
            if (std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

    void signal(int number) { ::kill(pid_, number); }

    std::string error_text() const {
        std::ifstream in(stderr_file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Polls until `condition` holds or the program ends; false then or after `bound`.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::seconds bound = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
                return true;
            int raw = 0;
            if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_)
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            if (status_)
                return condition();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

  private:
    std::filesystem::path stderr_file_;
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::optional<int> status_;
};

// Runs the program to its end (at most a minute) and gives its status and standard error.
struct ProgramResult {
    std::optional<int> status;
    std::string error;
};

inline ProgramResult run_program(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& input, const std::filesystem::path& scratch,
                                 Input kind = Input::pipe) {
    ProgramProcess process(args, env, input, scratch / "stderr.txt", kind);
    auto status = process.wait();
    return {status, process.error_text()};
}

} // namespace pomeli::test
