// The stop flag watch behind every stop-aware wait.
#include "zidaru-zozado/src/worker/until_stopped.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace pomeli::engine::detail {

asio::awaitable<void> watch_stop(WorkerFlag stop) {
    // The flag wakes this wait from whichever thread sets it, so an idle worker arms nothing.
    // The posted wake holds the timer, which may outlive this frame.
    const auto executor = co_await asio::this_coro::executor;
    auto timer =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    const auto watch =
        stop.watch([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
    while (!stop.is_set()) {
        try {
            co_await timer->async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            // Woken by the flag, or cancelled because the wait it races has ended.
            if (!stop.is_set())
                throw;
        }
    }
}

} // namespace pomeli::engine::detail
