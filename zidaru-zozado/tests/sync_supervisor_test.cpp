// The sync supervisor's run around a session: what it tells the window when the session cannot
// sync at all.
#include "zidaru-zozado/src/sync/sync_supervisor.hpp"

#include "zidaru-zozado/src/worker/session_state.hpp"
#include "zidaru-zozado/tests/support/run_coroutine.hpp"

#include <gtest/gtest.h>

namespace pomeli::engine {
namespace {

TEST(SyncSupervisorTest, ASessionWithoutClientReportsUnlockFailedAndReturns) {
    SessionState state = new_session_state(AccountSession{}, 5);
    auto [tx, rx] = make_channel<SessionEvent>(64);
    test::run_coroutine(run_sync_supervisor(state, tx, WorkerFlag{}));
    auto event = rx.try_recv();
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(std::holds_alternative<session_event::SyncState>(*event));
    EXPECT_EQ(std::get<session_event::SyncState>(*event).state, SyncState::unlock_failed);
    EXPECT_FALSE(rx.try_recv().has_value());
}

} // namespace
} // namespace pomeli::engine
