// The HTTPS transport and the Matrix request layer against the fixture homeserver: trust,
// host names, redirects handed back, body caps, time-outs, cancellation, connection reuse.
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/matrix_request.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::FaultRule;
using testing::FixtureHomeserver;
using testing::FixtureHomeserverOptions;
namespace fault = testing::fault;

// Requests and most fault rules share this path, so a rule added just before a request is the one
// that request meets. A rule built without a count serves one request and is then used up, which
// is why later calls in the same test get normal answers.
constexpr auto versions_path = "/_matrix/client/versions";
// Generous bound for things that should happen at once; no test asserts a speed with it.
constexpr auto settle = 10s;

// The client trusts the CA of the given server, so tests that need a second, untrusted server
// simply start another fixture. The timeout is the default for requests that set none of their
// own.
std::shared_ptr<HttpClient> trusting_client(const FixtureHomeserver& server,
                                            std::chrono::milliseconds timeout = 10s) {
    auto client = HttpClientBuilder().timeout(timeout).trust_root_pem(server.ca_pem()).build();
    EXPECT_TRUE(client);
    return *client;
}

// Runs one request to its end on the caller's io_context, with the method left at the default. An
// error means no response head arrived; once the head is there the result is a response, and a
// failure after that shows in body_failure. The default cap is 1 << 20, that is 1048576 bytes.
std::expected<HttpResponse, Error> get(asio::io_context& io, HttpClient& client, std::string url,
                                       std::size_t cap = 1 << 20) {
    HttpRequest request;
    request.url = std::move(url);
    request.max_body_bytes = cap;
    return testing::run_awaitable(io, client.send(std::move(request)));
}

// All three requests must run on the same io_context, since the connection counts, and with them
// the kept connection, are looked up per io_context.
TEST(HttpClientIt, TalksToAServerItsTrustRootVouchesForAndReusesTheConnection) {
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);
    for (int i = 0; i < 3; ++i) {
        auto response = get(io, *client, server.url(versions_path));
        ASSERT_TRUE(response) << response.error().detail;
        EXPECT_EQ(response->status, 200);
        EXPECT_FALSE(response->body_failure);
        EXPECT_TRUE(nlohmann::json::parse(response->body).contains("versions"));
        EXPECT_TRUE(response->header("Content-Type"));
    }
    // Counted at both ends: the client's own figure could be wrong, but the server sees how many
    // connections really came in.
    EXPECT_EQ(client->connection_stats(io).opened, 1u);
    EXPECT_EQ(server.accepted_connections(), 1u);
}

// Each new connection is a handshake of its own; the roots read for the first must vouch for
// every later one, and for nothing else.
TEST(HttpClientIt, EveryNewConnectionIsVerifiedAgainstTheSameRoots) {
    FixtureHomeserver server;
    FixtureHomeserver stranger;
    asio::io_context io;
    auto client = trusting_client(server);
    for (int i = 0; i < 3; ++i) {
        HttpRequest request;
        // These POST requests do not take the connection kept for the GETs, which is what forces a
        // new handshake in every round.
        request.method = "POST";
        request.url = server.url(versions_path);
        request.body = "{}";
        request.max_body_bytes = 1 << 20;
        auto response = testing::run_awaitable(io, client->send(std::move(request)));
        ASSERT_TRUE(response) << response.error().detail;
        auto reused = get(io, *client, server.url(versions_path));
        ASSERT_TRUE(reused) << reused.error().detail;
        EXPECT_EQ(reused->status, 200);
        // Asked between successful calls on the same client, so a root set that was lost or
        // widened after the first handshake would show up here.
        auto refused = get(io, *client, stranger.url(versions_path));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::transport);
    }
    // Round one opens two connections, one for the POST and one for the GET. Rounds two and three
    // open one each for their POST while the GET uses the kept one: 2 + 1 + 1 = 4. The refused
    // calls went to the other server and do not count here.
    EXPECT_EQ(server.accepted_connections(), 4u) << "three of their own and one kept";
}

TEST(HttpClientIt, RefusesServersItHasNoReasonToTrust) {
    FixtureHomeserverOptions wrong_host;
    // Only the name in the certificate is changed, so trust in the issuer and the match of the
    // name can be tested apart.
    wrong_host.certificate_host = "wrong.example";
    FixtureHomeserver wrong_host_server(wrong_host);
    FixtureHomeserver server;
    asio::io_context io;

    // Built without trust_root_pem, so the fixture's CA is unknown to it and the chain cannot be
    // verified.
    auto system_roots_only = HttpClientBuilder().build();
    ASSERT_TRUE(system_roots_only);
    auto missing_root = get(io, **system_roots_only, server.url(versions_path));
    ASSERT_FALSE(missing_root);
    EXPECT_EQ(missing_root.error().kind, ErrorKind::transport);

    // A certificate from a trusted CA, but for another name than the one dialled.
    auto client = trusting_client(wrong_host_server);
    auto wrong_name = get(io, *client, wrong_host_server.url(versions_path));
    ASSERT_FALSE(wrong_name);
    EXPECT_EQ(wrong_name.error().kind, ErrorKind::transport);

    // The other server's CA vouches for nothing here.
    auto other_ca = get(io, *client, server.url(versions_path));
    ASSERT_FALSE(other_ca);
    EXPECT_EQ(other_ca.error().kind, ErrorKind::transport);
}

TEST(HttpClientIt, SpeaksHttpsOnlyAndNeverFollowsRedirectsItself) {
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);

    // The address is put together by hand because a plain http scheme is needed. The kind is
    // invalid_input rather than transport, as the scheme is judged before any connection is tried.
    auto plain = get(io, *client, "http://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(server.accepted_connections(), 0u) << "refused before anything was sent";

    // The redirect points back to the same server, so following it would show as a second entry in
    // the request log.
    server.add_fault(FaultRule{fault::Redirect{307, server.url("/elsewhere")}, versions_path});
    auto redirect = get(io, *client, server.url(versions_path));
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 307);
    EXPECT_EQ(redirect->header("location"), server.url("/elsewhere"));
    // One request in all: the plain http call never arrived, and the redirect target was not
    // fetched.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientIt, CapsBodiesWhileTheyArrive) {
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);
    // One row of the table: the size of the body the server sends, whether it states that size up
    // front, the cap given to the request, and whether the cap should be hit.
    struct Case {
        std::string_view name;
        std::size_t body_bytes;
        bool announce_length;
        std::size_t cap;
        bool over;
    };
    // The cap is inclusive: 4096 bytes pass under a cap of 4096 and 4097 do not. The rows without
    // a length matter because the client then cannot refuse from the head and has to count the
    // bytes as they come in.
    constexpr Case cases[] = {
        {"exactly the cap, with a length", 4096, true, 4096, false},
        {"one past the cap, with a length", 4097, true, 4096, true},
        {"exactly the cap, no length", 4096, false, 4096, false},
        {"far past the cap, no length", 1 << 20, false, 4096, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row adds its own rule and the request below uses it up, so the rows do not affect
        // one another.
        server.add_fault(
            FaultRule{fault::OversizedBody{c.body_bytes, c.announce_length}, versions_path});
        auto response = get(io, *client, server.url(versions_path), c.cap);
        ASSERT_TRUE(response) << response.error().detail;
        EXPECT_EQ(response->status, 200);
        // Going over the cap does not turn the response into an error: status and headers stay
        // readable, and body_failure tells the caller that the body is incomplete.
        if (c.over) {
            ASSERT_TRUE(response->body_failure);
            EXPECT_EQ(response->body_failure->kind, ErrorKind::body_too_large);
            // An upper bound only, since the test leaves open how much of an oversized body is
            // kept. What counts is that never more than the cap is held.
            EXPECT_LE(response->body.size(), c.cap);
        } else {
            EXPECT_FALSE(response->body_failure);
            EXPECT_EQ(response->body.size(), c.body_bytes);
        }
    }
}

TEST(HttpClientIt, ReportsBrokenAnswersAsTransportFailures) {
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);

    // Nothing of an answer arrives, so the result itself is the error. In the truncated case below
    // the head is complete, and the same kind of error sits in body_failure instead.
    server.add_fault(FaultRule{fault::DropConnection{}, versions_path});
    auto dropped = get(io, *client, server.url(versions_path));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, ErrorKind::transport);

    server.add_fault(FaultRule{fault::TruncatedBody{1000, 10}, versions_path});
    auto truncated = get(io, *client, server.url(versions_path));
    ASSERT_TRUE(truncated) << "the head arrived";
    ASSERT_TRUE(truncated->body_failure);
    EXPECT_EQ(truncated->body_failure->kind, ErrorKind::transport);
}

TEST(HttpClientIt, ATimeOutEndsAHungRequestAndFreesItsConnection) {
    FixtureHomeserver server;
    asio::io_context io;
    // The short limit is the client's default; the requests below either inherit it or set their
    // own.
    auto client = trusting_client(server, 300ms);
    // The connection is opened first, so that a slow handshake on a loaded machine cannot use
    // up the limit before the request reaches the server and leave the hang for the next one.
    HttpRequest opening;
    opening.url = server.url(versions_path);
    // Overrides the 300 ms default for this one request, giving the handshake up to ten seconds.
    opening.timeout = settle;
    ASSERT_TRUE(testing::run_awaitable(io, client->send(std::move(opening))));
    server.add_fault(FaultRule{fault::HangRequest{}, versions_path});

    const auto start = std::chrono::steady_clock::now();
    auto response = get(io, *client, server.url(versions_path));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::timeout);
    // The lower bound proves that the limit itself ended the request and not some earlier failure.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, settle);
    // A connection with an unanswered request cannot be reused, because a late answer would be
    // taken for the reply to the next request. Both sides must therefore see it closed.
    EXPECT_TRUE(server.wait_for_open_connections(0, settle));
    const auto stats = client->connection_stats(io);
    EXPECT_EQ(stats.opened, stats.closed);

    // A request without a limit is never sent.
    HttpRequest unbounded;
    unbounded.url = server.url(versions_path);
    // Zero is not read as "no limit" and does not count as a time-out either; it is refused as
    // invalid input.
    unbounded.timeout = 0ms;
    auto refused = testing::run_awaitable(io, client->send(std::move(unbounded)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);

    // A request's own limit overrides the client's.
    server.clear_faults();
    // The delay of 500 ms lies between the client's 300 ms and the request's 10 s, so the call
    // succeeds only if the request's own limit is the one applied.
    server.add_fault(FaultRule{fault::Delay{500ms}, versions_path});
    HttpRequest patient;
    patient.url = server.url(versions_path);
    patient.timeout = 10s;
    auto slow = testing::run_awaitable(io, client->send(std::move(patient)));
    ASSERT_TRUE(slow) << slow.error().detail;
    EXPECT_EQ(slow->status, 200);
}

TEST(HttpClientIt, ACancellationEndsTheRequestAtOnceAndClosesItsConnection) {
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);
    server.add_fault(FaultRule{fault::HangRequest{}, versions_path});

    // The slot handed to co_spawn refers to this signal, so it must live for as long as the
    // request may still be running.
    asio::cancellation_signal signal;
    // Stays empty until the completion handler has run, which tells "not finished yet" apart from
    // "finished with an error".
    std::optional<std::expected<HttpResponse, Error>> result;
    HttpRequest request;
    request.url = server.url(versions_path);
    // This only queues the coroutine. Nothing is sent until run_until drives the io_context.
    asio::co_spawn(
        io, client->send(std::move(request)),
        asio::bind_cancellation_slot(signal.slot(),
                                     [&](std::exception_ptr, std::expected<HttpResponse, Error> r) {
                                         result.emplace(std::move(r));
                                     }));
    const auto give_up = std::chrono::steady_clock::now() + settle;
    // Cancelling only after the server has logged the request makes sure it hits a request waiting
    // for its answer, not one still connecting.
    testing::run_until(
        io, [&] { return !server.requests().empty(); }, give_up);
    ASSERT_EQ(server.requests().size(), 1u) << "the request reached the server";

    const auto cancelled_at = std::chrono::steady_clock::now();
    // Coroutines started by co_spawn react to terminal cancellation by default. The emit only asks
    // for the stop; the io_context has to run again before the handler delivers the result.
    signal.emit(asio::cancellation_type::terminal);
    testing::run_until(
        io, [&] { return result.has_value(); }, give_up);
    const auto elapsed = std::chrono::steady_clock::now() - cancelled_at;
    ASSERT_TRUE(result);
    // Two layers: the optional says that the handler ran, the expected inside it says how the
    // request ended.
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, ErrorKind::cancelled);
    EXPECT_LT(elapsed, settle);
    std::printf("cancellation took %lld us\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));

    const auto stats = client->connection_stats(io);
    EXPECT_EQ(stats.opened, 1u);
    EXPECT_EQ(stats.closed, 1u) << "the cancelled request's connection is not kept";
    EXPECT_TRUE(server.wait_for_open_connections(0, settle));

    // The client goes on working after a cancellation.
    auto after = get(io, *client, server.url(versions_path));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST(HttpClientIt, LosingARaceToAStopTimerCancelsTheRequest) {
    // The worker's stop-aware waits race a request against a short timer loop; the request
    // that loses must end and give its connection back.
    using namespace boost::asio::experimental::awaitable_operators;
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);
    server.add_fault(FaultRule{fault::HangRequest{}, versions_path});

    // The coroutine reaches the client and the server through the lambda's captures, so the named
    // lambda must stay alive until run_awaitable returns.
    auto race = [&]() -> asio::awaitable<bool> {
        HttpRequest request;
        request.url = server.url(versions_path);
        asio::steady_timer stop(co_await asio::this_coro::executor, 25ms);
        // The || operator cancels the loser and resumes only when both sides have finished. When
        // the race returns, the request has therefore already ended, and the counts below can be
        // checked without a further wait.
        auto winner =
            co_await (client->send(std::move(request)) || stop.async_wait(asio::use_awaitable));
        // Index 0 is the request and index 1 the timer, in the order of the operands. A request
        // that failed early would also give 0, so true means that the timer really came first.
        co_return winner.index() == 1;
    };
    EXPECT_TRUE(testing::run_awaitable(io, race()));
    const auto stats = client->connection_stats(io);
    EXPECT_EQ(stats.opened, stats.closed);
    EXPECT_TRUE(server.wait_for_open_connections(0, settle));
}

TEST(HttpClientIt, StoppingTheWorkerWithRequestsInFlightLeavesNothingBehind) {
    FixtureHomeserver server;
    // Server and client are declared outside the inner block so that they outlive the io_context,
    // which is the situation under test.
    auto client = trusting_client(server);
    // The nullopt lifts the one-request limit of the rule, so that all three requests hang.
    server.add_fault(FaultRule{fault::HangRequest{}, versions_path, {}, std::nullopt});
    {
        asio::io_context io;
        for (int i = 0; i < 3; ++i) {
            HttpRequest request;
            request.url = server.url(versions_path);
            asio::co_spawn(io, client->send(std::move(request)), asio::detached);
        }
        const auto give_up = std::chrono::steady_clock::now() + settle;
        // All three must be waiting at the server before the io_context goes; otherwise the test
        // might only destroy coroutines that had sent nothing.
        testing::run_until(
            io, [&] { return server.requests().size() >= 3; }, give_up);
        ASSERT_EQ(server.requests().size(), 3u);
        // The io_context goes away with the three requests still waiting.
    }
    // Destroying the io_context destroys the suspended coroutines without resuming them. The
    // server seeing no open connection shows that their sockets were closed as well.
    EXPECT_TRUE(server.wait_for_open_connections(0, settle));
}

TEST(MatrixRequestIt, SendsTheTokenAndEncodedPathAndReadsMatrixErrors) {
    FixtureHomeserver server;
    asio::io_context io;
    auto client = trusting_client(server);
    // The added slash checks the joining of base and path: the target seen below must start with
    // one slash, not two.
    auto homeserver = parse_url(server.base_url() + "/");
    ASSERT_TRUE(homeserver);

    // A valid room ID may contain slashes and dots, so it has to travel as one encoded segment:
    // "!room/../x:localhost" becomes "%21room%2F..%2Fx%3Alocalhost".
    const auto room = RoomId::parse("!room/../x:localhost");
    ASSERT_TRUE(room);
    auto token = SecretBuffer::copy_of(std::string_view("syt_secret_token"));
    MatrixRequest request;
    request.method = "PUT";
    // Each entry is one segment and is encoded on its own. Free text goes through
    // PathSegment::text, which turns "txn 1/2?#" into "txn%201%2F2%3F%23", so that no character in
    // it can start a new segment, a query or a fragment.
    request.path = {"_matrix",
                    "client",
                    "v3",
                    "rooms",
                    *room,
                    "send",
                    "m.room.message",
                    PathSegment::text("txn 1/2?#")};
    request.body = nlohmann::json{{"msgtype", "m.text"}, {"body", "h\xC3\xA9"}};
    auto unknown = testing::run_awaitable(io, matrix_call(*client, *homeserver, &token, request));
    ASSERT_FALSE(unknown);
    // Unlike HttpClient::send, which hands back any status as a response, matrix_call turns an
    // error status into an error that carries the status and the Matrix errcode.
    EXPECT_EQ(unknown.error().kind, ErrorKind::http);
    // The fixture knows no such token, and says so as a Matrix error.
    EXPECT_EQ(unknown.error().http_status, 401);
    EXPECT_EQ(unknown.error().errcode, "M_UNKNOWN_TOKEN");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/_matrix/client/v3/rooms/%21room%2F..%2Fx%3Alocalhost/send/"
                              "m.room.message/txn%201%2F2%3F%23");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer syt_secret_token");
    // Compared as parsed JSON, so the order of keys and the spacing on the wire do not matter.
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), request.body);

    // A state key of two dots stays a state key on the wire.
    MatrixRequest state;
    // The call fails for its unknown token like the one before; only the target the server logged
    // is of interest.
    state.path = {"_matrix", "client", "v3",           "rooms",
                  *room,     "state",  "m.room.topic", PathSegment::text("..")};
    auto dots = testing::run_awaitable(io, matrix_call(*client, *homeserver, &token, state));
    ASSERT_FALSE(dots);
    // Dots within a longer segment stay as they are, as in the room ID, but a segment of nothing
    // but two dots would mean the parent path and is therefore encoded.
    EXPECT_EQ(server.requests().back().target,
              "/_matrix/client/v3/rooms/%21room%2F..%2Fx%3Alocalhost/state/m.room.topic/%2E%2E");

    server.add_fault(FaultRule{fault::RateLimit{2500ms}, versions_path});
    MatrixRequest versions;
    versions.path = {"_matrix", "client", "versions"};
    auto limited = testing::run_awaitable(io, matrix_call(*client, *homeserver, nullptr, versions));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().http_status, 429);
    EXPECT_EQ(limited.error().errcode, "M_LIMIT_EXCEEDED");
    // The 2500 ms asked for do not fit a header in whole seconds; rounded up they become 3 s, so
    // 3000 is expected and not 2500.
    EXPECT_EQ(limited.error().retry_after_ms, 3000) << "the header's whole seconds win";

    // An answer with a success status that is not JSON, as a proxy might send. The error keeps
    // status 200 but has a kind of its own, so callers can tell it from a Matrix error.
    testing::HttpResponse not_json;
    not_json.body = "<html>proxy page</html>";
    server.add_fault(FaultRule{fault::CannedResponse{not_json}, versions_path});
    auto garbled = testing::run_awaitable(io, matrix_call(*client, *homeserver, nullptr, versions));
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error().kind, ErrorKind::bad_response);
    EXPECT_EQ(garbled.error().http_status, 200);

    server.add_fault(FaultRule{fault::OversizedBody{5000}, versions_path});
    MatrixRequest capped = versions;
    // One byte less than the 5000 the server sends. Here the overrun comes back as the error
    // itself and not as a body_failure beside a response.
    capped.max_body_bytes = 4999;
    auto big = testing::run_awaitable(io, matrix_call(*client, *homeserver, nullptr, capped));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, ErrorKind::body_too_large);

    // All the rules have been used up, so this is the normal answer, and it shows that the client
    // still works after the failures above.
    auto ok = testing::run_awaitable(io, matrix_call(*client, *homeserver, nullptr, versions));
    ASSERT_TRUE(ok) << ok.error().detail;
    EXPECT_TRUE(ok->contains("versions"));
    // A null token means that no authorization header is sent at all, not an empty one.
    EXPECT_FALSE(server.requests().back().header("authorization"));
}

} // namespace
} // namespace pomeli::mx
