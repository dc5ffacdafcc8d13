// The sign-in view's side as tests play it: events that are waiting together are taken one at a
// time and in order. A worker on its own thread sends the next event the moment the view makes
// room, so a view that looked twice would lose one.
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace pomeli::engine {
namespace {

using Stage = signin_event::RecoveryStage;

TEST(SignInViewSideTest, EventsWaitingTogetherAreTakenOneByOneInOrder) {
    test::EngineRuntime engine;
    auto [requests, requests_rx] = make_channel<SignInRequest>(1);
    auto [events_tx, events] = make_channel<SignInEvent>(2);
    auto [setup_tx, setup_results] = make_channel<RecoverySetupResult>(1);
    ASSERT_TRUE(events_tx.try_send(signin_event::SignedIn{1}));
    ASSERT_TRUE(events_tx.try_send(Stage{RecoveryStage::key_requested}));
    test::ViewSide view(
        engine, SignInLink{std::move(requests), std::move(events), std::move(setup_results)});
    EXPECT_EQ(view.next_event(), SignInEvent(signin_event::SignedIn{1}));
    EXPECT_EQ(view.next_event(), SignInEvent(Stage{RecoveryStage::key_requested}));
}

} // namespace
} // namespace pomeli::engine
