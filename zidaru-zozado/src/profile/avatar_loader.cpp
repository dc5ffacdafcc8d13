// Starting avatar fetches on the session's runtime for the window.
#include "zidaru-zozado/src/profile/avatar_loader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

namespace pomeli::engine {

std::shared_ptr<AvatarLoader> session_avatar_loader(std::shared_ptr<AvatarCache> cache,
                                                    std::shared_ptr<mx::Client> client,
                                                    boost::asio::any_io_executor runtime,
                                                    boost::asio::any_io_executor pool) {
    auto start = [cache = std::move(cache), client = std::move(client),
                  runtime = std::move(runtime),
                  pool = std::move(pool)](std::string uri, AvatarReplySink reply) {
        // Not joined: the fetch ends by itself, or with the runtime.
        boost::asio::co_spawn(
            runtime, run_avatar_fetch(cache, client, pool, std::move(uri), std::move(reply)),
            boost::asio::detached);
    };
    return std::make_shared<AvatarLoader>(std::move(start));
}

} // namespace pomeli::engine
