// The media configuration request against the fixture homeserver: the upload limit read when
// the server gives one, absent when it gives none, and every malformed answer refused.
#include "matrix-client/src/client/client.hpp"

#include "matrix-client/src/http/http_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::mx {
namespace {

using testing::FixtureHomeserver;
namespace fault = testing::fault;

// A logged-in client asks a local fixture homeserver for its media configuration, and the tests
// check the limit or the error that comes back. The answer is shaped either through the server's
// own state or by a canned response registered for this path just before the request. The
// fixture's constructor does the registering, building and login, and config() runs the
// asynchronous call to its end on the test's thread.
constexpr auto config_path = "/_matrix/client/v1/media/config";

// The content type is JSON in every answer, so a refusal comes from the body or the status and not
// from the type.
testing::HttpResponse answer(int status, std::string body) {
    testing::HttpResponse response{.status = status, .body = std::move(body)};
    response.with_header("Content-Type", "application/json");
    return response;
}

// Members are destroyed in reverse order, so the fixture lets go of its client before the store
// directory, the pool, the io_context and the server go away.
class MediaConfigIt : public ::testing::Test {
  protected:
    MediaConfigIt() {
        alice = server.register_user("alice", "correct horse");
        // The server's certificate comes from its own authority, which the client has to be told
        // to trust before it can connect.
        auto http = HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        // GoogleTest's fatal ASSERT macros cannot be used in a constructor, hence EXPECT
        // throughout the setup.
        EXPECT_TRUE(http);
        ClientBuilder b;
        b.homeserver(*parse_url(server.base_url() + "/"))
            .http_client(*http)
            .sqlite_stores(dir.path(), SecretBuffer::copy_of("a store passphrase"))
            .blocking_executor(pool.get_executor());
        auto built = testing::run_awaitable(io, b.build());
        EXPECT_TRUE(built);
        client = *built;
        const auto pw = SecretBuffer::copy_of("correct horse");
        EXPECT_TRUE(testing::run_awaitable(
            io, client->login_password(*UserId::parse(alice), pw, "Pomeli (Linux)")));
    }
    // Joining here waits for store work still on the pool while the client and the directory
    // exist, as members are destroyed only after this body.
    ~MediaConfigIt() override { pool.join(); }

    std::expected<MediaConfig, Error> config() {
        return testing::run_awaitable(io, client->media_config());
    }

    FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::string alice;
    std::shared_ptr<Client> client;
};

TEST_F(MediaConfigIt, ReadsTheServersLimit) {
    // No canned answer is used here: the limit goes through the server's own handler for the
    // endpoint.
    server.with_state([](testing::HomeserverState& state) { state.data.upload_size = 1234; });
    auto got = config();
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->upload_size, 1234u);
}

TEST_F(MediaConfigIt, ReadsTheUploadLimitOrItsAbsence) {
    struct Case {
        std::string_view name;
        std::string body;
        std::optional<std::uint64_t> want;
    };
    // An empty object is a valid answer and gives no limit, which is not the same as a limit of 0.
    // Unknown members are ignored.
    const Case cases[] = {
        {"a limit", R"({"m.upload.size":52428800})", 52428800},
        {"no limit", R"({})", std::nullopt},
        {"other members beside it", R"({"m.upload.size":1,"x":true})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.add_fault(
            {.fault = fault::CannedResponse{answer(200, c.body)}, .path = config_path});
        auto got = config();
        ASSERT_TRUE(got) << got.error().detail;
        EXPECT_EQ(got->upload_size, c.want);
    }
    // The server records requests that got a canned answer too, so the last entry belongs to the
    // last case.
    const auto sent = server.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().method, "GET");
    EXPECT_EQ(sent.back().path, config_path);
}

TEST_F(MediaConfigIt, RefusesMalformedAnswersAndPassesServerErrorsOn) {
    struct Case {
        std::string_view name;
        testing::HttpResponse response;
        ErrorKind want;
    };
    // The first four answers have status 200 and fail on their content, giving bad_response. The
    // 404 is reported as an http error, although its body has no limit to read either.
    const Case cases[] = {
        {"negative limit", answer(200, R"({"m.upload.size":-1})"), ErrorKind::bad_response},
        {"limit as text", answer(200, R"({"m.upload.size":"10"})"), ErrorKind::bad_response},
        {"fractional limit", answer(200, R"({"m.upload.size":1.5})"), ErrorKind::bad_response},
        {"not an object", answer(200, R"([1])"), ErrorKind::bad_response},
        {"not found", answer(404, R"({"errcode":"M_UNRECOGNIZED"})"), ErrorKind::http},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.add_fault({.fault = fault::CannedResponse{c.response}, .path = config_path});
        auto got = config();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.want);
    }
}

TEST_F(MediaConfigIt, AskingWithoutASessionSendsNothing) {
    ASSERT_TRUE(testing::run_awaitable(io, client->logout()));
    // Cleared after the logout, so that whatever login and logout sent does not count and only the
    // request under test could fill the list.
    server.clear_requests();
    auto got = config();
    ASSERT_FALSE(got);
    // The missing session is noticed on the client's side, which is why the error is invalid_input
    // and not an HTTP status.
    EXPECT_EQ(got.error().kind, ErrorKind::invalid_input);
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace pomeli::mx
