// Starting a detached program and reaping it.
#include "dezazo-rurodir/src/app/child_process.hpp"

#include "matrix-domain/src/invariant.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace pomeli {

// Starts the program and leaves its pid to a detached thread that blocks in waitpid, so the caller
// returns at once and the exit status is dropped. True means only that the program was started,
// not that it succeeded.
bool start_detached(const std::string& program, const std::vector<std::string>& args,
                    ProgramLookup lookup) {
    std::string name = program;
    std::vector<std::string> owned = args;
    // These pointers lead into name and owned, so both strings and vector must stay unchanged
    // until the spawn call has returned.
    std::vector<char*> argv{name.data()};
    for (auto& arg : owned)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int started =
        lookup == ProgramLookup::search_path
            ? ::posix_spawnp(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ)
            : ::posix_spawn(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ);
    if (started != 0)
        return false;
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        domain::fatal("failed to spawn thread");
    }
    return true;
}

} // namespace pomeli
