// The sync supervisor's run.
#include "zidaru-zozado/src/sync/sync_supervisor.hpp"

#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/sync/room_summaries.hpp"
#include "zidaru-zozado/src/worker/session_state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace pomeli::engine {

namespace asio = boost::asio;

asio::awaitable<void> run_sync_supervisor(SessionState& state, ChannelSender<SessionEvent>& events,
                                          WorkerFlag stop) {
    (void)stop;
    // The rooms kept from the last run show before any sync.
    auto summarizing = list_room_summaries(state);
    if (auto initial = co_await std::move(summarizing))
        for (auto& event : *initial) {
            auto sending = events.send(std::move(event));
            if (!co_await std::move(sending))
                co_return;
        }
    if (!state.account.client) {
        auto sending = events.send(session_event::SyncState{SyncState::unlock_failed});
        (void)co_await std::move(sending);
        co_return;
    }
    // Until the sync service runs here the session only waits for its stop.
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

} // namespace pomeli::engine
