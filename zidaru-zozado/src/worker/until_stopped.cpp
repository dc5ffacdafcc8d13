// The stop flag watch behind every stop-aware wait.
#include "zidaru-zozado/src/worker/until_stopped.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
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
    // Every wait that ends first cancels this one: an error code, not a thrown exception, keeps
    // that ending cheap.
    while (!stop.is_set()) {
        boost::system::error_code ended;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
        if (ended && !stop.is_set())
            co_return;
    }
}

} // namespace pomeli::engine::detail
