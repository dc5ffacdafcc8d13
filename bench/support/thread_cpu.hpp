// The threads of this process and the CPU time each has used, read from /proc, for benchmarks
// that count the client's own threads apart from the fixture's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace pomeli::benchserver {

inline std::set<int> thread_ids() {
    std::set<int> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stoi(entry.path().filename().string()));
    return ids;
}

// Nanoseconds the thread has run on a CPU; 0 for a thread that is gone.
inline std::uint64_t thread_cpu_ns(int tid) {
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t ns = 0;
    schedstat >> ns;
    return ns;
}

} // namespace pomeli::benchserver
