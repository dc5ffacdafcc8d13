// The session's timeline cache: a timeline is built once per room or thread and shared after
// that, a failed build leaves nothing behind, and a build in progress holds every other open.
#include "zidaru-zozado/src/sync/timeline_cache.hpp"

#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/engine_runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;

struct FakeTimeline {
    TimelineKey key;
};
using Cache = BasicTimelineCache<FakeTimeline>;
using Opened = OrCode<std::shared_ptr<FakeTimeline>>;

// Counts builds; a build takes `delay` and fails while `fail` is set.
struct Builder {
    // Raised when a build starts, so it includes builds that fail and one still in progress.
    int builds = 0;
    bool fail = false;
    std::chrono::milliseconds delay{0};
    std::vector<TimelineKey> started;

    // Returns a function and builds nothing yet, so a cache hit leaves the counters alone. The
    // coroutine reads this and key from the closure, which therefore has to stay alive until the
    // build ends.
    auto for_key(TimelineKey key) {
        return [this, key]() -> asio::awaitable<std::optional<std::shared_ptr<FakeTimeline>>> {
            ++builds;
            started.push_back(key);
            if (delay > 0ms) {
                asio::steady_timer timer(co_await asio::this_coro::executor, delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            // Read after the delay, so what counts is the flag's value when the build finishes.
            if (fail)
                co_return std::nullopt;
            co_return std::make_shared<FakeTimeline>(FakeTimeline{key});
        };
    }
};

// Without a thread the key means the room's own timeline, with one the thread under that root.
TimelineKey room(std::string id, std::optional<std::string> thread = std::nullopt) {
    return TimelineKey{std::move(id), std::move(thread)};
}

asio::awaitable<Opened> open(Cache& cache, Builder& builder, TimelineKey key) {
    auto opening = cache.open(key, builder.for_key(key));
    co_return co_await std::move(opening);
}

// The same, with the outcome left where the test reads it.
asio::awaitable<void> open_into(Cache& cache, Builder& builder, TimelineKey key,
                                std::optional<Opened>& out) {
    auto opening = open(cache, builder, std::move(key));
    // Stays empty until the open has finished, which lets a test see that an open is still
    // waiting.
    out = co_await std::move(opening);
}

TEST(TimelineCache, EachRoomAndThreadIsBuiltOnceAndShared) {
    test::EngineRuntime engine;
    Cache cache;
    Builder builder;
    auto first = engine.run(open(cache, builder, room("!a:x")));
    auto again = engine.run(open(cache, builder, room("!a:x")));
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->get(), again->get()) << "the same timeline object";
    EXPECT_EQ(builder.builds, 1);

    struct Case {
        std::string_view name;
        TimelineKey key;
    };
    // Each key differs from the first in one part only, so a cache that ignored the thread or the
    // case of the room ID would hand back the first timeline.
    const Case distinct[] = {
        {"a thread of the room", room("!a:x", "$root1")},
        {"another thread of the room", room("!a:x", "$root2")},
        {"another room", room("!b:x")},
        {"a room ID differing in case only", room("!A:x")},
    };
    for (const auto& c : distinct) {
        SCOPED_TRACE(c.name);
        auto opened = engine.run(open(cache, builder, c.key));
        ASSERT_TRUE(opened);
        EXPECT_NE(opened->get(), first->get());
        EXPECT_EQ((*opened)->key, c.key);
    }
    // The first room plus four distinct keys make 5; the second open of the first room added none.
    EXPECT_EQ(builder.builds, 5);
    EXPECT_EQ(cache.size(), 5u);
    auto thread_again = engine.run(open(cache, builder, room("!a:x", "$root1")));
    ASSERT_TRUE(thread_again);
    EXPECT_EQ(builder.builds, 5);
}

TEST(TimelineCache, AFailedBuildAnswersNotFoundAndIsTriedAgain) {
    test::EngineRuntime engine;
    Cache cache;
    Builder builder;
    builder.fail = true;
    auto failed = engine.run(open(cache, builder, room("!a:x")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), OperationFailure::not_found);
    // Size 0 shows that the failure left no entry, so the next open has to build again: one failed
    // build and one good one make 2.
    EXPECT_EQ(cache.size(), 0u);
    builder.fail = false;
    auto built = engine.run(open(cache, builder, room("!a:x")));
    ASSERT_TRUE(built);
    EXPECT_EQ(builder.builds, 2);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(TimelineCache, ABuildInProgressHoldsEveryOtherOpen) {
    test::EngineRuntime engine;
    Cache cache;
    Builder builder;
    auto executor = engine.io().get_executor();
    // Room C is already there: even a hit waits while room A builds.
    ASSERT_TRUE(engine.run(open(cache, builder, room("!c:x"))));
    // Set only after room C was built, so C is ready at once and the builds from here on are slow
    // enough to be caught in progress.
    builder.delay = 50ms;
    std::optional<Opened> a, a_again, b, c;
    std::vector<JoinHandle<void>> tasks;
    // A is spawned first so that it holds the lock when the other three arrive; the counts below
    // rest on this order.
    tasks.push_back(spawn_task(executor, open_into(cache, builder, room("!a:x"), a)));
    tasks.push_back(spawn_task(executor, open_into(cache, builder, room("!a:x"), a_again)));
    tasks.push_back(spawn_task(executor, open_into(cache, builder, room("!b:x"), b)));
    tasks.push_back(spawn_task(executor, open_into(cache, builder, room("!c:x"), c)));
    ASSERT_TRUE(engine.pump_until([&] { return cache.lock().waiting() == 3; }))
        << "A's second open, B and C wait for A's build";
    // C's build from before and A's running one; B has not started, although its key is unrelated
    // to A's.
    EXPECT_EQ(builder.builds, 2);
    EXPECT_FALSE(c.has_value());
    ASSERT_TRUE(engine.pump_until([&] { return a && a_again && b && c; }));
    EXPECT_EQ(builder.builds, 3) << "A once, B once, C's hit built nothing";
    // The builds started in the order C, A, B, so B is last and A's second open started none.
    EXPECT_EQ(builder.started.back(), room("!b:x"));
    ASSERT_TRUE(*a && *a_again);
    EXPECT_EQ(a->value().get(), a_again->value().get());
}

} // namespace
} // namespace pomeli::engine
