// Running the independent peer: spawned with an argument vector, spoken to over pipes, always
// reaped.
#include "testing/e2ee_peer.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; posix_spawn takes it below so that the peer runs
// with the test's own environment.
extern char** environ;

namespace pomeli::testing {
namespace {

using namespace std::chrono_literals;

std::runtime_error missing(const std::string& what) {
    return std::runtime_error("the end-to-end encryption peer cannot run: " + what +
                              " (scripts/install-deps installs Node.js and the peer's packages)");
}

// A pipe may accept only part of a long command, so each round continues at `done`, and a write
// interrupted by a signal is tried again. It blocks while the pipe is full. A peer that is gone
// shows up here as a failed write, not as a signal, because the constructor ignores SIGPIPE.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const auto written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw std::runtime_error("the peer stopped reading its commands");
        done += static_cast<std::size_t>(written);
    }
}

} // namespace

E2eePeer::E2eePeer() {
    const std::filesystem::path node = POMELI_NODE;
    const std::filesystem::path dir = POMELI_E2EE_PEER_DIR;
    if (node.empty())
        throw missing("no Node.js was found when the build was configured");
    if (!std::filesystem::exists(dir / "node_modules" / "@matrix-org" / "matrix-sdk-crypto-wasm"))
        throw missing("its packages are not installed in " + dir.string());

    // `in` carries commands to the peer and `out` carries its answers back; index 0 is the reading
    // end of each. O_CLOEXEC keeps the four original descriptors out of the child, and dup2 gives
    // it plain copies as stdin and stdout. Were the child to inherit in[1], its stdin would never
    // reach end of file when stop() closes ours.
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const std::string script = (dir / "peer.mjs").string();
    // posix_spawn wants pointers to mutable characters but does not write through them. They point
    // into `node` and `script`, which therefore have to live until the call returns.
    std::array<char*, 3> argv{const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()),
                              nullptr};
    // The error number is the return value, not errno, which is why strerror gets `spawned`
    // further down.
    const int spawned = ::posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed by now. If out[1] stayed open here, read() would never report
    // end of file after the peer's exit, and read_line would wait out its whole deadline.
    to_peer_ = in[1];
    from_peer_ = out[0];
    if (spawned != 0) {
        // After a failed spawn the content of pid_ is unspecified, and a stray positive value must
        // not look like a child to reap.
        pid_ = -1;
        ::close(to_peer_);
        ::close(from_peer_);
        throw missing(node.string() + " could not be started: " + std::strerror(spawned));
    }
    // A peer that loses its test must not take the test down with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // A constructor that throws gets no destructor call, so a peer that started but never became
    // ready has to be stopped here.
    try {
        // With exceptions turned off, a line that is no JSON parses to a discarded value, which is
        // not an object and so ends in the same error as a wrong greeting.
        const auto ready = nlohmann::json::parse(read_line(std::chrono::steady_clock::now() + 60s),
                                                 nullptr, false);
        if (!ready.is_object() || !ready.value("ready", false))
            throw std::runtime_error("the peer did not start: " + ready.dump());
    } catch (...) {
        stop();
        throw;
    }
}

E2eePeer::~E2eePeer() {
    stop();
}

// The peer gets two hints to leave, the quit command and the end of its stdin, then five seconds
// to act on them. Its output pipe stays open until it is reaped, so that a last line written on
// the way out does not hit a broken pipe. Resetting pid_ and from_peer_ makes a second call do
// nothing.
void E2eePeer::stop() {
    if (pid_ > 0) {
        // The write throws when the peer has already ended. That is no reason to skip the reaping,
        // and an exception leaving the destructor would terminate the test program.
        try {
            write_all(to_peer_, R"({"op":"quit"})"
                                "\n");
        } catch (const std::exception&) {
        }
        ::close(to_peer_);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // WNOHANG makes waitpid return 0 while the child still runs; its pid, or -1 on an error,
        // ends the loop. After SIGKILL the wait may block, since the child cannot refuse, and it
        // leaves no zombie behind.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }
    if (from_peer_ >= 0)
        ::close(from_peer_);
    from_peer_ = -1;
}

std::string E2eePeer::read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The buffer is searched before the clock is read, so a line that has already arrived is
        // returned even when the deadline has passed. Only the first line is taken: from "A\nB"
        // the caller gets "A", and "B" waits for the rest of its line.
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            throw std::runtime_error("the peer did not answer in time");
        pollfd fd{from_peer_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll that timed out returns 0 and goes round again; the check of `left` at the top is
        // what throws.
        if (ready <= 0)
            continue;
        std::array<char, 65536> chunk{};
        const auto got = ::read(from_peer_, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw std::runtime_error("the peer ended");
        buffered_.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

// Answers are matched to commands by number. If command 4 timed out, its late answer may be the
// first line that command 5 reads; its id is not 5, so it is dropped. The skipped lines share one
// deadline, so a chatty peer cannot extend the wait, and an `id` set by the caller is overwritten.
nlohmann::json E2eePeer::call(nlohmann::json command, std::chrono::milliseconds timeout) {
    const int id = ++next_id_;
    command["id"] = id;
    write_all(to_peer_, command.dump() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto answer = nlohmann::json::parse(read_line(deadline), nullptr, false);
        if (!answer.is_object() || answer.value("id", -1) != id)
            continue; // not this command's answer (an earlier one that timed out)
        if (!answer.value("ok", false))
            throw std::runtime_error("the peer failed " + command.value("op", std::string()) +
                                     ": " + answer.value("error", std::string("?")));
        return answer;
    }
}

// The account has to exist before the peer can log in to it, so registration comes first.
nlohmann::json E2eePeer::sign_in(FixtureHomeserver& server, const std::string& localpart) {
    const std::string password = "password of " + localpart;
    server.register_user(localpart, password);
    return call({{"op", "sign_in"},
                 {"base_url", server.base_url()},
                 {"ca_file", server.ca_file().string()},
                 {"user", localpart},
                 {"password", password}});
}

} // namespace pomeli::testing
