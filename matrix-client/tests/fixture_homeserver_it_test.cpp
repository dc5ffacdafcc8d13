// The fixture homeserver as a client sees it, through plain libcurl easy handles that trust
// its throwaway CA: each endpoint's answers, each scripted fault, certificates, connections.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "testing/homeserver/matrix_json.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pomeli::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Generous: only a broken server would take this long, and no test measures time with it.
constexpr auto settle = 10s;

// Gives each test a server of its own and one client that keeps its connection between calls.
// Tests that count connections rely on this: several calls in a row through `call` are expected to
// leave the server with a single accepted connection.
class FixtureHomeserverTest : public ::testing::Test {
  protected:
    Reply call(const Call& c) { return client.call(server.base_url(), c); }

    FixtureHomeserver server;
    // Built from the server's CA, so the server must stay declared above it; members are
    // constructed in the order of declaration.
    HttpsClient client{server.ca_pem()};
};

// Checks the transfer before the answer, so a connection failure is not mistaken for a wrong
// reply. The ASSERT protects the lookups below it, which need a JSON object; it leaves this helper
// only, and the calling test goes on.
void expect_matrix_error(const Reply& reply, long status, std::string_view errcode) {
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, status) << reply.body;
    const auto body = reply.json_body();
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_EQ(body.value("errcode", ""), errcode) << reply.body;
    EXPECT_TRUE(body.contains("error")) << reply.body;
}

TEST_F(FixtureHomeserverTest, VersionsAdvertiseSimplifiedSlidingSync) {
    const auto reply = call({.path = "/_matrix/client/versions"});
    // Without a completed transfer there is no body to parse, so the test stops here.
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const auto body = reply.json_body();
    ASSERT_TRUE(body["versions"].is_array());
    EXPECT_FALSE(body["versions"].empty());
    // Compared as a JSON value, so a string "true" or the number 1 would not pass for the boolean.
    EXPECT_EQ(body["unstable_features"]["org.matrix.simplified_msc3575"], json(true));
}

TEST_F(FixtureHomeserverTest, PasswordLoginGivesATokenThatWhoamiKnows) {
    const auto user_id = server.register_user("alice", "correct horse");
    // Written out in full because it sends a display name for the device, which login_call does
    // not.
    const auto login =
        call({.method = "POST",
              .path = "/_matrix/client/v3/login",
              .body = json{{"type", "m.login.password"},
                           {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                           {"password", "correct horse"},
                           {"initial_device_display_name", "Portatile"}}
                          .dump()});
    ASSERT_EQ(login.status, 200) << login.body;
    const auto body = login.json_body();
    EXPECT_EQ(body["user_id"], user_id);
    const auto token = body["access_token"].get<std::string>();
    const auto device_id = body["device_id"].get<std::string>();
    const auto whoami = call({.path = "/_matrix/client/v3/account/whoami", .access_token = token});
    EXPECT_EQ(whoami.status, 200);
    // Comparing the whole object also fails if whoami answers with a key too many. The device ID
    // was made up by the server at login, so the two answers must agree on it.
    EXPECT_EQ(whoami.json_body(), (json{{"user_id", user_id}, {"device_id", device_id}}));
}

// Builds the request without sending it, so a test can send it to any server or take just its
// body. `user` may be a bare name or a full user ID. Without a device ID the key is left out, and
// the server then chooses one.
Call login_call(const std::string& user, const std::string& password,
                std::optional<std::string> device_id = std::nullopt) {
    json body = {{"type", "m.login.password"},
                 {"identifier", {{"type", "m.id.user"}, {"user", user}}},
                 {"password", password}};
    if (device_id)
        body["device_id"] = *device_id;
    return Call{.method = "POST", .path = "/_matrix/client/v3/login", .body = body.dump()};
}

TEST_F(FixtureHomeserverTest, VersionsFollowTheConfiguredFeatures) {
    // Turning a feature off keeps its key with the value false, while std::nullopt further down
    // removes the key. A client can meet both forms and has to treat them alike.
    server.set_unstable_feature("org.matrix.simplified_msc3575", false);
    server.set_unstable_feature("org.example.other", true);
    auto body = call({.path = "/_matrix/client/versions"}).json_body();
    EXPECT_EQ(body["unstable_features"],
              (json{{"org.matrix.simplified_msc3575", false}, {"org.example.other", true}}));

    server.set_unstable_feature("org.matrix.simplified_msc3575", std::nullopt);
    body = call({.path = "/_matrix/client/versions"}).json_body();
    EXPECT_FALSE(body["unstable_features"].contains("org.matrix.simplified_msc3575"));

    // Options given at construction replace the defaults rather than add to them: the answer holds
    // the one version and an empty feature object.
    FixtureHomeserver other({.versions = {"v1.11"}, .unstable_features = {}});
    const auto reply =
        HttpsClient(other.ca_pem()).call(other.base_url(), {.path = "/_matrix/client/versions"});
    EXPECT_EQ(reply.json_body(),
              (json{{"versions", {"v1.11"}}, {"unstable_features", json::object()}}));
}

TEST_F(FixtureHomeserverTest, LoginFlowsOfferPassword) {
    const auto reply = call({.path = "/_matrix/client/v3/login"});
    EXPECT_EQ(reply.status, 200);
    // The number of braces matters to nlohmann's json: a list of pairs whose first parts are
    // strings becomes an object, and the extra pair around it makes an array of one such object.
    EXPECT_EQ(reply.json_body(), (json{{"flows", {{{"type", "m.login.password"}}}}}));
}

TEST_F(FixtureHomeserverTest, LoginAcceptsFullUserIdsAndKeepsDevices) {
    const auto user_id = server.register_user("bob", "hunter2");

    // The full user ID and the bare name used further down lead to the same account. The device ID
    // that the client chose comes back unchanged.
    const auto chosen = call(login_call(user_id, "hunter2", "MYDEVICE"));
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    EXPECT_EQ(chosen.json_body()["device_id"], "MYDEVICE");
    EXPECT_EQ(chosen.json_body()["user_id"], user_id);

    const auto generated = call(login_call("bob", "hunter2"));
    ASSERT_EQ(generated.status, 200) << generated.body;
    const auto generated_id = generated.json_body()["device_id"].get<std::string>();
    // With no device ID in the request, each of these checks rules out a shortcut: an empty ID, or
    // reusing the device that is already there.
    EXPECT_FALSE(generated_id.empty());
    EXPECT_NE(generated_id, "MYDEVICE");
    // Two devices of one user hold separate tokens, so ending one session leaves the other alone.
    EXPECT_NE(generated.json_body()["access_token"], chosen.json_body()["access_token"]);

    // Logging in again on a known device replaces that device's token.
    const auto again = call(login_call("bob", "hunter2", "MYDEVICE"));
    ASSERT_EQ(again.status, 200);
    // The token from the first login on this device. The login above gave the device a new one, so
    // the old one must now be unknown.
    const auto old_token = chosen.json_body()["access_token"].get<std::string>();
    expect_matrix_error(
        call({.path = "/_matrix/client/v3/account/whoami", .access_token = old_token}), 401,
        "M_UNKNOWN_TOKEN");
}

TEST_F(FixtureHomeserverTest, LoginKeepsTheDeviceDisplayName) {
    const auto user_id = server.register_user("carol", "pw");
    json body = {{"type", "m.login.password"},
                 {"identifier", {{"type", "m.id.user"}, {"user", "carol"}}},
                 {"password", "pw"},
                 {"device_id", "DESK"},
                 {"initial_device_display_name", "Pomeli su Linux"}};
    ASSERT_EQ(
        call({.method = "POST", .path = "/_matrix/client/v3/login", .body = body.dump()}).status,
        200);
    // Read from the server object, not over HTTP, to see what the login stored. The ASSERT keeps
    // the next line from dereferencing an empty result.
    const auto device = server.device(user_id, "DESK");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->display_name, "Pomeli su Linux");

    // A known device keeps its name when a later login names it differently.
    body["initial_device_display_name"] = "Altro";
    ASSERT_EQ(
        call({.method = "POST", .path = "/_matrix/client/v3/login", .body = body.dump()}).status,
        200);
    // The second login reuses the same body with another name, so the device ID is the same and
    // the stored name has to survive.
    EXPECT_EQ(server.device(user_id, "DESK")->display_name, "Pomeli su Linux");
}

TEST_F(FixtureHomeserverTest, LoginRefusesBadRequestsAsAHomeserverDoes) {
    server.register_user("dave", "right");
    // The body is raw text rather than JSON so that rows can hold input which is not JSON at all.
    struct Case {
        std::string_view name;
        std::string body;
        long status;
        std::string_view errcode;
    };
    // A valid identifier for the registered user, shared by the rows that break something else, so
    // that the identifier is never the reason for their refusal.
    const json identifier = {{"type", "m.id.user"}, {"user", "dave"}};
    // The error codes go by kind: text that does not parse is M_NOT_JSON, a wrong type of value is
    // M_BAD_JSON, a missing key is M_MISSING_PARAM, and a login or identifier type that is not
    // supported is M_UNKNOWN. A wrong password and an unknown user get the same answer, so a reply
    // does not tell whether an account exists.
    const Case cases[] = {
        {"wrong password", login_call("dave", "wrong").body.value(), 403, "M_FORBIDDEN"},
        {"unknown user", login_call("nobody", "right").body.value(), 403, "M_FORBIDDEN"},
        {"user of another server", login_call("@dave:elsewhere.example", "right").body.value(), 403,
         "M_FORBIDDEN"},
        {"not JSON", "{type:", 400, "M_NOT_JSON"},
        {"empty body", "", 400, "M_NOT_JSON"},
        {"not an object", "[1,2]", 400, "M_BAD_JSON"},
        {"no type", json{{"identifier", identifier}, {"password", "right"}}.dump(), 400,
         "M_MISSING_PARAM"},
        {"unknown type",
         json{{"type", "m.login.token"}, {"identifier", identifier}, {"token", "x"}}.dump(), 400,
         "M_UNKNOWN"},
        {"no identifier", json{{"type", "m.login.password"}, {"password", "right"}}.dump(), 400,
         "M_MISSING_PARAM"},
        {"third-party identifier",
         json{
             {"type", "m.login.password"},
             {"identifier", {{"type", "m.id.thirdparty"}, {"medium", "email"}, {"address", "a@b"}}},
             {"password", "right"}}
             .dump(),
         400, "M_UNKNOWN"},
        {"no password", json{{"type", "m.login.password"}, {"identifier", identifier}}.dump(), 400,
         "M_MISSING_PARAM"},
        {"password not a string",
         json{{"type", "m.login.password"}, {"identifier", identifier}, {"password", 7}}.dump(),
         400, "M_BAD_JSON"},
        {"device ID not a string",
         json{{"type", "m.login.password"},
              {"identifier", identifier},
              {"password", "right"},
              {"device_id", 1}}
             .dump(),
         400, "M_BAD_JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_matrix_error(
            call({.method = "POST", .path = "/_matrix/client/v3/login", .body = c.body}), c.status,
            c.errcode);
    }
}

TEST_F(FixtureHomeserverTest, LogoutEndsTheTokenAndTheDevice) {
    // The device is named at login so that its removal can be checked afterwards.
    const auto user_id = server.register_user("erin", "pw");
    const auto login = call(login_call("erin", "pw", "PHONE")).json_body();
    const auto token = login["access_token"].get<std::string>();

    const auto logout = call({.method = "POST",
                              .path = "/_matrix/client/v3/logout",
                              .body = "{}",
                              .access_token = token});
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(logout.json_body(), json::object());
    // Logging out removes the device together with its token, unlike a revoked token, which leaves
    // the device in place.
    EXPECT_FALSE(server.device(user_id, "PHONE"));
    expect_matrix_error(call({.path = "/_matrix/client/v3/account/whoami", .access_token = token}),
                        401, "M_UNKNOWN_TOKEN");
    // Logging out twice is an error: the token was spent by the first logout and no longer names a
    // session.
    expect_matrix_error(
        call({.method = "POST", .path = "/_matrix/client/v3/logout", .access_token = token}), 401,
        "M_UNKNOWN_TOKEN");
}

TEST_F(FixtureHomeserverTest, DeactivationEndsSessionsAndRevocationKeepsTheDevice) {
    const auto user_id = server.register_user("frank", "pw");
    // Two sessions of one user, so that the test can end one and see that the other still works.
    const auto first = call(login_call("frank", "pw", "LAPTOP")).json_body();
    const auto second = call(login_call("frank", "pw", "PHONE")).json_body();
    const auto whoami = [&](const json& login) {
        return call({.path = "/_matrix/client/v3/account/whoami",
                     .access_token = login["access_token"].get<std::string>()});
    };

    // Revoking touches a single token. The first session ends, its device stays listed, and the
    // second session is not affected.
    EXPECT_TRUE(server.revoke_access_token(first["access_token"].get<std::string>()));
    expect_matrix_error(whoami(first), 401, "M_UNKNOWN_TOKEN");
    EXPECT_TRUE(server.device(user_id, "LAPTOP")) << "a revoked token leaves its device";
    EXPECT_EQ(whoami(second).status, 200);

    // Deactivation works on the account: the remaining token dies and both devices go, including
    // the one whose token was revoked earlier.
    server.deactivate_user(user_id);
    expect_matrix_error(whoami(second), 401, "M_UNKNOWN_TOKEN");
    EXPECT_TRUE(server.devices(user_id).empty());
    // The password is correct, so the refusal must name the deactivation and not read as a failed
    // login.
    expect_matrix_error(call(login_call("frank", "pw")), 403, "M_USER_DEACTIVATED");
    EXPECT_TRUE(server.logged_out_devices().empty()) << "only a logout counts as one";
}

TEST(FixtureHomeserverPresets, SsoOnlyAndNoSlidingSyncServers) {
    // A server for clients that look for password login and must cope without it: its flows list
    // holds single sign-on alone.
    FixtureHomeserver sso(FixtureHomeserverOptions::sso_only());
    HttpsClient client(sso.ca_pem());
    EXPECT_EQ(client.call(sso.base_url(), {.path = "/_matrix/client/v3/login"}).json_body(),
              (json{{"flows", {{{"type", "m.login.sso"}}}}}));

    FixtureHomeserver plain(FixtureHomeserverOptions::without_sliding_sync());
    HttpsClient other(plain.ca_pem());
    const auto versions =
        other.call(plain.base_url(), {.path = "/_matrix/client/versions"}).json_body();
    // The key is missing, not false, as on a server that has never heard of the feature. Password
    // login is still offered, so nothing but sync differs for the client.
    EXPECT_FALSE(versions["unstable_features"].contains("org.matrix.simplified_msc3575"));
    EXPECT_EQ(other.call(plain.base_url(), {.path = "/_matrix/client/v3/login"}).json_body(),
              (json{{"flows", {{{"type", "m.login.password"}}}}}));
}

TEST_F(FixtureHomeserverTest, AuthenticatedEndpointsWantAKnownToken) {
    // One endpoint that reads and one that acts, so the token check is seen to work for both
    // methods.
    const std::pair<std::string, std::string> endpoints[] = {
        {"GET", "/_matrix/client/v3/account/whoami"}, {"POST", "/_matrix/client/v3/logout"}};
    // Three ways to lack a session. No header and a header of another scheme both count as a
    // missing token; a token that was sent but matches nothing is unknown. A client reacts
    // differently to the two codes, so they must not be mixed up.
    for (const auto& [method, path] : endpoints) {
        SCOPED_TRACE(path);
        expect_matrix_error(call({.method = method, .path = path}), 401, "M_MISSING_TOKEN");
        expect_matrix_error(call({.method = method, .path = path, .access_token = "nope"}), 401,
                            "M_UNKNOWN_TOKEN");
        expect_matrix_error(
            call({.method = method, .path = path, .headers = {"Authorization: Basic abc"}}), 401,
            "M_MISSING_TOKEN");
    }
}

TEST_F(FixtureHomeserverTest, TheOlderQueryParameterTokenIsAcceptedToo) {
    const auto user_id = server.register_user("frank", "pw");
    const auto token =
        call(login_call("frank", "pw")).json_body()["access_token"].get<std::string>();
    // No access_token is set in the Call, so the query parameter alone identifies the user.
    const auto reply = call({.path = "/_matrix/client/v3/account/whoami?access_token=" + token});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json_body()["user_id"], user_id);
}

TEST_F(FixtureHomeserverTest, UnknownEndpointsAreUnrecognized) {
    expect_matrix_error(call({.path = "/_matrix/client/v3/nothing/here"}), 404, "M_UNRECOGNIZED");
    expect_matrix_error(call({.path = "/"}), 404, "M_UNRECOGNIZED");
    // The path exists but not for this method, so the answer is 405 rather than 404, and `Allow`
    // lists the methods that would work.
    const auto wrong_method = call({.method = "DELETE", .path = "/_matrix/client/v3/login"});
    expect_matrix_error(wrong_method, 405, "M_UNRECOGNIZED");
    EXPECT_EQ(wrong_method.header("allow"), "GET, POST");
}

TEST_F(FixtureHomeserverTest, RequestLogKeepsMethodPathHeadersAndBody) {
    // No user holds this token, and the reply is not looked at: a request is logged with all its
    // parts whatever the server answers to it.
    call({.method = "POST",
          .path = "/_matrix/client/v3/logout?x=%20y",
          .body = R"({"a":1})",
          .headers = {"X-Probe: 42"},
          .access_token = "secret-token"});
    const auto log = server.requests();
    // Asserted because the checks below index the first entry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    // The target keeps the request as sent. The path is the same without its query, and the query
    // is already decoded: `%20y` becomes a space and `y`.
    EXPECT_EQ(log[0].target, "/_matrix/client/v3/logout?x=%20y");
    EXPECT_EQ(log[0].path, "/_matrix/client/v3/logout");
    EXPECT_EQ(log[0].query.at("x"), " y");
    // Looked up by lower-case names although the client sent `X-Probe` with capitals, so the case
    // used by the sender does not matter.
    EXPECT_EQ(log[0].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(log[0].header("x-probe"), "42");
    EXPECT_EQ(log[0].body, R"({"a":1})");
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FixtureHomeserverTest, RoutesHandPercentDecodedSegments) {
    // Names in braces match one path segment each, and the handler finds their values under those
    // names in `params`.
    server.add_route("GET", "/_matrix/client/v3/rooms/{roomId}/state/{eventType}",
                     [](RequestContext& context) {
                         return json_response(200, {{"room", context.params["roomId"]},
                                                    {"type", context.params["eventType"]}});
                     });
    const auto reply =
        call({.path = "/_matrix/client/v3/rooms/%21a%2Fb%3Aexample.org/state/m.room.name"});
    // The path is split at its slashes before it is decoded. `%21a%2Fb%3Aexample.org` thus stays
    // one segment and arrives as `!a/b:example.org`; decoding first would have cut the room ID in
    // two.
    EXPECT_EQ(reply.json_body(), (json{{"room", "!a/b:example.org"}, {"type", "m.room.name"}}));
    // A broken escape makes the path match no route, so it is a 404 like any unknown path. An
    // empty segment does not match a name in braces either.
    expect_matrix_error(call({.path = "/_matrix/client/v3/rooms/%zz/state/x"}), 404,
                        "M_UNRECOGNIZED");
    expect_matrix_error(call({.path = "/_matrix/client/v3/rooms//state/x"}), 404, "M_UNRECOGNIZED");
}

TEST_F(FixtureHomeserverTest, DeferredRoutesAnswerWhenTheTestSays) {
    // Guards `pending`, which the route's handler fills while the answering thread looks at it.
    std::mutex mutex;
    std::optional<Responder> pending;
    server.add_deferred_route("GET", "/wait", [&](RequestContext&, Responder responder) {
        std::lock_guard lock(mutex);
        pending = std::move(responder);
    });
    // A separate thread has to answer, because the call below blocks this one until the reply
    // arrives.
    std::thread answerer([&] {
        // The deadline lets the thread finish, and the join return, even if the request never
        // reaches the route.
        const auto give_up = std::chrono::steady_clock::now() + settle;
        while (std::chrono::steady_clock::now() < give_up) {
            // Sleeps before taking the lock, so the handler is not kept waiting for the mutex; the
            // lock is released at the end of each round.
            std::this_thread::sleep_for(5ms);
            std::lock_guard lock(mutex);
            // Answers twice on purpose. The first answer is the one that counts, and the second
            // must be dropped: written to the connection, it would be read as the reply to the
            // next request.
            if (pending) {
                (*pending)(json_response(200, {{"late", true}}));
                (*pending)(json_response(500, {{"twice", true}}));
                return;
            }
        }
    });
    const auto reply = call({.path = "/wait"});
    answerer.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json_body(), (json{{"late", true}}));
    // The connection serves the next request as usual.
    EXPECT_EQ(call({.path = "/_matrix/client/versions"}).status, 200);
    // Still the first connection, so the late answer and the ignored second one left it fit for
    // use.
    EXPECT_EQ(server.accepted_connections(), 1u);
}

TEST_F(FixtureHomeserverTest, ConnectionsAreKeptAlive) {
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(call({.path = "/_matrix/client/versions"}).status, 200);
    // Three requests, one accepted connection: the server must keep it open between answers and
    // curl must reuse it.
    EXPECT_EQ(server.accepted_connections(), 1u);
    EXPECT_EQ(server.open_connections(), 1u);

    // The server has to honour the client's wish to close. The check waits instead of reading the
    // count at once, because the close may come a moment after the client has its reply.
    ASSERT_EQ(call({.path = "/_matrix/client/versions", .headers = {"Connection: close"}}).status,
              200);
    EXPECT_TRUE(server.wait_for_open_connections(0, settle));
}

// Faults, as the client sees them.

TEST_F(FixtureHomeserverTest, AnsweringFaultsReachTheClient) {
    const std::string path = "/_matrix/client/versions";
    // The wait is told twice: exactly in the body, as 2500 milliseconds, and in whole seconds in
    // the header. 2.5 s is rounded up to 3, so a client that goes by the header does not come back
    // too early.
    server.add_fault({.fault = fault::RateLimit{2500ms}, .path = path});
    auto reply = call({.path = path});
    expect_matrix_error(reply, 429, "M_LIMIT_EXCEEDED");
    EXPECT_EQ(reply.json_body()["retry_after_ms"], 2500);
    EXPECT_EQ(reply.header("retry-after"), "3");

    server.add_fault({.fault = fault::ServerError{503}, .path = path});
    expect_matrix_error(call({.path = path}), 503, "M_UNKNOWN");

    // The redirects come first and then 300 and 304, which share the 3xx range. The client sees
    // the status itself each time, so it does not follow the location.
    for (const int status : {301, 302, 303, 307, 308, 300, 304}) {
        SCOPED_TRACE(status);
        server.add_fault({.fault = fault::Redirect{status, "/elsewhere?x=1"}, .path = path});
        reply = call({.path = path});
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.header("location"), "/elsewhere?x=1");
    }
    // An empty location must get through as well and not turn into some other answer.
    server.add_fault({.fault = fault::Redirect{302, ""}, .path = path});
    reply = call({.path = path});
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("location"), "");

    // A canned response replaces the endpoint's own answer entirely: this body has an empty
    // version list and lacks the features that the endpoint would send.
    server.add_fault({.fault = fault::CannedResponse{{.status = 200, .body = R"({"versions":[]})"}},
                      .path = path});
    reply = call({.path = path});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"versions":[]})");

    // All of them were one-shot, and none broke the connection.
    EXPECT_EQ(call({.path = path}).status, 200);
    EXPECT_EQ(server.accepted_connections(), 1u);
}

TEST_F(FixtureHomeserverTest, DelayedRequestsAnswerLate) {
    // With no path named, the fault takes the next request whatever it asks for.
    server.add_fault({.fault = fault::Delay{300ms}});
    const auto start = std::chrono::steady_clock::now();
    const auto reply = call({.path = "/_matrix/client/v3/login"});
    EXPECT_EQ(reply.status, 200);
    // A lower bound only: the fault must hold the answer back at least this long.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(FixtureHomeserverTest, OversizedBodiesArriveInFull) {
    // The first two sizes lie on either side of the 64 KiB mark, and 3 << 20 is 3145728 bytes,
    // large enough to take many reads to arrive.
    for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}, std::size_t{3 << 20}}) {
        SCOPED_TRACE(size);
        server.add_fault({.fault = fault::OversizedBody{size}});
        auto reply = call({.path = "/_matrix/client/versions"});
        ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), size);
        EXPECT_EQ(reply.header("content-length"), std::to_string(size));
        // The padding must not spoil the JSON, so that a client which rejects the body does so for
        // its size and not for its syntax.
        EXPECT_TRUE(reply.json_body().is_object()) << "the body is valid JSON";

        // The same size without an announced length. A client that checks Content-Length
        // beforehand gets no warning here and has to count the bytes as they arrive.
        server.add_fault({.fault = fault::OversizedBody{size, false}});
        reply = call({.path = "/_matrix/client/versions"});
        ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.body.size(), size);
        EXPECT_EQ(reply.header("content-length"), "");
    }
}

TEST_F(FixtureHomeserverTest, BrokenConnectionsFailTheTransfer) {
    // The head promises more than is sent: the status arrives and 100 bytes follow, then the
    // connection ends. curl reports an error although the status is 200, so a client that looks at
    // the status alone would accept half a body.
    server.add_fault({.fault = fault::TruncatedBody{1000, 100}});
    auto reply = call({.path = "/_matrix/client/versions"});
    EXPECT_NE(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), 100u);

    // Here the connection goes before any answer, so there is not even a status.
    server.add_fault({.fault = fault::DropConnection{}});
    reply = call({.path = "/_matrix/client/versions"});
    EXPECT_NE(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 0);

    EXPECT_TRUE(server.wait_for_open_connections(0, settle));
    EXPECT_EQ(server.requests().size(), 2u) << "faulted requests are logged too";
}

TEST_F(FixtureHomeserverTest, HungRequestsTimeOutAndTheirConnectionCloses) {
    // The request is taken and never answered, so the client's own timeout of 200 ms is the one
    // thing that ends the call.
    server.add_fault({.fault = fault::HangRequest{}});
    const auto reply = call({.path = "/_matrix/client/versions", .timeout_ms = 200});
    EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
    // Once the client has gone, the server must let go of the connection as well, or each hung
    // request would leave one open.
    EXPECT_TRUE(server.wait_for_open_connections(0, settle));
}

TEST(FixtureHomeserverLifetime, StoppingTheServerEndsHungAndIdleConnections) {
    // Held by pointer so that the test can destroy the server while the clients are still
    // connected.
    auto server = std::make_unique<FixtureHomeserver>();
    server->add_fault({.fault = fault::HangRequest{}, .path = "/hang"});
    // Copied out beforehand: the other thread uses both, and the server that gave them is
    // destroyed further down.
    const std::string ca = server->ca_pem();
    const std::string base_url = server->base_url();

    // One idle keep-alive connection and one request that would never be answered.
    HttpsClient idle(ca);
    ASSERT_EQ(idle.call(base_url, {.path = "/_matrix/client/versions"}).status, 200);
    // Written by the client thread and read after its join, so it needs no lock.
    Reply hung;
    // The timeout of 60000 ms is long on purpose. If stopping the server did not end the request,
    // the thread would run into the timeout, and the last check would notice.
    std::thread client(
        [&] { hung = HttpsClient(ca).call(base_url, {.path = "/hang", .timeout_ms = 60000}); });
    const auto give_up = std::chrono::steady_clock::now() + settle;
    // Both requests must have reached the server before it is stopped; otherwise the second might
    // fail to connect at all, which would prove nothing about a hung one.
    while (server->requests().size() < 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->open_connections(), 2u);

    // Destruction must not wait for the request that will never be answered, nor for the idle
    // connection.
    server.reset();
    client.join();
    EXPECT_NE(hung.code, CURLE_OK);
    EXPECT_NE(hung.code, CURLE_OPERATION_TIMEDOUT) << "the server's stop must end the request";
}

TEST_F(FixtureHomeserverTest, CancelledRequestsFreeTheirConnection) {
    // One request that gets no answer and one whose answer is a minute away. In both the client
    // leaves first, and a delay still running must not hold its connection open.
    for (const Fault& fault : {Fault{fault::HangRequest{}}, Fault{fault::Delay{60s}}}) {
        server.add_fault({.fault = fault});
        // Gives up as soon as the server has logged the request, so the cancellation comes while
        // the server is holding it and not before it was sent.
        const auto reply = call({.path = "/_matrix/client/versions",
                                 .abort_when = [&] { return !server.requests().empty(); }});
        EXPECT_EQ(reply.code, CURLE_ABORTED_BY_CALLBACK);
        EXPECT_TRUE(server.wait_for_open_connections(0, settle));
        // Needed for the next round: with an old entry still in the log, the abort condition would
        // be true from the start and the transfer would end before the server saw it.
        server.clear_requests();
    }
}

TEST_F(FixtureHomeserverTest, FaultsHitOnlyTheRequestsTheyName) {
    const std::string versions = "/_matrix/client/versions";
    const std::string login = "/_matrix/client/v3/login";
    // Fails the next two requests for this path. The login request in between goes through and
    // does not use up one of the two.
    server.add_fault({.fault = fault::ServerError{502}, .path = versions, .times = 2});
    EXPECT_EQ(call({.path = login}).status, 200);
    EXPECT_EQ(call({.path = versions}).status, 502);
    EXPECT_EQ(call({.path = versions}).status, 502);
    EXPECT_EQ(call({.path = versions}).status, 200);

    // Path and method must both match: a GET on the same path passes. The POST then names a user
    // who does not exist, so the 500 in place of a 403 shows that the fault answers before the
    // endpoint does.
    server.add_fault({.fault = fault::ServerError{500}, .path = login, .method = "POST"});
    EXPECT_EQ(call({.path = login}).status, 200);
    EXPECT_EQ(call(login_call("x", "y")).status, 500);

    // The next N requests, whatever they are.
    server.add_fault({.fault = fault::ServerError{504}, .times = 2});
    // One request to each path uses up the two, so the count runs across paths when none is named.
    EXPECT_EQ(call({.path = login}).status, 504);
    EXPECT_EQ(call({.path = versions}).status, 504);
    EXPECT_EQ(call({.path = versions}).status, 200);

    // Every matching request until cleared.
    server.add_fault({.fault = fault::RateLimit{}, .path = versions, .times = std::nullopt});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call({.path = versions}).status, 429);
    server.clear_faults();
    EXPECT_EQ(call({.path = versions}).status, 200);
}

TEST_F(FixtureHomeserverTest, RequestsThatCannotBeFramedAreRefused) {
    // A chunked body is refused, never read as if it were the next request.
    auto reply = call({.method = "POST",
                       .path = "/_matrix/client/v3/login",
                       .body = "{}",
                       .headers = {"Transfer-Encoding: chunked"}});
    // Read as plain text, the chunks would look like the start of another request. Demanding a
    // length avoids that.
    EXPECT_EQ(reply.status, 411);

    // Small limits let the test cross them with short input: a body of 2000 bytes against 1024,
    // then a header of 4000 characters against 2048.
    FixtureHomeserver small({.max_head_bytes = 2048, .max_body_bytes = 1024});
    HttpsClient client_of_small(small.ca_pem());
    reply = client_of_small.call(
        small.base_url(),
        {.method = "POST", .path = "/_matrix/client/v3/login", .body = std::string(2000, 'x')});
    expect_matrix_error(reply, 413, "M_TOO_LARGE");
    reply =
        client_of_small.call(small.base_url(), {.path = "/_matrix/client/versions",
                                                .headers = {"X-Big: " + std::string(4000, 'y')}});
    // The header alone passes the limit for the head, which has its own status, 431, apart from
    // the 413 for a body.
    EXPECT_EQ(reply.status, 431);
    // A body within the limit, sent after the server's go-ahead.
    reply = client_of_small.call(small.base_url(), {.method = "POST",
                                                    .path = "/_matrix/client/v3/login",
                                                    .body = std::string(1000, ' ') + "{}",
                                                    .headers = {"Expect: 100-continue"}});
    // 1000 spaces and `{}` make 1002 bytes, under the limit of 1024. Leading spaces are valid
    // JSON, so the server reads an empty object and misses its login type. Getting that far shows
    // that the whole body arrived after the go-ahead.
    expect_matrix_error(reply, 400, "M_MISSING_PARAM");
}

// Certificates.

TEST(FixtureHomeserverCertificates, TheCaFileIsTrustedToo) {
    FixtureHomeserver server;
    EXPECT_EQ(server.ca_file().filename(), "ca.pem");
    // A plain curl handle instead of HttpsClient, because this test is about the CA as a file
    // given by path, while HttpsClient takes it as text.
    CurlPtr curl(curl_easy_init());
    const auto url = server.url("/_matrix/client/versions");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, server.ca_file().c_str());
    // Swallows the body, which curl would otherwise print to standard output. Returning the full
    // size tells curl that all of it was handled; less would fail the transfer. The unary plus
    // turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
}

TEST(FixtureHomeserverCertificates, UntrustedOrWrongHostCertificatesFailVerification) {
    FixtureHomeserver server;
    const Call versions{.path = "/_matrix/client/versions"};
    EXPECT_EQ(HttpsClient("").call(server.base_url(), versions).code,
              CURLE_PEER_FAILED_VERIFICATION)
        << "without the throwaway root the system store must refuse it";

    // Neither the name nor the address is the one in the server's URL, so both kinds of mismatch
    // are covered.
    for (const std::string host : {"wrong.example", "127.0.0.2"}) {
        SCOPED_TRACE(host);
        // Signed by the same CA that the client trusts. The chain is therefore in order, and the
        // host is the one thing left for verification to refuse.
        FixtureHomeserver wrong({.certificate_host = host, .ca = server.ca()});
        EXPECT_EQ(wrong.ca_pem(), server.ca_pem());
        const auto reply = HttpsClient(server.ca_pem()).call(wrong.base_url(), versions);
        EXPECT_EQ(reply.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(reply.code);
    }
}

TEST(FixtureHomeserverParallel, ManyServersRunSideBySide) {
    constexpr int count = 8;
    // Sized up front, so each thread fills its own slot and the vector never moves its elements
    // while they run. That is why no lock is needed.
    std::vector<std::unique_ptr<FixtureHomeserver>> servers(count);
    std::vector<std::thread> threads;
    // Atomic because the threads count into it at the same time.
    std::atomic<int> answered{0};
    for (int i = 0; i < count; ++i) {
        // The index is captured by value; by reference, a thread could see it after the loop had
        // moved on.
        threads.emplace_back([&, i] {
            servers[i] = std::make_unique<FixtureHomeserver>();
            // Each server knows just its own user, so a login that reached the wrong server would
            // be refused and missing from the count.
            servers[i]->register_user("user" + std::to_string(i), "pw");
            HttpsClient client(servers[i]->ca_pem());
            const auto reply =
                client.call(servers[i]->base_url(), login_call("user" + std::to_string(i), "pw"));
            if (reply.status == 200)
                ++answered;
        });
    }
    // All threads must be done before the servers are read below, since the threads are what
    // creates them.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(answered, count);
    // A set drops duplicates, so its size equals the number of servers only if no two share a
    // port. All of them are still running at this point.
    std::set<std::uint16_t> ports;
    for (const auto& server : servers)
        ports.insert(server->port());
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(count));
}

// The request-head parser, with heads curl would never send.

TEST(FixtureHomeserverParser, FramesWhatItCanAndRefusesTheRest) {
    // The defaults describe an ordinary HTTP/1.1 request without a body, so a row names just what
    // differs from that.
    struct Case {
        std::string_view name;
        std::string head;
        int refused_with; // 0: parsed
        std::size_t content_length = 0;
        bool keep_alive = true;
        bool expects_continue = false;
    };
    // A head is passed without the blank line that ends it on the wire. The `Connection: close`
    // row also has a lower-case name, a capital in the value and spaces around it, none of which
    // may matter. Equal repeated lengths are accepted, but differing ones are refused, because it
    // would be unclear where the body ends.
    const Case cases[] = {
        {"plain GET", "GET /a HTTP/1.1\r\nHost: x", 0},
        {"HTTP/1.0 closes", "GET /a HTTP/1.0", 0, 0, false},
        {"Connection: close", "GET /a HTTP/1.1\r\nconnection:  Close ", 0, 0, false},
        {"body length", "POST /a HTTP/1.1\r\nContent-Length: 12", 0, 12},
        {"repeated equal lengths", "POST /a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5", 0,
         5},
        {"continue", "POST /a HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue", 0, 5, true,
         true},
        {"conflicting lengths", "POST /a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6", 400},
        {"negative length", "POST /a HTTP/1.1\r\nContent-Length: -1", 400},
        {"length with junk", "POST /a HTTP/1.1\r\nContent-Length: 5x", 400},
        {"empty length", "POST /a HTTP/1.1\r\nContent-Length:", 400},
        {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked", 411},
        {"other expectation", "POST /a HTTP/1.1\r\nExpect: magic", 417},
        {"HTTP/2", "GET /a HTTP/2", 505},
        {"relative target", "GET a HTTP/1.1", 400},
        {"space in target", "GET /a b HTTP/1.1", 400},
        {"no version", "GET /a", 400},
        {"broken query escape", "GET /a?x=%4 HTTP/1.1", 400},
        {"header without colon", "GET /a HTTP/1.1\r\nHost x", 400},
        {"space in header name", "GET /a HTTP/1.1\r\nX Y: 1", 400},
        {"control character in value", "GET /a HTTP/1.1\r\nX: a\x01", 400},
        {"empty", "", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so that a status left by an earlier one cannot pass for this one's.
        HeadError error{};
        const auto head = parse_request_head(c.head, error);
        // A refusal shows in two places: no head is returned, and `error` carries the HTTP status
        // to answer with. The parsed fields are compared just for heads that were accepted.
        if (c.refused_with != 0) {
            EXPECT_FALSE(head);
            EXPECT_EQ(error.status, c.refused_with);
            continue;
        }
        ASSERT_TRUE(head) << error.message;
        EXPECT_EQ(head->content_length, c.content_length);
        EXPECT_EQ(head->keep_alive, c.keep_alive);
        EXPECT_EQ(head->expects_continue, c.expects_continue);
    }

    HeadError error{};
    // The query is decoded while the head is parsed: `%20` and `+` both become a space, and `g`
    // without an equals sign gets an empty value.
    const auto head = parse_request_head("GET /p%2Fq?a=b%20c&d=e+f&g HTTP/1.1", error);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->request.path, "/p%2Fq") << "the path stays encoded until routing";
    EXPECT_EQ(head->request.query,
              (std::map<std::string, std::string>{{"a", "b c"}, {"d", "e f"}, {"g", ""}}));
}

TEST(FixtureHomeserverParser, PercentDecodingRefusesBrokenEscapes) {
    // Hex digits may be in either case: `%3A` is a colon and `%2f` a slash.
    EXPECT_EQ(percent_decode("%40a%3Ab%2f"), "@a:b/");
    // A plus stays a plus by default, as in a path. The second argument asks for the rule used in
    // queries, where it stands for a space.
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    // An escape needs two hex digits. These have none, one, two wrong ones, and one wrong one; the
    // whole string is refused in each case, with no partly decoded result.
    for (const std::string_view broken : {"%", "%4", "a%zz", "%g0"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(percent_decode(broken));
    }
}

} // namespace
} // namespace pomeli::testing
