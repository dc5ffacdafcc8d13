// The cache warm-up: once a run of the sync supervisor first finds the sync ready, a background
// task prepares the event cache of the rooms the user is most likely to open next. Nobody waits
// for it; it ends by itself or with the worker's stop.
#pragma once

#include "zidaru-zozado/src/worker/worker_flag.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// Starts the warm-up task on `executor` and returns at once.
void spawn_cache_warm_up(boost::asio::any_io_executor executor, std::shared_ptr<mx::Client> client,
                         WorkerFlag stop);

} // namespace pomeli::engine
