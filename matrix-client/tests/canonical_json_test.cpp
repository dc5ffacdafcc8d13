// Canonical JSON: the exact bytes that signatures will cover.
#include "matrix-client/src/core/canonical_json.hpp"

#include "matrix-client/src/core/json_limits.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

namespace pomeli::mx {
namespace {

TEST(CanonicalJson, SortsKeysByCodePointAndWritesCompactUtf8) {
    const auto value = nlohmann::json::parse(R"({
        "b": "\u0001\u001f\u007f\u2028\n\t\"\\/",
        "a": "\u00e4\ud83d\ude00",
        "\u00e4": 1,
        "Z": [1, {"y": 2, "x": -3}]
    })");
    // The same bytes a reference writer (sorted keys, no ASCII escaping, compact) produces.
    const std::string want = "{\"Z\":[1,{\"x\":-3,\"y\":2}],\"a\":\"\xC3\xA4\xF0\x9F\x98\x80\","
                             "\"b\":\"\\u0001\\u001f\x7f\xE2\x80\xA8\\n\\t\\\"\\\\/\","
                             "\"\xC3\xA4\":1}";
    const auto got = canonical_json(value);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
}

TEST(CanonicalJson, MatchesTheSigningExamplesOfTheProtocol) {
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    // The last rows pin down numbers: one value must have one spelling however it came in. 1e10 is
    // written out as 10000000000, 2E2 as 200, both -0 and -0.0 as 0, and a float with an integral
    // value is accepted up to 9007199254740991.0, which is 2^53 - 1.
    constexpr Case cases[] = {
        {R"({})", R"({})"},
        {R"({"one": 1, "two": "Two"})", R"({"one":1,"two":"Two"})"},
        {R"({"b": "2", "a": "1"})", R"({"a":"1","b":"2"})"},
        {R"({"auth": {"success": true, "mxid": "@john.doe:example.com", "profile":
            {"display_name": "John Doe", "three_pids": [{"medium": "email", "address":
            "john.doe@example.org"}, {"medium": "msisdn", "address": "123456789"}]}}})",
         R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe",)"
         R"("three_pids":[{"address":"john.doe@example.org","medium":"email"},)"
         R"({"address":"123456789","medium":"msisdn"}]},"success":true}})"},
        {R"({"a": "\u65E5\u672C\u8A9E"})", "{\"a\":\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\"}"},
        {R"({"a": null})", R"({"a":null})"},
        {R"({"a": -9007199254740991, "b": 9007199254740991})",
         R"({"a":-9007199254740991,"b":9007199254740991})"},
        {R"({"a": -0, "b": 1e10})", R"({"a":0,"b":10000000000})"},
        {R"({"a": -0.0, "b": [1.0, 2E2, -3e0], "c": {"d": 9007199254740991.0}})",
         R"({"a":0,"b":[1,200,-3],"c":{"d":9007199254740991}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto got = canonical_json(nlohmann::json::parse(c.input));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
    }
}

TEST(CanonicalJson, RefusesValuesOthersCouldReadDifferently) {
    struct Case {
        std::string_view name;
        nlohmann::json value;
    };
    // Beyond 2^53 - 1 a double can't tell neighbours apart: 9007199254740993 would be read as
    // 9007199254740992. An integer too long for 64 bits is parsed as a double, so it has lost
    // digits before the writer sees it. Infinity and invalid UTF-8 are put in by hand, because the
    // parser would reject them as text.
    const Case cases[] = {
        {"a fraction", nlohmann::json::parse(R"({"a": 1.5})")},
        {"a small fraction", nlohmann::json::parse(R"([1.5e-3])")},
        {"an integral float past 2^53 - 1", nlohmann::json::parse(R"([9007199254740992.0])")},
        {"a huge exponent", nlohmann::json::parse(R"([1e300])")},
        {"a number past 64 bits", nlohmann::json::parse(R"([-99999999999999999999])")},
        {"infinity", nlohmann::json{{"a", std::numeric_limits<double>::infinity()}}},
        {"past 2^53 - 1", nlohmann::json::parse(R"({"a": 9007199254740992})")},
        {"below -(2^53 - 1)", nlohmann::json::parse(R"({"a": -9007199254740992})")},
        {"a huge unsigned", nlohmann::json::parse(R"([18446744073709551615])")},
        {"invalid UTF-8 in a string", nlohmann::json{{"a", std::string("\xFF")}}},
        {"invalid UTF-8 in a key", nlohmann::json{{std::string("\xC3"), 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = canonical_json(c.value);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ErrorKind::invalid_input);
    }
}

// Depth 2 gives "[[]]". The text has no spaces, keys or numbers, so it is already canonical and
// must come back unchanged.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(CanonicalJson, RefusesNestingPastTheLimitWithoutExhaustingTheStack) {
    const auto at_limit = nested_arrays(json_nesting_limit);
    const auto past_limit = nested_arrays(json_nesting_limit + 1);
    // Both entry points are held to the same limit: the exact depth passes and one more level is
    // refused, for a parsed value as for a text.
    EXPECT_EQ(canonical_json(nlohmann::json::parse(at_limit)), at_limit);
    EXPECT_EQ(canonical_json_text(at_limit), at_limit);
    EXPECT_FALSE(canonical_json(nlohmann::json::parse(past_limit)));
    EXPECT_FALSE(canonical_json_text(past_limit));

    // Far deeper than any stack could recurse: a value built in memory and a text from outside.
    const auto abyss = nested_arrays(2'000'000);
    // The library's parser tracks open levels on the heap rather than by recursion, so it can
    // build this value. The depth check in canonical_json is what is tested: it has to stop before
    // following the nesting down.
    const auto deep = nlohmann::json::parse(abyss);
    const auto written = canonical_json(deep);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::invalid_input);
    const auto read = canonical_json_text(abyss);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::invalid_input);
    // A text cut off in the middle of an object is reported as an error, not thrown at the caller.
    EXPECT_FALSE(canonical_json_text("{\"a\":"));
}

} // namespace
} // namespace pomeli::mx
