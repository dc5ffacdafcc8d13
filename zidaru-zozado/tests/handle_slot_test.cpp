// Handle slots: shared between the UI and the worker, filled and emptied by the worker, used
// by the UI for one call at a time; a call that throws poisons the slot for good.
#include "zidaru-zozado/src/worker/handle_slot.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace pomeli::engine {
namespace {

struct Loader {
    int calls = 0;
};

TEST(HandleSlot, CopiesShareOneSlotThatIsFilledUsedAndEmptied) {
    HandleSlot<Loader> worker_side;
    const HandleSlot<Loader> ui_side = worker_side;
    EXPECT_TRUE(ui_side.same_slot(worker_side));
    EXPECT_FALSE(ui_side.with([](Loader&) {})) << "an empty slot runs nothing";

    auto loader = std::make_shared<Loader>();
    std::weak_ptr<Loader> seen = loader;
    EXPECT_TRUE(worker_side.fill(std::move(loader)));
    EXPECT_TRUE(ui_side.with([](Loader& l) { ++l.calls; }));
    EXPECT_EQ(seen.lock()->calls, 1);

    worker_side.empty();
    EXPECT_FALSE(ui_side.holds_handle());
    EXPECT_TRUE(seen.expired()) << "the emptied handle is destroyed";
}

TEST(HandleSlot, AThrowingCallPoisonsTheSlotWhichIsThenLeftAlone) {
    HandleSlot<Loader> slot;
    auto loader = std::make_shared<Loader>();
    std::weak_ptr<Loader> seen = loader;
    ASSERT_TRUE(slot.fill(std::move(loader)));
    EXPECT_THROW(slot.with([](Loader&) { throw std::runtime_error("half done"); }),
                 std::runtime_error);
    EXPECT_TRUE(slot.poisoned());

    EXPECT_FALSE(slot.with([](Loader&) {}));
    EXPECT_FALSE(slot.fill(std::make_shared<Loader>()));
    slot.empty();
    EXPECT_TRUE(slot.holds_handle()) << "a poisoned slot is not emptied";
    EXPECT_FALSE(seen.expired());
}

TEST(HandleSlot, TryWithRunsOnlyWhenTheLockIsFreeAtOnce) {
    HandleSlot<Loader> slot;
    EXPECT_FALSE(slot.try_with([](Loader&) {})) << "an empty slot runs nothing";
    ASSERT_TRUE(slot.fill(std::make_shared<Loader>()));

    std::promise<void> holding;
    std::promise<void> release;
    std::thread worker([&] {
        slot.with([&](Loader&) {
            holding.set_value();
            release.get_future().wait();
        });
    });
    holding.get_future().wait();
    // Would deadlock here if it waited for the worker.
    EXPECT_FALSE(slot.try_with([](Loader& l) { ++l.calls; }));
    release.set_value();
    worker.join();

    int calls = 0;
    EXPECT_TRUE(slot.try_with([&](Loader& l) { calls = ++l.calls; }));
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace pomeli::engine
