// The command loop's wait: commands, user-search changes and the end of commands, with neither
// source able to starve the other.
#include "zidaru-zozado/src/worker/recv_command.hpp"

#include "zidaru-zozado/tests/support/run_coroutine.hpp"
#include "zidaru-zozado/tests/support/test_watch.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using test::run_coroutine;
using test::TestWatch;

Command fetch_members(std::uint64_t account) {
    return command::FetchMembers{{"!room:example.org", account}};
}
// A step is a variant with these alternatives, so the tests establish which one it holds before
// they call std::get on it.
bool is_command(const CommandStep& step) {
    return std::holds_alternative<Command>(step);
}
bool is_change(const CommandStep& step) {
    return std::holds_alternative<UserSearchChanged>(step);
}
bool is_end(const CommandStep& step) {
    return std::holds_alternative<EndOfCommands>(step);
}

// What one wait can draw on: queued commands, the stop flag and the user-search watch. All three
// outlive a single call, so whatever one step leaves unread is there for the next.
struct Loop {
    std::pair<ChannelSender<Command>, ChannelReceiver<Command>> channel = make_channel<Command>(8);
    WorkerFlag stop;
    TestWatch watch;

    // Runs one recv_command to its end and gives its result, so a test blocks here until a source
    // has something to report.
    CommandStep step() { return run_coroutine(recv_command(channel.second, stop, watch)); }
};

TEST(RecvCommand, GivesTheNextCommandInOrder) {
    Loop loop;
    ASSERT_TRUE(loop.channel.first.try_send(fetch_members(1)));
    ASSERT_TRUE(loop.channel.first.try_send(fetch_members(2)));
    auto first = loop.step();
    ASSERT_TRUE(is_command(first));
    EXPECT_EQ(std::get<command::FetchMembers>(std::get<Command>(first)).room.account_id, 1u);
    // This overload takes no watch but reads from the same receiver, so it must go on with command
    // 2 rather than see command 1 again.
    auto second = run_coroutine(recv_command(loop.channel.second, loop.stop));
    ASSERT_TRUE(is_command(second)) << "the same without a user search";
    EXPECT_EQ(std::get<command::FetchMembers>(std::get<Command>(second)).room.account_id, 2u);
}

TEST(RecvCommand, EndsWhenTheChannelIsClosedAndEmptyOrTheStopIsSeen) {
    {
        Loop loop;
        ASSERT_TRUE(loop.channel.first.try_send(fetch_members(1)));
        // Replacing the only sender with an empty one closes the channel while command 1 is still
        // queued.
        loop.channel.first = ChannelSender<Command>();
        EXPECT_TRUE(is_command(loop.step())) << "a queued command comes before the end";
        EXPECT_TRUE(is_end(loop.step()));
    }
    {
        Loop loop;
        ASSERT_TRUE(loop.channel.first.try_send(fetch_members(1)));
        loop.watch.publish();
        // Now a command, a change and the stop are all ready at once, and the stop has to win over
        // both.
        loop.stop.set();
        EXPECT_TRUE(is_end(loop.step())) << "a stop seen at the start ends the commands";
        // The command is still queued, so this end can only come from the flag, which stays set
        // after it has been seen.
        EXPECT_TRUE(is_end(run_coroutine(recv_command(loop.channel.second, loop.stop))));
    }
}

TEST(RecvCommand, AStopEndsAnIdleWait) {
    for (bool with_watch : {true, false}) {
        SCOPED_TRACE(with_watch ? "with a user search" : "without");
        Loop loop;
        // The thread works on a copy of the flag, so a copy has to share its state with loop.stop
        // for the wait to notice. The delay lets the wait begin on an open, empty channel.
        std::jthread stopper([stop = loop.stop] {
            std::this_thread::sleep_for(20ms);
            stop.set();
        });
        auto step =
            with_watch ? loop.step() : run_coroutine(recv_command(loop.channel.second, loop.stop));
        EXPECT_TRUE(is_end(step));
    }
}

TEST(RecvCommand, ReportsAChangeOfTheUserSearchState) {
    Loop loop;
    loop.watch.publish();
    EXPECT_TRUE(is_change(loop.step()));

    // The first step used up the earlier change, so the second has nothing to return until this
    // thread publishes through its copy of the watch.
    std::jthread publisher([watch = loop.watch]() mutable {
        std::this_thread::sleep_for(20ms);
        watch.publish();
    });
    EXPECT_TRUE(is_change(loop.step())) << "a change arriving while waiting";
}

TEST(RecvCommand, AGoneOwnerLeavesOnlyTheCommandsToWaitFor) {
    Loop loop;
    // Losing the owner must count neither as a change nor as the end; the wait has to go on until
    // the command arrives.
    loop.watch.drop_owner();
    // The thread uses loop by reference; being declared after it, the jthread is joined before
    // loop is destroyed.
    std::jthread sender([&] {
        std::this_thread::sleep_for(30ms);
        (void)loop.channel.first.try_send(fetch_members(5));
    });
    EXPECT_TRUE(is_command(loop.step()));
}

TEST(RecvCommand, WithBothReadyEitherMayComeFirstAndTheOtherFollows) {
    int command_first = 0, change_first = 0;
    // Each round starts with a fresh Loop, so no earlier choice carries over. If the choice is
    // even, the chance that one side never comes first in 200 rounds is 2 in 2^200.
    for (int round = 0; round < 200; ++round) {
        Loop loop;
        ASSERT_TRUE(loop.channel.first.try_send(fetch_members(1)));
        loop.watch.publish();
        auto first = loop.step();
        auto second = loop.step();
        // Whichever step comes first, the other source must keep its news for the next call.
        ASSERT_TRUE((is_command(first) && is_change(second)) ||
                    (is_change(first) && is_command(second)));
        (is_command(first) ? command_first : change_first)++;
    }
    EXPECT_GT(command_first, 0);
    EXPECT_GT(change_first, 0);
}

} // namespace
} // namespace pomeli::engine
