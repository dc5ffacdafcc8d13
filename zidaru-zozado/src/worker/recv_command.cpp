// The command loop's wait without a user search.
#include "zidaru-zozado/src/worker/recv_command.hpp"

namespace pomeli::engine {

asio::awaitable<CommandStep> recv_command(ChannelReceiver<Command>& commands, WorkerFlag stop) {
    // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
    auto wait = until_stopped(std::move(stop), commands.recv());
    auto received = co_await std::move(wait);
    if (!received || !*received)
        co_return EndOfCommands{};
    co_return std::move(**received);
}

} // namespace pomeli::engine
