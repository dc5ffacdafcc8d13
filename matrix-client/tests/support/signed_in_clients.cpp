// Signed-in clients of the fixture homeserver.
#include "matrix-client/tests/support/signed_in_clients.hpp"

#include "matrix-client/src/http/http_client.hpp"
#include "testing/run_awaitable.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace pomeli::testing {

using namespace std::chrono_literals;

// Runs a fixture homeserver and signs clients in to it, all sharing one HTTP client that trusts
// the server's CA. sign_in gives each its own store directory and runs the build and the login to
// their end on io. files_hold searches such a directory's raw bytes.
SignedInClients::SignedInClients(FixtureHomeserverOptions options) : server(std::move(options)) {
    auto built = mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
    EXPECT_TRUE(built);
    if (built)
        http_ = *built;
}

SignedInClients::~SignedInClients() {
    // Clients shut down before the join because their blocking work runs on this pool.
    for (auto& client : clients_)
        client->shut_down();
    pool.join();
}

std::shared_ptr<mx::Client> SignedInClients::sign_in(const std::string& user_id,
                                                     std::string_view password) {
    // Added before the build, so a failed sign-in also takes up an index for files_hold. A list
    // keeps this reference valid as it grows.
    auto& dir = dirs_.emplace_back();
    mx::ClientBuilder builder;
    builder.homeserver(*mx::parse_url(server.base_url() + "/"))
        .http_client(http_)
        .request_timeout(5s)
        .sqlite_stores(dir.path(), mx::SecretBuffer::copy_of(std::string_view("store secret")))
        .blocking_executor(pool.get_executor());
    auto client = run_awaitable(io, builder.build());
    EXPECT_TRUE(client) << client.error().detail;
    if (!client)
        return nullptr;
    // Kept before the login, so the destructor also shuts down a client whose login failed; such a
    // client is still returned.
    clients_.push_back(*client);
    auto login = run_awaitable(io, (*client)->login_password(*mx::UserId::parse(user_id),
                                                             mx::SecretBuffer::copy_of(password),
                                                             "test device"));
    EXPECT_TRUE(login) << login.error().detail;
    EXPECT_TRUE((*client)->crypto());
    return *client;
}

bool SignedInClients::files_hold(std::size_t index, std::string_view needle) const {
    auto dir = dirs_.begin();
    // Counts from 0 and must be below the number of sign_in calls.
    std::advance(dir, static_cast<std::ptrdiff_t>(index));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir->path())) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), {}};
        if (bytes.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace pomeli::testing
