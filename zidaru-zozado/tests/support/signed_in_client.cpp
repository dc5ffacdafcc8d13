// Building and logging in the tests' client.
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"

#include <gtest/gtest.h>

namespace pomeli::engine::test {

// Registers a user on the fixture server, builds a client that trusts that server's root
// certificate, and logs it in with the same password. The engine runs the build and then the login
// to their results, and the client's blocking work goes to that engine's executor. A failed HTTP
// client, build or login records a test failure without ending the test and returns null, so
// callers must check the pointer before using it.
std::shared_ptr<mx::Client> signed_in_client(EngineRuntime& engine,
                                             testing::FixtureHomeserver& server,
                                             const std::filesystem::path& store_dir,
                                             std::string_view localpart) {
    constexpr std::string_view password = "correct horse battery staple";
    const std::string user = server.register_user(localpart, password);
    auto http = mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
    if (!http) {
        ADD_FAILURE() << "no HTTP client";
        return nullptr;
    }
    mx::ClientBuilder builder;
    builder.homeserver(*mx::parse_url(server.base_url() + "/"))
        .http_client(*http)
        .sqlite_stores(store_dir, mx::SecretBuffer::copy_of("a store passphrase"))
        .blocking_executor(engine.runtime().blocking_executor());
    auto built = engine.run(builder.build());
    if (!built) {
        ADD_FAILURE() << "client not built: " << built.error().detail;
        return nullptr;
    }
    // A named buffer, so that the password lives until engine.run has the login's result.
    const auto pw = mx::SecretBuffer::copy_of(password);
    auto login =
        engine.run((*built)->login_password(*mx::UserId::parse(user), pw, "Pomeli (Linux)"));
    if (!login) {
        ADD_FAILURE() << "login failed: " << login.error().detail;
        return nullptr;
    }
    return *built;
}

} // namespace pomeli::engine::test
