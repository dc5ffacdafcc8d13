// The profile request against the fixture homeserver: the user ID travels as one path
// segment, display name and avatar are read when well-formed, and loose fields count as unset.
#include "matrix-client/src/client/client.hpp"

#include "matrix-client/src/http/http_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::mx {
namespace {

using testing::FixtureHomeserver;
namespace fault = testing::fault;

// A JSON answer for the server to give in place of its own, used to send bodies it would not
// produce itself.
testing::HttpResponse answer(int status, std::string body) {
    testing::HttpResponse response{.status = status, .body = std::move(body)};
    response.with_header("Content-Type", "application/json");
    return response;
}

// Each test starts with a client already signed in as alice.
class ProfileIt : public ::testing::Test {
  protected:
    ProfileIt() {
        alice = server.register_user("alice", "correct horse");
        auto http = HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        EXPECT_TRUE(http);
        ClientBuilder b;
        b.homeserver(*parse_url(server.base_url() + "/"))
            .http_client(*http)
            .sqlite_stores(dir.path(), SecretBuffer::copy_of("a store passphrase"))
            .blocking_executor(pool.get_executor());
        auto built = testing::run_awaitable(io, b.build());
        EXPECT_TRUE(built);
        client = *built;
        // Must equal the password given to register_user above.
        const auto pw = SecretBuffer::copy_of("correct horse");
        EXPECT_TRUE(testing::run_awaitable(
            io, client->login_password(*UserId::parse(alice), pw, "Pomeli (Linux)")));
    }
    // Waits for work still on the pool before the members it may use are destroyed.
    ~ProfileIt() override { pool.join(); }

    // Blocks until the request is done. The user ID must be one that parses, as the result is
    // dereferenced unchecked.
    std::expected<UserProfile, Error> profile(std::string_view user) {
        return testing::run_awaitable(io, client->profile(*UserId::parse(user)));
    }

    FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::string alice;
    std::shared_ptr<Client> client;
};

TEST_F(ProfileIt, ReadsTheFieldsAndDropsLooseOnes) {
    // A want of {} means that both fields are unset.
    struct Case {
        std::string_view name;
        std::string body;
        UserProfile want;
    };
    // Each field is judged on its own: an avatar that is no mxc URI is dropped while the name "A"
    // beside it is kept. An empty name is a value and not the same as an unset one, and no
    // malformed field makes the request fail.
    const Case cases[] = {
        {"both",
         R"({"displayname":"Alice","avatar_url":"mxc://localhost/abc"})",
         {"Alice", "mxc://localhost/abc"}},
        {"none", R"({})", {}},
        {"nulls", R"({"displayname":null,"avatar_url":null})", {}},
        {"wrong types", R"({"displayname":7,"avatar_url":["mxc://localhost/abc"]})", {}},
        {"empty name kept as sent", R"({"displayname":""})", {"", std::nullopt}},
        {"avatar that is no media URI",
         R"({"displayname":"A","avatar_url":"https://x/y"})",
         {"A", std::nullopt}},
        {"avatar with a path in its media ID", R"({"avatar_url":"mxc://localhost/../../etc"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Added right before the single request it is meant to answer.
        server.add_fault({.fault = fault::CannedResponse{answer(200, c.body)}});
        auto got = profile(alice);
        ASSERT_TRUE(got) << got.error().detail;
        EXPECT_EQ(*got, c.want);
    }
}

TEST_F(ProfileIt, ReadsWhatTheServerKeeps) {
    server.with_state([&](testing::HomeserverState& state) {
        testing::set_profile(state, alice, "Alice", "mxc://localhost/abc");
    });
    auto got = profile(alice);
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(*got, (UserProfile{"Alice", "mxc://localhost/abc"}));
    // No such user is registered, so this refusal is the server's own and its errcode has to come
    // through to the caller.
    auto unknown = profile("@nobody:localhost");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().errcode, "M_NOT_FOUND");
}

TEST_F(ProfileIt, NamesTheUserInOneEncodedSegment) {
    server.add_fault({.fault = fault::CannedResponse{answer(200, "{}")}});
    // The user does not exist on the server, so a canned empty profile lets the call succeed; only
    // the request sent matters here.
    ASSERT_TRUE(profile("@a/b?c:localhost"));
    const auto sent = server.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().method, "GET");
    // An unescaped slash would split the ID into two segments, and a question mark would begin the
    // query. Encoded, @ / ? : become %40 %2F %3F %3A.
    EXPECT_EQ(sent.back().path, "/_matrix/client/v3/profile/%40a%2Fb%3Fc%3Alocalhost");
}

TEST_F(ProfileIt, ServerRefusalsAndMalformedAnswersFail) {
    struct Case {
        std::string_view name;
        testing::HttpResponse response;
        ErrorKind want;
        std::string_view errcode;
    };
    // The second case has status 200 and valid JSON, but a string where an object is needed. That
    // is bad_response, not http, and there is no errcode to pass on.
    const Case cases[] = {
        {"unknown user", answer(404, R"({"errcode":"M_NOT_FOUND"})"), ErrorKind::http,
         "M_NOT_FOUND"},
        {"not an object", answer(200, R"("Alice")"), ErrorKind::bad_response, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.add_fault({.fault = fault::CannedResponse{c.response}});
        auto got = profile(alice);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.want);
        EXPECT_EQ(got.error().errcode, c.errcode);
    }
}

} // namespace
} // namespace pomeli::mx
