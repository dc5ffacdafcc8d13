// The stop flag watch behind every stop-aware wait.
#include "zidaru-zozado/src/worker/until_stopped.hpp"

#include <boost/asio/steady_timer.hpp>

namespace pomeli::engine::detail {

asio::awaitable<void> watch_stop(WorkerFlag stop) {
    // One timer per waiting task, re-armed after each look at the flag: no wake-up channel
    // per task is needed to deliver a stop.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(stop_check_interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (stop.is_set())
            co_return;
    }
}

} // namespace pomeli::engine::detail
