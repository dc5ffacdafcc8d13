// Login flows, password login, whoami and logout against the fixture homeserver over real TLS:
// what goes on the wire, what comes back, and every answer that must be refused.
#include "matrix-client/src/auth/login.hpp"
#include "matrix-client/src/auth/logout.hpp"
#include "matrix-client/src/auth/whoami.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/url.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FaultRule;
using testing::FixtureHomeserver;
using testing::FixtureHomeserverOptions;
namespace fault = testing::fault;

// The login and whoami paths pick the requests a fault applies to; the login and logout paths are
// also compared with the target the server recorded.
constexpr auto login_path = "/_matrix/client/v3/login";
constexpr auto whoami_path = "/_matrix/client/v3/account/whoami";
constexpr auto logout_path = "/_matrix/client/v3/logout";
constexpr auto display_name = "Pomeli (Linux)";

// The content type is JSON whatever the body holds, so a case like the HTML page below is refused
// for its body and not for its header.
testing::HttpResponse answer(std::string body, int status = 200) {
    testing::HttpResponse response;
    response.status = status;
    response.headers.push_back({"Content-Type", "application/json"});
    response.body = std::move(body);
    return response;
}

// Each test gets a server of its own with one registered user, and a client that trusts that
// server's root certificate. The helpers run one request to its end on `io` and hand back its
// result, so a test reads as a plain sequence of steps.
class AuthIt : public ::testing::Test {
  protected:
    explicit AuthIt(FixtureHomeserverOptions options = {}) : server(std::move(options)) {
        auto client = HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        EXPECT_TRUE(client);
        http = *client;
        homeserver = *parse_url(server.base_url() + "/");
        // Holds the full user ID that `register_user` returns, in the form `UserId::parse`
        // accepts, so tests can pass it to `login` and compare it with answers as it is.
        alice = server.register_user("alice", "correct horse");
    }

    // For IDs known to parse: the result is dereferenced without a check.
    UserId user(const std::string& text) { return *UserId::parse(text); }

    // The secret is a local of this helper and lives until `run_awaitable` has returned the
    // finished result. The timeout is a parameter so that a test of a hanging server need not wait
    // the default ten seconds.
    std::expected<MatrixSession, Error> login(const std::string& user_id, std::string_view password,
                                              std::chrono::milliseconds timeout = 10s) {
        const auto secret = SecretBuffer::copy_of(password);
        return testing::run_awaitable(io, login_with_password(*http, homeserver, timeout,
                                                              user(user_id), secret, display_name));
    }
    std::expected<LoginFlows, Error> flows() {
        return testing::run_awaitable(io, request_login_flows(*http, homeserver, 10s));
    }
    std::expected<WhoAmI, Error> whoami(const SecretBuffer& token) {
        return testing::run_awaitable(io, request_whoami(*http, homeserver, 10s, token));
    }
    std::expected<void, Error> logout(const SecretBuffer& token) {
        return testing::run_awaitable(io, request_logout(*http, homeserver, 10s, token));
    }

    // Members are destroyed from the last to the first, so this object's hold on the client goes
    // before the `io_context`, and the server goes last.
    FixtureHomeserver server;
    boost::asio::io_context io;
    std::shared_ptr<HttpClient> http;
    Url homeserver;
    std::string alice;
};

// A failed `ASSERT_FALSE` leaves this helper but not the test that called it. A test that goes on
// to read the error itself has to assert again first.
void expect_server_error(const std::expected<MatrixSession, Error>& result, int status,
                         std::string_view errcode) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::http);
    EXPECT_EQ(result.error().http_status, status);
    EXPECT_EQ(result.error().errcode, errcode);
}

TEST_F(AuthIt, PasswordLoginSendsAUserIdentifierAndAsksForNothingMore) {
    auto session = login(alice, "correct horse");
    ASSERT_TRUE(session) << session.error().detail;
    EXPECT_EQ(session->user_id.str(), alice);
    EXPECT_FALSE(session->device_id.empty());
    EXPECT_FALSE(session->access_token.empty());
    EXPECT_FALSE(session->refresh_token);

    // Taken before the whoami below adds a request of its own. The count of one also shows that
    // the login does not fetch the flows first.
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, login_path);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_FALSE(sent[0].header("authorization"));
    // No device ID proposed, no refresh token asked for: exactly these four members.
    EXPECT_EQ(json::parse(sent[0].body),
              (json{{"type", "m.login.password"},
                    {"identifier", {{"type", "m.id.user"}, {"user", alice}}},
                    {"password", "correct horse"},
                    {"initial_device_display_name", display_name}}));

    // Checks the session from the server's side: the device exists under the returned ID with the
    // name that was sent, and the token answers whoami for the same user and device.
    const auto device = server.device(alice, session->device_id);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->display_name, display_name);
    auto who = whoami(session->access_token);
    ASSERT_TRUE(who) << who.error().detail;
    EXPECT_EQ(who->user_id, alice);
    EXPECT_EQ(who->device_id, session->device_id);
}

TEST_F(AuthIt, PasswordsAndNamesReachTheServerExactlyAsTyped) {
    // Quotes, backslashes and control characters must be escaped in a JSON string; left raw, they
    // would make the parse below throw or change the value. When adding a case, mind that a hex
    // escape swallows every hex digit after it: `\xA0ssw` works because `s` is not one.
    constexpr std::string_view passwords[] = {
        "quote \" and backslash \\", "tab\tnew line\ncarriage\rbell\x07 nul-free \x1f",
        "non-ASCII: p\xC3\xA0ssw\xC3\xB6rd \xF0\x9F\x94\x91", "</script>{\"password\":\"x\"}", "x"};
    for (const auto password : passwords) {
        SCOPED_TRACE(password);
        // Registering the same name again gives the account the new password, as the login below
        // shows. The requests are cleared so that the first one recorded is this round's login.
        server.register_user("alice", password);
        server.clear_requests();
        auto session = login(alice, password);
        ASSERT_TRUE(session) << session.error().detail;
        EXPECT_EQ(json::parse(server.requests().at(0).body)["password"], password);
    }

    // The identifier and the display name are escaped the same way.
    const auto odd = server.register_user("we\"ird\\one", "pw");
    // The `login` helper sends a fixed display name, so this part builds the body directly and
    // needs no request.
    const auto name = std::string("Desk \"top\"\n\xE2\x9C\x93");
    const auto secret = SecretBuffer::copy_of(std::string_view("pw"));
    auto body = password_login_body(user(odd), secret, name);
    ASSERT_TRUE(body);
    const auto parsed = json::parse(body->view());
    EXPECT_EQ(parsed["identifier"]["user"], odd);
    EXPECT_EQ(parsed["initial_device_display_name"], name);
    EXPECT_EQ(body->size(), body->capacity()) << "the buffer was sized once, exactly";
}

TEST_F(AuthIt, TextThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
    // The byte 0xE9 opens a sequence of three bytes in UTF-8, and here the text ends after it.
    const auto bad = SecretBuffer::copy_of(std::string_view("caf\xE9"));
    auto refused = testing::run_awaitable(
        io, login_with_password(*http, homeserver, 10s, user(alice), bad, display_name));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);

    // The password is valid this time, which leaves the display name as the reason for the
    // refusal. The bytes 0xC0 0xAF are an overlong form of "/", which UTF-8 forbids even though
    // the pattern of lead and continuation byte looks right.
    const auto good = SecretBuffer::copy_of(std::string_view("correct horse"));
    refused = testing::run_awaitable(
        io, login_with_password(*http, homeserver, 10s, user(alice), good, "\xC0\xAF"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    // Covers both attempts: neither the password nor the display name got as far as a request.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthIt, LoginFailuresCarryTheServersCode) {
    const auto bob = server.register_user("bob", "hunter2");
    server.deactivate_user(bob);

    // A wrong password and an unknown user give the same status and code, so a caller cannot tell
    // from them whether the account exists.
    expect_server_error(login(alice, "wrong horse"), 403, "M_FORBIDDEN");
    expect_server_error(login("@nobody:localhost", "correct horse"), 403, "M_FORBIDDEN");
    expect_server_error(login(bob, "hunter2"), 403, "M_USER_DEACTIVATED");
    // A deactivated account is told apart only to someone who knows its password.
    expect_server_error(login(bob, "wrong"), 403, "M_FORBIDDEN");

    // The password is right here, so the refusal comes from the rate limit alone. Together with
    // the four logins above this makes the five requests counted at the end; a hidden retry would
    // raise that number.
    server.add_fault({.fault = fault::RateLimit{3000ms}, .path = login_path});
    auto limited = login(alice, "correct horse");
    expect_server_error(limited, 429, "M_LIMIT_EXCEEDED");
    // Needed although the helper has just checked the same thing, because its assertion does not
    // stop this test and the next line reads the error.
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().retry_after_ms, 3000);
    // No retry behind the caller's back: one request per attempt.
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_TRUE(server.devices(alice).empty());
}

// The short timeout is really waited out, so it sets how long this test takes. The error must be
// `timeout` and not one of the kinds used for a bad answer.
TEST_F(AuthIt, ALoginThatNeverAnswersTimesOut) {
    server.add_fault({.fault = fault::HangRequest{}, .path = login_path});
    auto hung = login(alice, "correct horse", 300ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, ErrorKind::timeout);
}

TEST_F(AuthIt, LoginAnswersThatDoNotHoldASessionAreRefused) {
    struct Case {
        std::string_view name;
        std::string body;
        // Cases that name no kind expect `bad_response`; the one over the size cap names its own.
        ErrorKind want = ErrorKind::bad_response;
    };
    // The arrays nest 70 deep inside the answer's object. The rest of that answer is a valid
    // session, so the case holds just as long as the parser's limit lies below this depth; if the
    // limit is raised, the number here has to grow with it.
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    // Cases built on a session answer break one thing and keep the other members valid, so that a
    // refusal points to that one thing. The padding of the last case is as long as the cap itself,
    // and the JSON around it takes the body over, whatever the cap's value.
    const Case cases[] = {
        {"not an object", R"(["@alice:localhost"])"},
        {"no user ID", R"({"access_token":"t","device_id":"D"})"},
        {"user ID that does not parse",
         R"({"user_id":"alice","access_token":"t","device_id":"D"})"},
        {"user ID not a string", R"({"user_id":7,"access_token":"t","device_id":"D"})"},
        {"no device ID", R"({"user_id":"@alice:localhost","access_token":"t"})"},
        {"empty device ID", R"({"user_id":"@alice:localhost","access_token":"t","device_id":""})"},
        {"device ID not a string",
         R"({"user_id":"@alice:localhost","access_token":"t","device_id":["D"]})"},
        {"no access token", R"({"user_id":"@alice:localhost","device_id":"D"})"},
        {"empty access token",
         R"({"user_id":"@alice:localhost","access_token":"","device_id":"D"})"},
        {"access token not a string",
         R"({"user_id":"@alice:localhost","access_token":{},"device_id":"D"})"},
        {"refresh token not a string",
         R"({"user_id":"@alice:localhost","access_token":"t","device_id":"D","refresh_token":1})"},
        {"nested past the limit",
         R"({"user_id":"@alice:localhost","access_token":"t","device_id":"D","x":)" + deep + "}"},
        {"not JSON", "<html>maintenance</html>"},
        {"over the size cap",
         R"({"user_id":"@alice:localhost","access_token":"t","device_id":"D","pad":")" +
             std::string(login_answer_cap, 'x') + "\"}",
         ErrorKind::body_too_large},
    };
    // Each round adds its fault and sends one login to use it up, so no canned answer is left over
    // for the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.add_fault({.fault = fault::CannedResponse{answer(c.body)}, .path = login_path});
        auto session = login(alice, "correct horse");
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind, c.want) << session.error().detail;
    }
}

// The client asks for no refresh token, as the first test shows, but a server may send one
// regardless. The values compared below come from the canned answer and not from the fixture's own
// login.
TEST_F(AuthIt, ARefreshTokenIssuedAnywayIsKept) {
    server.add_fault(
        {.fault = fault::CannedResponse{answer(R"({"user_id":"@alice:localhost",)"
                                               R"("access_token":"at","device_id":"DEV",)"
                                               R"("refresh_token":"rt","expires_in_ms":60000})")},
         .path = login_path});
    auto session = login(alice, "correct horse");
    ASSERT_TRUE(session) << session.error().detail;
    EXPECT_EQ(session->device_id, "DEV");
    EXPECT_EQ(session->access_token.view(), "at");
    ASSERT_TRUE(session->refresh_token);
    EXPECT_EQ(session->refresh_token->view(), "rt");
}

TEST_F(AuthIt, LoginFlowsListTheServersTypesAndRefuseBrokenLists) {
    auto offered = flows();
    ASSERT_TRUE(offered) << offered.error().detail;
    EXPECT_EQ(offered->types, std::vector<std::string>{"m.login.password"});

    // The comparison is of whole vectors, so the types must also come in the server's order.
    server.set_login_flows({"m.login.sso", "m.login.token"});
    offered = flows();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->types, (std::vector<std::string>{"m.login.sso", "m.login.token"}));

    // One bad entry refuses the whole list; it is not skipped. The cases are a missing list, a
    // list that is an object, an entry without a type, one with an empty type, one that is a bare
    // string, and an answer that is itself an array.
    for (const std::string_view broken :
         {R"({})", R"({"flows":{}})", R"({"flows":[{}]})", R"({"flows":[{"type":""}]})",
          R"({"flows":["m.login.password"]})", R"([])"}) {
        SCOPED_TRACE(broken);
        // The login path serves both the list of flows and the login itself, so the method narrows
        // this fault to the GET that asks for the flows.
        server.add_fault({.fault = fault::CannedResponse{answer(std::string(broken))},
                          .path = login_path,
                          .method = "GET"});
        auto refused = flows();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::bad_response);
    }
}

class SsoOnlyAuthIt : public AuthIt {
  protected:
    // The options have to reach the base constructor because the server is created there. The same
    // user is registered as in the other tests.
    SsoOnlyAuthIt() : AuthIt(FixtureHomeserverOptions::sso_only()) {}
};

TEST_F(SsoOnlyAuthIt, AServerOfSingleSignOnOnlyListsItAndRefusesPasswords) {
    auto offered = flows();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->types, std::vector<std::string>{"m.login.sso"});
    // The account and password are valid, so what is refused is the kind of login. The 400 sets
    // this apart from the 403 that a wrong password gets.
    expect_server_error(login(alice, "correct horse"), 400, "M_UNKNOWN");
}

TEST_F(AuthIt, WhoamiReportsTheTokensOwnerAsTheServerSaysIt) {
    auto session = login(alice, "correct horse");
    ASSERT_TRUE(session);

    struct Case {
        std::string_view name;
        testing::WhoamiScript script;
        std::string want_user;
        std::optional<std::string> want_device;
    };
    // The answer is passed on even when it names another user or device than the session does;
    // comparing the two is left to the caller. An empty device ID reads as none here, while a
    // login answer with an empty one is refused.
    const Case cases[] = {
        {"no device ID", {.omit_device_id = true}, alice, std::nullopt},
        {"another user",
         {.user_id = "@mallory:localhost"},
         "@mallory:localhost",
         session->device_id},
        {"another device", {.device_id = "OTHER"}, alice, "OTHER"},
        {"empty device ID", {.device_id = ""}, alice, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script_whoami(c.script);
        auto who = whoami(session->access_token);
        ASSERT_TRUE(who) << who.error().detail;
        EXPECT_EQ(who->user_id, c.want_user);
        EXPECT_EQ(who->device_id, c.want_device);
    }
    // Takes the last script away, so that the requests below do not run under it.
    server.script_whoami(std::nullopt);

    // A device ID may be absent, but one of the wrong type is refused. The user ID must be there
    // and must parse, which "mallory" without its "@" and server name does not.
    for (const std::string_view broken :
         {R"({"device_id":"D"})", R"({"user_id":"mallory","device_id":"D"})",
          R"({"user_id":"@alice:localhost","device_id":5})", R"("@alice:localhost")"}) {
        SCOPED_TRACE(broken);
        // The fault has to be spent by the one request that follows, since the check of the
        // revoked token after the loop expects the server's own answer again.
        server.add_fault(
            {.fault = fault::CannedResponse{answer(std::string(broken))}, .path = whoami_path});
        auto refused = whoami(session->access_token);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::bad_response);
    }

    // Revoked at the server alone: the session still holds the token and sends it once more. The
    // last recorded request shows that it went out unchanged as a bearer token, so the 401 is
    // about the token and not about a missing header.
    ASSERT_TRUE(server.revoke_access_token(session->access_token.view()));
    auto revoked = whoami(session->access_token);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().http_status, 401);
    EXPECT_EQ(revoked.error().errcode, "M_UNKNOWN_TOKEN");
    EXPECT_EQ(server.requests().back().header("authorization"),
              "Bearer " + std::string(session->access_token.view()));
}

// The session object is untouched by a logout, which lets the second half send the same token
// again.
TEST_F(AuthIt, LogoutEndsTheDeviceAndAnUnknownTokenIsReturnedAsSuch) {
    auto session = login(alice, "correct horse");
    ASSERT_TRUE(session);
    auto done = logout(session->access_token);
    ASSERT_TRUE(done) << done.error().detail;
    EXPECT_EQ(server.requests().back().method, "POST");
    EXPECT_EQ(server.requests().back().target, logout_path);
    EXPECT_TRUE(server.devices(alice).empty());
    const auto ended = server.logged_out_devices();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].user_id, alice);
    EXPECT_EQ(ended[0].device_id, session->device_id);

    // A token the server no longer knows is reported as an error with its code and not turned into
    // success, so a caller can decide whether that counts as logged out. The count of ended
    // devices stays at one, as the second attempt ended nothing.
    auto again = logout(session->access_token);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::http);
    EXPECT_EQ(again.error().errcode, "M_UNKNOWN_TOKEN");
    EXPECT_EQ(server.logged_out_devices().size(), 1u);
}

} // namespace
} // namespace pomeli::mx
