// The restore session kind.
#include "zidaru-zozado/src/worker/restore_worker.hpp"

#include "zidaru-zozado/src/profile/account_store.hpp"
#include "zidaru-zozado/src/session/discovery.hpp"
#include "zidaru-zozado/src/session/session_restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

namespace {

using StartResult = std::expected<AccountSession, StartUpFailed>;

StartResult failed(std::uint8_t code) {
    return StartResult(std::unexpect, StartUpFailed{code});
}

asio::awaitable<StartResult> restore_steps(RestoreParams params, WorkerRuntime& runtime) {
    auto store = open_account_store(params.store_root, params.account_number);
    if (!store)
        co_return failed(7);
    std::optional<TrustRoot> trust_root;
    if (params.trust_root_file) {
        auto reading = run_blocking(
            runtime, [path = *params.trust_root_file] { return read_trust_root_file(path); });
        trust_root = co_await std::move(reading);
        // The store goes with this frame, which releases its lock.
        if (!trust_root)
            co_return failed(0);
    }
    std::expected<AccountSession, RestoreFailure> restored = std::unexpected(RestoreFailure::local);
    if (trust_root) {
        auto restoring =
            restore_with_trust_root(std::move(*store), params.passphrase, *trust_root, runtime);
        restored = co_await std::move(restoring);
    } else {
        auto restoring = restore_with_system_roots(std::move(*store), params.passphrase, runtime);
        restored = co_await std::move(restoring);
    }
    if (!restored)
        co_return failed(static_cast<std::uint8_t>(restored.error()));
    co_return std::move(*restored);
}

} // namespace

std::optional<TrustRoot> read_trust_root_file(const std::filesystem::path& path) {
    // Opening a FIFO or a device without O_NONBLOCK can wait for a writer that never comes;
    // only a regular file is read at all.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    const UniqueFd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // One byte past the limit tells a file of exactly 1 MiB from a larger one.
    TrustRoot bytes(max_trust_root_file_bytes + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > max_trust_root_file_bytes)
        return std::nullopt;
    bytes.resize(filled);
    // A file that holds no certificate would only fail the first connection, long after the
    // window opened on it.
    if (!parse_trust_root(bytes))
        return std::nullopt;
    return bytes;
}

asio::awaitable<StartUpOutcome> restore_start(RestoreParams params, WorkerFlag stop,
                                              WorkerRuntime& runtime) {
    auto restoring = until_stopped(std::move(stop), restore_steps(std::move(params), runtime));
    auto restored = co_await std::move(restoring);
    if (!restored)
        co_return std::unexpected(Stopped{});
    co_return std::move(*restored);
}

asio::awaitable<SessionExitCode> RestoreKind::session_main(StartParams params, SessionInputs inputs,
                                                           WorkerRuntime& runtime) {
    return engine::session_main<RestoreKind>(std::move(params), std::move(inputs), runtime);
}

} // namespace pomeli::engine
