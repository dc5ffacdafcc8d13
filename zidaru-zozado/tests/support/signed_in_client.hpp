// A client signed in to the fixture homeserver, its stores in a scratch directory and its
// blocking work on a test runtime's pool: what the session tasks are given after a start-up.
#pragma once

#include "zidaru-zozado/tests/support/engine_runtime.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine::test {

// Registers `localpart` on the server and logs a new client in as that user; nothing (with a
// test failure recorded) when any step fails.
std::shared_ptr<mx::Client> signed_in_client(EngineRuntime& engine,
                                             testing::FixtureHomeserver& server,
                                             const std::filesystem::path& store_dir,
                                             std::string_view localpart = "anna");

} // namespace pomeli::engine::test
