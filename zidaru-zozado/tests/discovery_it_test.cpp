// Homeserver discovery against the fixture homeserver: the capabilities it reads, each
// failure code, redirects and the checks on every Location, body limits, trust and time.
#include "zidaru-zozado/src/session/discovery.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::FaultRule;
using testing::FixtureHomeserver;
using testing::FixtureHomeserverOptions;
namespace fault = testing::fault;

// Discovery runs here over real TLS requests: a client built by trusting_client talks to a
// FixtureHomeserver whose answers are replaced, path by path, with fault rules. check drives the
// whole discovery and get fetches a single document, both on the test's own io_context, and the
// outcome is compared as a ServerCapabilities or a DiscoveryFailure. The first number of a failure
// is its code; the second is the HTTP status, which stays 0 except with code 3. Rules and recorded
// requests live in the server and outlast a step, so loops clear them before the next case. A rule
// given no count answers one request and is then used up.
constexpr auto versions_path = "/_matrix/client/versions";
constexpr auto login_path = "/_matrix/client/v3/login";
// An upper bound for waits that normally end much sooner, not a pause: a test reaches it only when
// something is stuck.
constexpr auto settle = 10s;

// The span borrows the text without copying it, so the text must live until the call that reads it
// returns. A temporary passed within the same full expression lasts long enough.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The root goes through parse_trust_root, so these tests reach the server with the kind of client
// the engine makes from a certificate file's bytes. Servers that share one CA can share one
// client.
std::shared_ptr<mx::HttpClient> trusting_client(const FixtureHomeserver& server) {
    auto client = parse_trust_root(bytes(server.ca_pem()));
    EXPECT_TRUE(client);
    return *client;
}

// The path is appended to the base URL and must start with a slash. The result has passed the
// homeserver rule, which also adds a trailing slash: "/matrix" comes back as "/matrix/".
mx::Url homeserver_of(const FixtureHomeserver& server, std::string_view path = "/") {
    auto url = check_homeserver_url(server.base_url() + std::string(path));
    EXPECT_TRUE(url);
    return *url;
}

std::expected<ServerCapabilities, DiscoveryFailure>
check(asio::io_context& io, std::shared_ptr<mx::HttpClient> client, mx::Url homeserver) {
    return testing::run_awaitable(io, check_homeserver(std::move(client), std::move(homeserver)));
}

// The address is parsed as a plain URL and not by check_homeserver_url, because that rule would
// add a slash after the document's name and so ask for another path.
std::expected<nlohmann::json, DiscoveryFailure>
get(asio::io_context& io, std::shared_ptr<mx::HttpClient> client, std::string url) {
    auto parsed = mx::parse_url(url);
    EXPECT_TRUE(parsed) << url;
    return testing::run_awaitable(io, discovery_get(std::move(client), std::move(*parsed)));
}

// The content type says JSON whatever the body holds, so a case such as "<html></html>" is decided
// by the body alone.
fault::CannedResponse canned(std::string body, int status = 200) {
    testing::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers.push_back({"Content-Type", "application/json"});
    return fault::CannedResponse{std::move(response)};
}

// A feature flag that is false and one that is absent both read as no sliding sync; neither makes
// the discovery fail.
TEST(DiscoveryIt, ReadsTheServersVersionsFlowsAndSlidingSync) {
    FixtureHomeserverOptions options;
    options.versions = {"v1.10", "v1.11"};
    options.login_flows = {"m.login.password", "m.login.token"};
    FixtureHomeserver server(options);
    asio::io_context io;
    auto client = trusting_client(server);

    auto capabilities = check(io, client, homeserver_of(server));
    ASSERT_TRUE(capabilities) << capabilities.error().code;
    EXPECT_EQ(capabilities->versions, (std::vector<std::string>{"v1.10", "v1.11"}));
    EXPECT_EQ(capabilities->login_flow_types,
              (std::vector<std::string>{"m.login.password", "m.login.token"}));
    EXPECT_TRUE(capabilities->sliding_sync);
    // Taken after a single check, so exactly two requests are expected, the versions document
    // before the login one.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, versions_path);
    EXPECT_EQ(seen[1].target, login_path);
    // Discovery comes before any sign-in, so the request must carry no access token.
    EXPECT_FALSE(seen[0].header("authorization"));

    server.set_unstable_feature("org.matrix.simplified_msc3575", false);
    auto off = check(io, client, homeserver_of(server));
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->sliding_sync);
    // Passing nullopt removes the flag from the document instead of setting it to a value.
    server.set_unstable_feature("org.matrix.simplified_msc3575", std::nullopt);
    auto absent = check(io, client, homeserver_of(server));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->sliding_sync);
}

TEST(DiscoveryIt, JudgesTheShapeOfBothDocuments) {
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);
    // Code 4 means that an answer arrived but its content cannot be used. The status is 0 even
    // though the server answered 200.
    const auto unusable = DiscoveryFailure{4, 0};
    struct Case {
        std::string_view name;
        std::string versions;
        std::string login;
        // The whole expected is compared, so a successful case pins the order of versions and
        // flows as well as the sliding sync flag.
        std::expected<ServerCapabilities, DiscoveryFailure> want;
    };
    // Required and optional parts are judged differently. Versions must be a non-empty array of
    // non-empty strings, and each flow an object with a non-empty type, or the whole document is
    // refused. An empty flows array is accepted, though, and unstable features of an unexpected
    // shape merely count as no sliding sync: the string "true" gives false.
    const Case cases[] = {
        {"one version, no unstable features", R"({"versions":["v1.11"]})",
         R"({"flows":[{"type":"m.login.password"}]})",
         ServerCapabilities{{"v1.11"}, {"m.login.password"}, false}},
        {"sliding sync true", R"({"versions":["v1.11"],"unstable_features":
            {"org.matrix.simplified_msc3575":true}})",
         R"({"flows":[]})", ServerCapabilities{{"v1.11"}, {}, true}},
        {"sliding sync as a string is not true", R"({"versions":["v1.11"],"unstable_features":
            {"org.matrix.simplified_msc3575":"true"}})",
         R"({"flows":[]})", ServerCapabilities{{"v1.11"}, {}, false}},
        {"unstable features of another shape", R"({"versions":["v1.11"],"unstable_features":[1]})",
         R"({"flows":[]})", ServerCapabilities{{"v1.11"}, {}, false}},
        {"flows keep their order and extra members", R"({"versions":["r0.6.1","v1.1"]})",
         R"({"flows":[{"type":"m.login.sso","identity_providers":[]},{"type":"m.login.password"}]})",
         ServerCapabilities{{"r0.6.1", "v1.1"}, {"m.login.sso", "m.login.password"}, false}},
        {"empty versions", R"({"versions":[]})", "{}", std::unexpected(unusable)},
        {"an empty version string", R"({"versions":["v1.11",""]})", "{}",
         std::unexpected(unusable)},
        {"a number among the versions", R"({"versions":["v1.11",11]})", "{}",
         std::unexpected(unusable)},
        {"versions not an array", R"({"versions":"v1.11"})", "{}", std::unexpected(unusable)},
        {"no versions", R"({})", "{}", std::unexpected(unusable)},
        {"versions document not an object", R"(["v1.11"])", "{}", std::unexpected(unusable)},
        {"versions document not JSON", "<html></html>", "{}", std::unexpected(unusable)},
        {"a flow without type", R"({"versions":["v1.11"]})",
         R"({"flows":[{"type":"m.login.password"},{}]})", std::unexpected(unusable)},
        {"a flow with an empty type", R"({"versions":["v1.11"]})", R"({"flows":[{"type":""}]})",
         std::unexpected(unusable)},
        {"a flow that is not an object", R"({"versions":["v1.11"]})",
         R"({"flows":["m.login.password"]})", std::unexpected(unusable)},
        {"no flows", R"({"versions":["v1.11"]})", R"({})", std::unexpected(unusable)},
        {"login document not JSON", R"({"versions":["v1.11"]})", "{", std::unexpected(unusable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // When a case ends at the versions document, its login rule is left unused. Without this
        // call that rule would answer the login request of a later case.
        server.clear_faults();
        server.add_fault(FaultRule{canned(c.versions), versions_path});
        server.add_fault(FaultRule{canned(c.login), login_path});
        EXPECT_EQ(check(io, client, homeserver_of(server)), c.want);
    }
}

// A homeserver may live below a path of its host, and both documents must then be asked for under
// that prefix and not at the root.
TEST(DiscoveryIt, FetchesUnderTheHomeserversOwnPath) {
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);
    const auto homeserver = homeserver_of(server, "/matrix");
    EXPECT_EQ(homeserver.path_text(), "/matrix/");
    // The rules name the full path, prefix included, so a request sent to the root would not be
    // answered by them.
    server.add_fault(
        FaultRule{canned(R"({"versions":["v1.11"]})"), "/matrix/_matrix/client/versions"});
    server.add_fault(FaultRule{canned(R"({"flows":[]})"), "/matrix/_matrix/client/v3/login"});
    auto capabilities = check(io, client, homeserver);
    ASSERT_TRUE(capabilities);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/matrix/_matrix/client/versions");
    EXPECT_EQ(seen[1].target, "/matrix/_matrix/client/v3/login");
}

TEST(DiscoveryIt, EndsWithTheStatusOfAFinalAnswer) {
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);
    // The first four are in the redirect range but are not followed: they end discovery with code
    // 3 and their own status, just as 404 or 500 do. The followed ones are 301, 302, 303, 307 and
    // 308.
    for (int status : {300, 304, 305, 306, 404, 429, 500, 502}) {
        SCOPED_TRACE(status);
        server.clear_faults();
        server.add_fault(FaultRule{canned("{}", status), versions_path});
        EXPECT_EQ(check(io, client, homeserver_of(server)),
                  std::unexpected(DiscoveryFailure{3, static_cast<std::uint16_t>(status)}));
    }
    server.clear_faults();
    // The versions document is served normally here, so the 403 comes from the second request and
    // shows that its status is reported in the same way.
    server.add_fault(FaultRule{canned("{}", 403), login_path});
    EXPECT_EQ(check(io, client, homeserver_of(server)), std::unexpected(DiscoveryFailure{3, 403}));
}

TEST(DiscoveryIt, FollowsAtMostThreeRedirectsEachCheckedByTheUrlRule) {
    FixtureHomeserverOptions shared;
    FixtureHomeserver server(shared);
    FixtureHomeserverOptions second_options;
    // Both servers take their certificates from the same CA, which lets one client follow a
    // redirect from the first to the second.
    second_options.ca = server.ca();
    FixtureHomeserver second(second_options);
    asio::io_context io;
    auto client = trusting_client(server);
    const std::string port = std::to_string(server.port());
    // Used both as the address asked for and as the redirect's target, so the server sends the
    // client back to the same document.
    const std::string here = server.url(versions_path);

    // Three redirects in a row and then the document: accepted.
    for (int status : {301, 302, 303}) {
        SCOPED_TRACE(status);
        server.clear_faults();
        server.clear_requests();
        // The last value is how many requests the rule answers. With 3, requests one to three are
        // redirected and the fourth gets the document, which gives the four requests expected
        // below.
        server.add_fault(FaultRule{fault::Redirect{status, here}, versions_path, {}, 3});
        auto doc = get(io, client, here);
        ASSERT_TRUE(doc) << doc.error().code;
        EXPECT_TRUE(doc->contains("versions"));
        EXPECT_EQ(server.requests().size(), 4u);
    }
    // A fourth: too many.
    server.clear_faults();
    server.clear_requests();
    // With 4, the fourth answer is one more redirect. The limit of three is already spent, so
    // discovery ends with code 6 and a fifth request is never sent.
    server.add_fault(FaultRule{fault::Redirect{308, here}, versions_path, {}, 4});
    EXPECT_EQ(get(io, client, here), std::unexpected(DiscoveryFailure{6, 0}));
    EXPECT_EQ(server.requests().size(), 4u) << "no fifth request";

    struct Case {
        std::string_view name;
        std::string location;
        bool followed;
        std::string next_target; // on the first server, when followed there
    };
    // Each Location is resolved against the versions address and then held to the URL rule.
    // "versions" replaces the last segment and gives the same path again;
    // "/other/../_matrix/client/versions" loses its dot segments and does too. A query or fragment
    // is refused even when empty, and the scheme must be written in lower case. The too long case
    // is one slash and 2048 letters, 2049 bytes before it is even resolved.
    const Case cases[] = {
        {"a path with an empty query", "/_matrix/client/versions?", false, ""},
        {"a path on the same host", "/other/../_matrix/client/versions", true, versions_path},
        {"a relative path", "versions", true, versions_path},
        {"scheme-relative to the same host", "//127.0.0.1:" + port + versions_path, true,
         versions_path},
        {"absolute to the same host", here, true, versions_path},
        {"plain http", "http://127.0.0.1:" + port + versions_path, false, ""},
        {"capital scheme", "HTTPS://127.0.0.1:" + port + versions_path, false, ""},
        {"https without slashes", "https:" + std::string(versions_path), false, ""},
        {"user info", "https://user@127.0.0.1:" + port + versions_path, false, ""},
        {"scheme-relative with user info", "//user@127.0.0.1:" + port + "/", false, ""},
        {"a query", here + "?next=1", false, ""},
        {"a fragment", here + "#top", false, ""},
        {"a relative query", "?a=b", false, ""},
        {"a relative fragment", "#f", false, ""},
        {"a space", "/_matrix/client/ versions", false, ""},
        {"a backslash", "\\_matrix\\client\\versions", false, ""},
        {"other scheme", "ftp://127.0.0.1/", false, ""},
        {"a custom scheme", "matrix:r/room:example.org", false, ""},
        {"empty", "", false, ""},
        {"too long", "/" + std::string(2048, 'a'), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        server.clear_requests();
        server.add_fault(FaultRule{fault::Redirect{302, c.location}, versions_path});
        auto doc = get(io, client, here);
        // The count of one shows that a refused Location is judged before anything is sent to it.
        if (!c.followed) {
            EXPECT_EQ(doc, std::unexpected(DiscoveryFailure{5, 0}));
            EXPECT_EQ(server.requests().size(), 1u);
            continue;
        }
        // The second target is the resolved path as the server received it, not the text of the
        // Location.
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].target, c.next_target);
    }

    // A missing Location.
    server.clear_faults();
    server.add_fault(FaultRule{fault::Redirect{307, ""}, versions_path});
    EXPECT_EQ(get(io, client, here), std::unexpected(DiscoveryFailure{5, 0}));

    // Another host: followed, and the whole check goes on there.
    server.clear_faults();
    second.clear_requests();
    server.add_fault(FaultRule{fault::Redirect{302, second.url(versions_path)}, versions_path});
    auto elsewhere = check(io, client, homeserver_of(server));
    ASSERT_TRUE(elsewhere);
    // The second server is asked for the versions document and nothing else, so the redirect of
    // one document does not carry the login request over to that host.
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.requests()[0].target, versions_path);
}

TEST(DiscoveryIt, LimitsTheBodyTo64KiB) {
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);
    // The limit must hold both when the size is announced up front and when the client can find it
    // out only by counting what arrives.
    for (bool announce : {true, false}) {
        SCOPED_TRACE(announce ? "with a length" : "without a length");
        // 65536 bytes is 64 times 1024, the largest body accepted, and it must still parse as an
        // object. One byte more is refused with code 4, as unusable content and not as a transport
        // failure.
        server.add_fault(FaultRule{fault::OversizedBody{65536, announce}, versions_path});
        auto exact = get(io, client, server.url(versions_path));
        ASSERT_TRUE(exact);
        EXPECT_TRUE(exact->is_object());
        server.add_fault(FaultRule{fault::OversizedBody{65537, announce}, versions_path});
        EXPECT_EQ(get(io, client, server.url(versions_path)),
                  std::unexpected(DiscoveryFailure{4, 0}));
    }
}

TEST(DiscoveryIt, TransportFailuresAreCode2) {
    FixtureHomeserverOptions wrong_host;
    // The client trusts the CA behind this certificate, so the name is all that differs: the
    // certificate is for wrong.example while the connection goes to the server's own address.
    wrong_host.certificate_host = "wrong.example";
    FixtureHomeserver wrong_host_server(wrong_host);
    FixtureHomeserver server;
    asio::io_context io;
    const auto failed = std::unexpected(DiscoveryFailure{2, 0});

    // The trust root is needed: the system's roots alone do not vouch for the server.
    auto system_roots = default_http_client();
    ASSERT_TRUE(system_roots);
    EXPECT_EQ(check(io, *system_roots, homeserver_of(server)), failed);
    // The same server succeeds once its root is trusted, which ties the failure just before to
    // trust and not to the connection.
    EXPECT_TRUE(check(io, trusting_client(server), homeserver_of(server)));

    EXPECT_EQ(check(io, trusting_client(wrong_host_server), homeserver_of(wrong_host_server)),
              failed);

    auto client = trusting_client(server);
    server.add_fault(FaultRule{fault::DropConnection{}, versions_path});
    EXPECT_EQ(check(io, client, homeserver_of(server)), failed);
    // The versions document arrives whole, so this failure belongs to the second request, after
    // its response has already begun.
    server.add_fault(FaultRule{fault::TruncatedBody{100, 10}, login_path});
    EXPECT_EQ(check(io, client, homeserver_of(server)), failed);

    // The engine's builder starts with a timeout of ten seconds. 200 ms makes the hanging request
    // fail quickly.
    auto impatient = http_client_builder().timeout(200ms).trust_root_pem(server.ca_pem()).build();
    ASSERT_TRUE(impatient);
    server.add_fault(FaultRule{fault::HangRequest{}, versions_path});
    EXPECT_EQ(check(io, *impatient, homeserver_of(server)), failed);
    // A timed-out request must also close its connection, not just report the failure.
    EXPECT_TRUE(server.wait_for_open_connections(0, settle));
}

TEST(DiscoveryIt, AbandoningDiscoveryDropsTheRequestInFlight) {
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);
    // The server takes the request and never answers, so the coroutine is still waiting when it is
    // cancelled.
    server.add_fault(FaultRule{fault::HangRequest{}, versions_path});

    asio::cancellation_signal stop;
    // Empty until the completion handler has run, which keeps "not finished yet" apart from
    // "finished with a failure".
    std::optional<std::expected<ServerCapabilities, DiscoveryFailure>> result;
    asio::co_spawn(io, check_homeserver(client, homeserver_of(server)),
                   asio::bind_cancellation_slot(
                       stop.slot(), [&](std::exception_ptr,
                                        std::expected<ServerCapabilities, DiscoveryFailure> r) {
                           result.emplace(std::move(r));
                       }));
    // One deadline covers both waits below, so the test cannot take twice the limit.
    const auto give_up = std::chrono::steady_clock::now() + settle;
    // The signal must come after the server has seen the request. Sent earlier, it would stop
    // discovery before anything was in flight.
    testing::run_until(
        io, [&] { return !server.requests().empty(); }, give_up);
    ASSERT_EQ(server.requests().size(), 1u);
    const auto stopped_at = std::chrono::steady_clock::now();
    // Terminal is the kind of cancellation that a coroutine started by co_spawn accepts by
    // default. The signal is emitted between two runs of the io_context, which then has to run
    // again for the handler to be called.
    stop.emit(asio::cancellation_type::terminal);
    testing::run_until(
        io, [&] { return result.has_value(); }, give_up);
    ASSERT_TRUE(result);
    // Abandoned discovery still completes, with a failure in place of capabilities. Which code it
    // carries is left open.
    EXPECT_FALSE(*result);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, settle);
    EXPECT_EQ(server.requests().size(), 1u) << "the login document was never asked for";
    // The abandoned connection must be closed as well, or the server would go on holding it.
    EXPECT_TRUE(server.wait_for_open_connections(0, settle));
}

} // namespace
} // namespace pomeli::engine
