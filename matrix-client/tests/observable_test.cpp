// Observable values and lists: order, where subscribers run, slow readers, and the ends of a
// subscription.
#include "matrix-client/src/core/observable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace pomeli::mx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ObservableValue, StreamReceivesEveryChangeInOrderAndSkipsEqualValues) {
    asio::io_context io;
    ObservableValue<int> value(1);
    auto stream = value.subscribe(io.get_executor());
    // Set before anyone reads: a slow reader still sees each change, none coalesced.
    for (int v : {2, 2, 3, 4, 4, 5})
        value.set(v);
    std::vector<int> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 4; ++i)
                seen.push_back(*co_await stream.next());
        },
        asio::detached);
    io.run();
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(value.get(), 5);
    EXPECT_FALSE(stream.try_next());
}

TEST(ObservableValue, WaitingReaderWakesOnAChangeFromAnotherThread) {
    asio::io_context io;
    ObservableValue<std::string> value("idle");
    auto stream = value.subscribe(io.get_executor());
    std::optional<std::string> seen;
    std::thread::id reader_thread;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            seen = co_await stream.next();
            reader_thread = std::this_thread::get_id();
        },
        asio::detached);
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::this_thread::sleep_for(20ms);
    value.set("running");
    guard.reset();
    runner.join();
    EXPECT_EQ(seen, "running");
    EXPECT_NE(reader_thread, std::this_thread::get_id());
}

TEST(ObservableValue, CallbacksRunOnTheSubscribersContextNotTheChangers) {
    asio::io_context io;
    ObservableValue<int> value;
    std::vector<int> seen;
    auto subscription =
        value.subscribe(io.get_executor(), [&](const int& v) { seen.push_back(v); });
    value.set(7);
    value.set(8);
    EXPECT_TRUE(seen.empty()) << "a change must not call its readers on its own stack";
    io.run();
    EXPECT_EQ(seen, (std::vector<int>{7, 8}));
}

TEST(ObservableValue, DestroyedSubscriptionGetsNothingEvenAlreadyQueued) {
    asio::io_context io;
    ObservableValue<int> value;
    int calls = 0;
    auto subscription = value.subscribe(io.get_executor(), [&](const int&) { ++calls; });
    value.set(1);
    subscription.reset();
    value.set(2);
    io.run();
    EXPECT_EQ(calls, 0);
}

TEST(ObservableValue, CallbackMayEndItsOwnSubscription) {
    asio::io_context io;
    ObservableValue<int> value;
    std::vector<int> seen;
    Subscription subscription;
    subscription = value.subscribe(io.get_executor(), [&](const int& v) {
        seen.push_back(v);
        subscription.reset();
    });
    value.set(1);
    value.set(2);
    io.run();
    EXPECT_EQ(seen, (std::vector<int>{1}));
}

TEST(ObservableValue, StreamEndsAfterQueuedUpdatesWhenTheObservableIsGone) {
    asio::io_context io;
    auto value = std::make_unique<ObservableValue<int>>(0);
    auto stream = value->subscribe(io.get_executor());
    value->set(1);
    std::vector<std::optional<int>> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            seen.push_back(co_await stream.next());
            seen.push_back(co_await stream.next()); // waits: the observable is still there
            seen.push_back(co_await stream.next());
        },
        asio::detached);
    io.poll();
    ASSERT_EQ(seen.size(), 1u);
    value.reset();
    io.run();
    EXPECT_EQ(seen, (std::vector<std::optional<int>>{1, std::nullopt, std::nullopt}));
}

TEST(ObservableValue, CancelledWaitLeavesTheRacingUpdateQueued) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    ObservableValue<int> value;
    auto stream = value.subscribe(io.get_executor());
    std::vector<int> seen;
    int timeouts = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Each round, an update and the time-out of the wait land together; whichever
            // wins, the update must be read exactly once, by this wait or the next one.
            for (int round = 1; round <= 50; ++round) {
                asio::post(io, [&value, round] { value.set(round); });
                asio::steady_timer timer(io, 0ms);
                auto raced = co_await (stream.next() || timer.async_wait(asio::use_awaitable));
                if (raced.index() == 0) {
                    seen.push_back(*std::get<0>(raced));
                    continue;
                }
                ++timeouts;
                asio::steady_timer later(io, 200ms);
                auto second = co_await (stream.next() || later.async_wait(asio::use_awaitable));
                if (second.index() == 0)
                    seen.push_back(*std::get<0>(second));
            }
        },
        asio::detached);
    io.run();
    std::vector<int> want(50);
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(seen, want);
    EXPECT_GT(timeouts, 0) << "the race never happened; the test shows nothing";
}

struct Step {
    std::string_view name;
    std::function<bool(ObservableList<std::string>&)> change;
    bool changed;
    std::vector<std::string> want;
};

// Every kind of change from the list {"a"}, each with what the list holds after it.
std::vector<Step> list_steps() {
    using L = ObservableList<std::string>;
    return {
        {"append several",
         [](L& l) {
             l.append({"b", "c"});
             return true;
         },
         true,
         {"a", "b", "c"}},
        {"append nothing",
         [](L& l) {
             l.append({});
             return true;
         },
         false,
         {"a", "b", "c"}},
        {"push back",
         [](L& l) {
             l.push_back("d");
             return true;
         },
         true,
         {"a", "b", "c", "d"}},
        {"push front",
         [](L& l) {
             l.push_front("z");
             return true;
         },
         true,
         {"z", "a", "b", "c", "d"}},
        {"insert inside",
         [](L& l) { return l.insert(2, "x"); },
         true,
         {"z", "a", "x", "b", "c", "d"}},
        {"insert at end",
         [](L& l) { return l.insert(6, "e"); },
         true,
         {"z", "a", "x", "b", "c", "d", "e"}},
        {"insert past end refused",
         [](L& l) { return l.insert(9, "q"); },
         false,
         {"z", "a", "x", "b", "c", "d", "e"}},
        {"set", [](L& l) { return l.set(0, "y"); }, true, {"y", "a", "x", "b", "c", "d", "e"}},
        {"set past end refused",
         [](L& l) { return l.set(7, "q"); },
         false,
         {"y", "a", "x", "b", "c", "d", "e"}},
        {"remove", [](L& l) { return l.remove(2); }, true, {"y", "a", "b", "c", "d", "e"}},
        {"remove past end refused",
         [](L& l) { return l.remove(6); },
         false,
         {"y", "a", "b", "c", "d", "e"}},
        {"truncate",
         [](L& l) {
             l.truncate(3);
             return true;
         },
         true,
         {"y", "a", "b"}},
        {"truncate longer than list",
         [](L& l) {
             l.truncate(5);
             return true;
         },
         false,
         {"y", "a", "b"}},
        {"reset",
         [](L& l) {
             l.reset({"r", "s"});
             return true;
         },
         true,
         {"r", "s"}},
        {"clear",
         [](L& l) {
             l.clear();
             return true;
         },
         true,
         {}},
        {"clear empty",
         [](L& l) {
             l.clear();
             return true;
         },
         false,
         {}},
    };
}

TEST(ObservableList, SubscriberMirrorsEveryChangeFromItsSnapshot) {
    const std::vector<Step> steps = list_steps();
    asio::io_context io;
    ObservableList<std::string> list;
    list.push_back("a");
    auto [mirror, stream] = list.subscribe(io.get_executor());
    std::vector<std::string> callback_mirror;
    auto [callback_start, subscription] =
        list.subscribe(io.get_executor(), [&](const ListDiff<std::string>& diff) {
            EXPECT_TRUE(apply_list_diff(callback_mirror, diff));
        });
    callback_mirror = callback_start;
    ASSERT_EQ(mirror, (std::vector<std::string>{"a"}));

    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.change(list)) {
            EXPECT_TRUE(step.name.ends_with("refused"));
        }
        EXPECT_EQ(list.items(), step.want);
        int diffs = 0;
        while (auto diff = stream.try_next()) {
            ++diffs;
            EXPECT_TRUE(apply_list_diff(mirror, *diff));
        }
        EXPECT_EQ(diffs, step.changed ? 1 : 0);
        EXPECT_EQ(mirror, step.want);
        io.poll();
        io.restart();
        EXPECT_EQ(callback_mirror, step.want);
    }
}

// Without subscribers the list may take a diff's values over; with one it must still send them
// whole, and one that subscribes later starts from the right snapshot.
TEST(ObservableList, ChangesHoldWithoutSubscribersAndAfterTheLastOneLeft) {
    asio::io_context io;
    ObservableList<std::string> alone;
    alone.push_back("a");
    ObservableList<std::string> left;
    left.push_back("a");
    { auto [mirror, stream] = left.subscribe(io.get_executor()); }
    for (const auto& step : list_steps()) {
        SCOPED_TRACE(step.name);
        step.change(alone);
        step.change(left);
        EXPECT_EQ(alone.items(), step.want);
        EXPECT_EQ(left.items(), step.want);
        auto [mirror, stream] = alone.subscribe(io.get_executor());
        EXPECT_EQ(mirror, step.want);
    }

    ObservableList<std::string> list;
    auto [mirror, stream] = list.subscribe(io.get_executor());
    list.append({"x", "y"});
    list.reset({"r", "s"});
    for (const auto& want :
         {std::vector<std::string>{"x", "y"}, std::vector<std::string>{"r", "s"}}) {
        auto diff = stream.try_next();
        ASSERT_TRUE(diff);
        EXPECT_TRUE(apply_list_diff(mirror, *diff));
        EXPECT_EQ(mirror, want);
    }
}

TEST(ObservableList, DiffThatDoesNotFitACopyIsRefused) {
    std::vector<int> copy{1, 2};
    EXPECT_FALSE(apply_list_diff<int>(copy, list_diff::Set<int>{2, 9}));
    EXPECT_FALSE(apply_list_diff<int>(copy, list_diff::Remove{5}));
    EXPECT_FALSE(apply_list_diff<int>(copy, list_diff::Insert<int>{3, 9}));
    EXPECT_EQ(copy, (std::vector<int>{1, 2}));

    ObservableList<int> list;
    list.push_back(1);
    EXPECT_FALSE(list.set(1, 9));
    EXPECT_FALSE(list.remove(1));
    EXPECT_FALSE(list.insert(2, 9));
    EXPECT_EQ(list.items(), (std::vector<int>{1}));
}

TEST(ObservableList, ManyChangesFromAnotherThreadArriveInOrder) {
    asio::io_context io;
    ObservableList<int> list;
    auto [mirror, stream] = list.subscribe(io.get_executor());
    constexpr int count = 2000;
    std::vector<int> seen = mirror;
    asio::co_spawn(
        io,
        [&, &s = stream]() -> asio::awaitable<void> {
            while (seen.size() < static_cast<std::size_t>(count)) {
                auto diff = co_await s.next();
                if (!diff)
                    co_return;
                apply_list_diff(seen, *diff);
            }
        },
        asio::detached);
    std::thread writer([&] {
        for (int i = 0; i < count; ++i)
            list.push_back(i);
    });
    io.run();
    writer.join();
    EXPECT_EQ(seen, list.items());
}

// A sync answer's updates are large: published as a temporary, they are copied for every
// subscriber but the last, which takes them, and each still reads the same value.
TEST(Broadcaster, ATemporaryIsCopiedOnlyForAllButTheLastSubscriber) {
    struct Counted {
        std::string text;
        std::shared_ptr<int> copies;
        Counted(std::string t, std::shared_ptr<int> c) : text(std::move(t)), copies(std::move(c)) {}
        Counted(const Counted& other) : text(other.text), copies(other.copies) { ++*copies; }
        Counted(Counted&&) = default;
        Counted& operator=(const Counted& other) {
            text = other.text;
            copies = other.copies;
            ++*copies;
            return *this;
        }
        Counted& operator=(Counted&&) = default;
    };
    boost::asio::io_context io;
    Broadcaster<Counted> events;
    auto first = events.subscribe(io.get_executor());
    auto second = events.subscribe(io.get_executor());
    auto copies = std::make_shared<int>(0);
    events.publish(Counted{"rooms", copies});
    EXPECT_EQ(*copies, 1);
    const auto a = first.try_next();
    const auto b = second.try_next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->text, "rooms");
    EXPECT_EQ(b->text, "rooms");
}

} // namespace
} // namespace pomeli::mx

namespace pomeli::mx {
namespace {

TEST(Broadcaster, EachSubscriberGetsEveryEventAfterItSubscribedRepeatsIncluded) {
    boost::asio::io_context io;
    Broadcaster<std::string> events;
    events.publish("before anyone listened");
    auto early = events.subscribe(io.get_executor());
    events.publish("a");
    auto late = events.subscribe(io.get_executor());
    events.publish("a");
    std::vector<std::string> early_seen, late_seen;
    while (auto e = early.try_next())
        early_seen.push_back(*e);
    while (auto e = late.try_next())
        late_seen.push_back(*e);
    EXPECT_EQ(early_seen, (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(late_seen, (std::vector<std::string>{"a"}));
}

} // namespace
} // namespace pomeli::mx
