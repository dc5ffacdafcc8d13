// The session kind of the `--restore` command line: its start-up step opens the named account
// store and restores its session under the passphrase read from standard input, without any
// sign-in view.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/session/signin_request.hpp"
#include "zidaru-zozado/src/worker/session_main.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

namespace pomeli::engine {

// The largest trust-root file a restore reads: one byte more is refused.
inline constexpr std::size_t max_trust_root_file_bytes = 1024 * 1024;

struct RestoreParams {
    std::filesystem::path store_root;
    mx::SecretBuffer passphrase;
    std::optional<std::filesystem::path> trust_root_file;
    std::uint64_t account_number = 0;
    // The local account ID (the catalog entry's) that the session's messages will carry.
    domain::AccountId account_id = 0;
};

// The whole file, when it is a regular file that can be read, holds at most 1 MiB and at least
// one certificate.
std::optional<TrustRoot> read_trust_root_file(const std::filesystem::path& path);

// The account store opened (code 7 when it cannot be), the trust-root file read (code 0 when it
// cannot be, or is too large), then the stored session restored under the stop flag. The
// passphrase is wiped on every way out.
asio::awaitable<StartUpOutcome> restore_start(RestoreParams params, WorkerFlag stop,
                                              WorkerRuntime& runtime);

struct RestoreKind {
    static constexpr SessionKind kind = SessionKind::restore;
    using StartParams = RestoreParams;
    static asio::awaitable<StartUpOutcome> start_up(StartParams params, WorkerFlag stop,
                                                    WorkerRuntime& runtime) {
        return restore_start(std::move(params), std::move(stop), runtime);
    }
    static domain::AccountId account_id(const StartParams& params) { return params.account_id; }
    static asio::awaitable<SessionExitCode> session_main(StartParams params, SessionInputs inputs,
                                                         WorkerRuntime& runtime);
};

} // namespace pomeli::engine
