// A Matrix homeserver for tests: HTTPS on 127.0.0.1 with a random port and a throwaway CA, run
// on its own thread inside the test process, with its state in memory. Tests script faults on
// it, read the requests it got and watch its open connections.
//
//     FixtureHomeserver server;                      // listening when constructed
//     server.register_user("alice", "password");
//     server.add_fault({.fault = fault::RateLimit{500ms}, .path = "/_matrix/client/v3/login"});
//     // ... point the client at server.base_url(), trusting server.ca_pem() ...
//     EXPECT_TRUE(server.wait_for_open_connections(0, 10s));
//
// Rooms, events and each user's account data, receipts, push rules and sync connections live in
// the state's `data`, changed through the functions of homeserver_rooms.hpp inside with_state
// (a change wakes waiting long polls); AccountBuilder (account_builder.hpp) builds whole accounts
// there at once, HistoryBuilder (history_builder.hpp) long room histories, and
// expire_sync_positions() makes every `pos` of a user unknown.
//
// New endpoints go into an area file beside session_api.cpp (see client_api.hpp).
#pragma once

#include "testing/homeserver/faults.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/http_message.hpp"
#include "testing/homeserver/router.hpp"
#include "testing/homeserver/throwaway_ca.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::testing {

struct FixtureHomeserverOptions {
    // The server part of user IDs.
    std::string server_name = "localhost";
    // The name the server certificate is made for. The server always listens on 127.0.0.1, so
    // anything else ("wrong.example", "127.0.0.2") must fail a client's host verification.
    std::string certificate_host = "127.0.0.1";
    // The CA that signs the server certificate; nothing: the server makes its own. Sharing one
    // lets a client that trusts it meet several servers.
    std::shared_ptr<const ThrowawayCa> ca{};

    std::vector<std::string> versions = {"v1.1", "v1.2", "v1.3", "v1.4",  "v1.5", "v1.6",
                                         "v1.7", "v1.8", "v1.9", "v1.10", "v1.11"};
    std::map<std::string, bool> unstable_features = {{"org.matrix.simplified_msc3575", true}};
    std::vector<std::string> login_flows = {"m.login.password"};

    // Larger request heads get 431, larger bodies 413 M_TOO_LARGE; either closes the connection.
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_body_bytes = 1024 * 1024;
    // Nagle's algorithm left on, as some servers leave it: a short answer then waits until what
    // the server sent before it has been acknowledged.
    bool nagle = false;

    // A server whose only login flow is single sign-on.
    static FixtureHomeserverOptions sso_only() {
        FixtureHomeserverOptions options;
        options.login_flows = {"m.login.sso"};
        return options;
    }
    // A server that does not advertise simplified sliding sync.
    static FixtureHomeserverOptions without_sliding_sync() {
        FixtureHomeserverOptions options;
        options.unstable_features.erase("org.matrix.simplified_msc3575");
        return options;
    }
};

class FixtureHomeserver {
  public:
    // Listening and answering when the constructor returns. Throws std::runtime_error (or an
    // Asio system_error) when it cannot start.
    explicit FixtureHomeserver(FixtureHomeserverOptions options = {});
    FixtureHomeserver(const FixtureHomeserver&) = delete;
    FixtureHomeserver& operator=(const FixtureHomeserver&) = delete;
    // Closes every connection (hung requests included) and stops the thread.
    ~FixtureHomeserver();

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>", no trailing slash.
    std::string base_url() const;
    // base_url() followed by `path_and_query`, which starts with "/".
    std::string url(std::string_view path_and_query) const;
    const std::string& server_name() const;
    // The root a client must trust to talk to this server.
    const std::string& ca_pem() const;
    const std::filesystem::path& ca_file() const;
    std::shared_ptr<const ThrowawayCa> ca() const;

    // Accounts a test sets up; returns the user ID.
    std::string register_user(std::string_view localpart, std::string_view password);
    // Its password stays right, but login answers M_USER_DEACTIVATED and its sessions end.
    void deactivate_user(std::string_view user_id);
    std::optional<Device> device(std::string_view user_id, std::string_view device_id) const;
    // Every device of the account, by ID.
    std::vector<Device> devices(std::string_view user_id) const;
    // Every device a logout ended, oldest first, so a test can tell a device was not left behind.
    std::vector<Session> logged_out_devices() const;
    // Forgets an access token as a server does when it is revoked; the device stays.
    // False when the token was not known.
    bool revoke_access_token(std::string_view token);
    // Makes whoami misanswer until cleared with nothing.
    void script_whoami(std::optional<WhoamiScript> script);
    // Makes every login answer name this user until cleared with nothing.
    void script_login_answer(std::optional<std::string> user_id);
    void set_login_flows(std::vector<std::string> types);
    void set_unstable_feature(const std::string& name, std::optional<bool> value);
    // Runs `change` with the state's mutex held, for what has no helper of its own.
    void with_state(const std::function<void(HomeserverState&)>& change);
    // More routes, for a test that needs an endpoint of its own.
    void add_route(std::string method, std::string_view pattern, Handler handler);
    void add_deferred_route(std::string method, std::string_view pattern, DeferredHandler handler);

    void add_fault(FaultRule rule);
    void clear_faults();
    // Resets every open connection at once, requests in flight and held long polls included, as
    // a network change or a proxy between client and server does; new connections are accepted
    // as before. Returns before the resets are made: tests wait for what the client does.
    void reset_connections();

    // Every request read in full, oldest first, faulted ones included.
    std::vector<HttpRequest> requests() const;
    void clear_requests();

    // Connections accepted and not yet closed, TLS handshake or not.
    std::size_t open_connections() const;
    // Connections accepted since the start.
    std::size_t accepted_connections() const;
    // Waits until open_connections() == count; false when `timeout` passed first. The server
    // sees a client's close a moment after the client made it, so tests wait for it.
    bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pomeli::testing
