// One step of the command loop's wait: the next command, a change of the user-search state,
// or the end of commands (the stop flag seen, or the command channel closed and empty). Every
// poll of the wait starts at a randomly chosen source, so that a busy source cannot starve
// the other.
#pragma once

#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/worker/until_stopped.hpp"
#include "zidaru-zozado/src/worker/worker_flag.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <variant>

namespace pomeli::engine {

// The change notification of the shared user-search state, as a source of a multi-source wait:
// Ready (consuming the change) once the state changed since the last Ready, Ended once the
// state's owner is gone, else Pending with the waker parked.
template <class Watch>
concept UserSearchWatch = requires(Watch& watch, const Waker& waker) {
    typename Watch::value_type;
    { watch.poll(waker) } -> std::same_as<SourcePoll<typename Watch::value_type>>;
    watch.abandon();
};

struct UserSearchChanged {
    friend bool operator==(UserSearchChanged, UserSearchChanged) = default;
};
struct EndOfCommands {
    friend bool operator==(EndOfCommands, EndOfCommands) = default;
};
using CommandStep = std::variant<Command, UserSearchChanged, EndOfCommands>;

// A session without a user search waits for commands alone.
asio::awaitable<CommandStep> recv_command(ChannelReceiver<Command>& commands, WorkerFlag stop);

template <UserSearchWatch Watch>
asio::awaitable<CommandStep> recv_command(ChannelReceiver<Command>& commands, WorkerFlag stop,
                                          Watch& user_search) {
    RecvSource<Command> command_source(commands);
    // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
    auto wait = until_stopped(std::move(stop), first_ready(command_source, user_search));
    auto ready = co_await std::move(wait);
    if (!ready)
        co_return EndOfCommands{};
    switch (ready->index()) {
    case 1: {
        auto& command = std::get<1>(*ready);
        if (!command)
            co_return EndOfCommands{};
        co_return std::move(*command);
    }
    case 2:
        co_return UserSearchChanged{};
    default:
        // The command source never ends on its own (its end is a value), so no source left
        // cannot happen; treat it as the end all the same.
        co_return EndOfCommands{};
    }
}

} // namespace pomeli::engine
