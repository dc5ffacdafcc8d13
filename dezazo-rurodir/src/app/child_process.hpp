// Starting another program from the window: an argument vector, never a shell, with the
// window's environment and standard streams, reaped by a detached thread so it never stays a
// zombie whatever it does.
#pragma once

#include <string>
#include <vector>

namespace pomeli {

enum class ProgramLookup { exact_path, search_path };

// False when the program could not be started. `search_path` looks a bare name up on PATH as a
// shell would, without one.
bool start_detached(const std::string& program, const std::vector<std::string>& args,
                    ProgramLookup lookup);

} // namespace pomeli
