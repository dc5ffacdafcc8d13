// Clients of ours signed in to one fixture homeserver, each over real SQLite stores in a
// directory of its own, for tests of what one device does to the account others see.
#pragma once

#include "matrix-client/src/client/client.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace pomeli::testing {

class SignedInClients {
  public:
    explicit SignedInClients(FixtureHomeserverOptions options = {});
    ~SignedInClients();

    // A new device of `user_id`, signed in with `password`; fails the test when it cannot be.
    std::shared_ptr<mx::Client> sign_in(const std::string& user_id, std::string_view password);
    // Whether any file the client of the `index`-th sign-in keeps holds `needle`.
    bool files_hold(std::size_t index, std::string_view needle) const;

    FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};

  private:
    std::shared_ptr<mx::HttpClient> http_;
    std::list<TempDir> dirs_;
    std::list<std::shared_ptr<mx::Client>> clients_;
};

} // namespace pomeli::testing
