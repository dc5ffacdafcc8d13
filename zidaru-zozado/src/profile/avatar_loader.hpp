// The avatar loader a running session puts into its avatar handle slot: the window calls it
// with an avatar's URI and gets the answer later on its own reply sink, never waiting.
#pragma once

#include "zidaru-zozado/src/profile/avatar_fetch.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

namespace pomeli::mx {
class Client;
} // namespace pomeli::mx

namespace pomeli::engine {

class AvatarLoader {
  public:
    // What starts one fetch; it must return at once.
    using Start = std::function<void(std::string uri, AvatarReplySink reply)>;
    explicit AvatarLoader(Start start) : start_(std::move(start)) {}

    // Starts one fetch and returns at once; the fetch answers once through `reply`, from the
    // worker thread.
    void load(std::string uri, AvatarReplySink reply) const {
        start_(std::move(uri), std::move(reply));
    }

  private:
    Start start_;
};

// The session's loader: each load spawns `run_avatar_fetch` on `runtime` (decoding on `pool`)
// without keeping its task. Safe to call from any thread while the loader is in its slot: the
// slot is emptied before the runtime goes.
std::shared_ptr<AvatarLoader> session_avatar_loader(std::shared_ptr<AvatarCache> cache,
                                                    std::shared_ptr<mx::Client> client,
                                                    boost::asio::any_io_executor runtime,
                                                    boost::asio::any_io_executor pool);

} // namespace pomeli::engine
