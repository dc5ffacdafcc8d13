// Turning a failed Matrix answer into the library's error value.
#include "matrix-client/src/core/error.hpp"

#include <gtest/gtest.h>

namespace pomeli::mx {
namespace {

// Each test passes error_from_response a status, a body and an optional retry header, then
// compares fields of the value it returns. The retry and challenge rules run over tables, with
// SCOPED_TRACE naming the row that failed. Throughout, a member of the wrong JSON type counts as
// absent and does not make the conversion fail.
TEST(Error, CarriesTheStandardErrorBody) {
    const auto e = error_from_response(
        429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many requests","retry_after_ms":2000})",
        std::nullopt);
    EXPECT_EQ(e.kind, ErrorKind::http);
    EXPECT_EQ(e.http_status, 429);
    EXPECT_EQ(e.errcode, "M_LIMIT_EXCEEDED");
    EXPECT_EQ(e.error, "Too many requests");
    EXPECT_EQ(e.retry_after_ms, 2000);
}

TEST(Error, SoftLogoutIsReadOnlyAsABoolean) {
    EXPECT_TRUE(error_from_response(401, R"({"errcode":"M_UNKNOWN_TOKEN","soft_logout":true})", {})
                    .soft_logout);
    EXPECT_FALSE(error_from_response(401, R"({"errcode":"M_UNKNOWN_TOKEN"})", {}).soft_logout);
    // The string "true" is not converted, so the flag stays false just as when the member is
    // missing.
    EXPECT_FALSE(
        error_from_response(401, R"({"errcode":"M_UNKNOWN_TOKEN","soft_logout":"true"})", {})
            .soft_logout);
}

TEST(Error, TheRetryAfterHeaderWinsOverTheBody) {
    struct Case {
        std::string_view name;
        std::string_view body;
        std::optional<std::string_view> header;
        std::optional<std::int64_t> want;
    };
    // The header counts seconds and the body milliseconds: "3" becomes 3000, and " 5 " is trimmed
    // and gives 5000 over the body's 2000. A header that is no plain number of seconds, such as a
    // date, falls back to the body.
    const Case cases[] = {
        {"header only", R"({"errcode":"M_LIMIT_EXCEEDED"})", "3", 3000},
        {"header over body", R"({"retry_after_ms":2000})", " 5 ", 5000},
        {"date form ignored", R"({"retry_after_ms":2000})", "Wed, 21 Oct 2015 07:28:00 GMT", 2000},
        {"negative header ignored", "{}", "-1", std::nullopt},
        {"negative body ignored", R"({"retry_after_ms":-5})", std::nullopt, std::nullopt},
        {"fractional body ignored", R"({"retry_after_ms":1.5})", std::nullopt, std::nullopt},
        {"string body ignored", R"({"retry_after_ms":"1000"})", std::nullopt, std::nullopt},
        {"neither", "{}", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_from_response(429, c.body, c.header).retry_after_ms, c.want);
    }
}

TEST(Error, OnlyA401NamingFlowsIsAnAuthenticationChallenge) {
    struct Case {
        std::string_view name;
        int status;
        std::string_view body;
        // No value means no challenge is expected, while an empty list means a challenge none of
        // whose flows can be used.
        std::optional<std::vector<std::vector<std::string>>> flows;
    };
    using Flows = std::vector<std::vector<std::string>>;
    // In the third row one flow has a number among its stages, one has no stages and one is not an
    // object. All three are dropped, but the challenge remains.
    const Case cases[] = {
        {"a challenge", 401,
         R"({"flows":[{"stages":["m.login.password"]},{"stages":["m.login.sso","x"]}],"session":"s"})",
         Flows{{"m.login.password"}, {"m.login.sso", "x"}}},
        {"a challenge after a wrong password", 401,
         R"({"errcode":"M_FORBIDDEN","flows":[{"stages":["m.login.password"]}],"session":"t"})",
         Flows{{"m.login.password"}}},
        {"flows that cannot be followed are left out", 401,
         R"({"flows":[{"stages":["a",3]},{"nostages":[]},"x"],"session":"s"})", Flows{}},
        {"an expired token is no challenge", 401, R"({"errcode":"M_UNKNOWN_TOKEN"})", std::nullopt},
        {"flows outside a 401 are no challenge", 403, R"({"flows":[{"stages":["a"]}]})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = error_from_response(c.status, c.body, std::nullopt);
        // This has to be an ASSERT, since going on after a mismatch could dereference an empty
        // optional below.
        ASSERT_EQ(e.auth_challenge.has_value(), c.flows.has_value());
        if (c.flows) {
            EXPECT_EQ(e.auth_challenge->flows, *c.flows);
        }
    }
    // Row 1 carries an errcode beside its flows, and its session is still read.
    EXPECT_EQ(error_from_response(401, cases[1].body, std::nullopt).auth_challenge->session, "t");
}

TEST(Error, ABodyThatIsNotTheStandardShapeLeavesTheFieldsEmpty) {
    // The first two bodies are not JSON, the third is JSON but no object, and the last two hold
    // members of the wrong type. The status survives because it comes from the argument.
    for (std::string_view body : {"", "<html>Bad gateway</html>", "[1,2]", R"({"errcode":5})",
                                  R"({"error":{"nested":true}})"}) {
        SCOPED_TRACE(body);
        const auto e = error_from_response(502, body, std::nullopt);
        EXPECT_EQ(e.http_status, 502);
        EXPECT_TRUE(e.errcode.empty());
        EXPECT_TRUE(e.error.empty());
        EXPECT_FALSE(e.retry_after_ms);
    }
}

} // namespace
} // namespace pomeli::mx
