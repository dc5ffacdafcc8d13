// The cache warm-up task.
#include "zidaru-zozado/src/sync/cache_warm_up.hpp"

namespace pomeli::engine {

void spawn_cache_warm_up(boost::asio::any_io_executor executor, std::shared_ptr<mx::Client> client,
                         WorkerFlag stop) {
    // The event cache has nothing to page back yet: there is nothing to warm.
    (void)executor;
    (void)client;
    (void)stop;
}

} // namespace pomeli::engine
