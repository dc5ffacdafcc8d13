// The fixture homeserver in a process of its own, for benchmarks that must not count the
// server's work as the client's, and the CPU time this process has used.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// Starts a child with its stdin and stdout on two pipes and reads two lines from it: the base URL,
// then the path of a CA file, whose contents are kept. The constructor blocks until both lines
// arrive, so a finished object has both values ready. The child's stdin stays open from then until
// the destructor closes it and waits for the exit. The CPU reading counts this process alone, so
// the child's work stays out of it.
extern char** environ;

namespace pomeli::benchserver {

// The fixture homeserver's process: started with its account, stopped by closing its stdin.
class ServerProcess {
  public:
    // With `messages` above 0 each room holds that many messages.
    explicit ServerProcess(std::size_t rooms, const std::filesystem::path& ca_dir,
                           std::size_t messages = 0) {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        // The child must not keep the write end of its own stdin, or closing the parent's end
        // would never give it end of file.
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        const std::string program = POMELI_FIXTURE_HOMESERVER;
        const std::string count = std::to_string(rooms);
        const std::string dir = ca_dir.string();
        std::string a0 = program, a1 = "--ca-dir", a3 = "--rooms", a5 = "--messages";
        std::string a2 = dir, a4 = count, a6 = std::to_string(messages);
        // posix_spawn wants pointers to mutable chars, so the named strings back them until the
        // call returns.
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(),
                        a4.data(), a5.data(), a6.data(), nullptr};
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        // With this copy left open, a child that exits early would leave fgets waiting instead of
        // returning null.
        close(from_child[1]);
        if (spawned != 0)
            throw std::runtime_error("cannot start " + program);
        stdin_ = to_child[1];
        FILE* out = fdopen(from_child[0], "r");
        char line[4096];
        if (!std::fgets(line, sizeof line, out))
            throw std::runtime_error("the fixture homeserver said nothing");
        base_url_ = std::string(line);
        // For a line of line breaks alone the search gives npos, and npos + 1 wraps to 0, so the
        // string becomes empty.
        base_url_.erase(base_url_.find_last_not_of("\r\n") + 1);
        if (!std::fgets(line, sizeof line, out))
            throw std::runtime_error("the fixture homeserver gave no CA");
        std::string ca_path(line);
        ca_path.erase(ca_path.find_last_not_of("\r\n") + 1);
        std::fclose(out);
        std::ifstream ca(ca_path, std::ios::binary);
        ca_pem_.assign(std::istreambuf_iterator<char>(ca), {});
    }
    ~ServerProcess() {
        close(stdin_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    const std::string& base_url() const { return base_url_; }
    const std::string& ca_pem() const { return ca_pem_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string base_url_;
    std::string ca_pem_;
};

inline double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // 2 s and 500000 µs give 2500.0 ms.
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

} // namespace pomeli::benchserver
