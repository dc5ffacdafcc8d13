// A signed-in shell whose command channel ends in the test: the test reads what the window
// sends to the worker and answers for it.
#pragma once

#include "dezazo-rurodir/src/app/shell.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"

#include <cstdint>

namespace pomeli::testshell {

struct LinkedShell {
    Shell shell;
    engine::ChannelReceiver<engine::Command> commands;
    engine::ChannelSender<engine::CommandResult> results;

    explicit LinkedShell(AccountId account, std::uint64_t capacity = 8) {
        ShellLaunch launch;
        launch.has_account = true;
        launch.account_id = account;
        shell = new_shell(launch, {});
        auto [commands_tx, commands_rx] = engine::make_channel<engine::Command>(capacity);
        auto [results_tx, results_rx] = engine::make_channel<engine::CommandResult>(8);
        shell.active.link.commands.emplace(
            engine::CommandPair{std::move(commands_tx), std::move(results_rx)});
        commands = std::move(commands_rx);
        results = std::move(results_tx);
    }
};

} // namespace pomeli::testshell
