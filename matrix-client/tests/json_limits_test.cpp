// Nesting limits on JSON and MessagePack read from outside.
#include "matrix-client/src/core/json_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

// The innermost array is empty, so depth is exactly the number of arrays open at once: 3 gives
// "[[[]]]".
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The empty innermost map counts as a level, so a depth of 3 gives seven bytes: twice 0x81 0xa1
// 'a', then 0x80.
std::vector<std::uint8_t> nested_msgpack_maps(std::size_t depth) {
    // {"a": {"a": ... {} }}: fixmap of one entry, fixstr "a", then the next level.
    std::vector<std::uint8_t> bytes;
    // Written as i + 1 < depth because depth - 1 would wrap around at zero; depths 0 and 1 both
    // give a single empty map.
    for (std::size_t i = 0; i + 1 < depth; ++i) {
        bytes.push_back(0x81);
        bytes.push_back(0xa1);
        bytes.push_back('a');
    }
    bytes.push_back(0x80);
    return bytes;
}

TEST(JsonLimits, JsonNestingAtTheLimitIsReadAndOneMoreIsRefused) {
    EXPECT_TRUE(parse_json_limited(nested_arrays(json_nesting_limit)));
    EXPECT_FALSE(parse_json_limited(nested_arrays(json_nesting_limit + 1)));
}

TEST(JsonLimits, DeepMessagePackIsRefusedWithoutExhaustingTheStack) {
    EXPECT_TRUE(parse_msgpack_limited(nested_msgpack_maps(json_nesting_limit)));
    // Deep enough to overflow the reader's recursion if it were allowed to descend.
    EXPECT_FALSE(parse_msgpack_limited(nested_msgpack_maps(1000000)));
}

TEST(JsonLimits, MalformedAndTrailingInputIsRefused) {
    // In order: no value at all, an object left open, text after a complete document, a trailing
    // comma and a literal cut short.
    const char* refused[] = {"", "{", "{\"a\":1} x", "[1,]", "nul"};
    for (const char* text : refused)
        EXPECT_FALSE(parse_json_limited(text)) << text;
    // 0x82 announces two entries, but the input ends after the first name, so the reader meets the
    // end where a value is due.
    const std::vector<std::uint8_t> truncated = {0x82, 0xa1, 'a'};
    EXPECT_FALSE(parse_msgpack_limited(truncated));
}

TEST(JsonLimits, ValuesAndMemberOrderSurvive) {
    auto doc = parse_json_limited(R"({"b":[1,2.5,"x",null,true],"a":{}})");
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["b"][1].get<double>(), 2.5);
    EXPECT_EQ((*doc)["b"][2], "x");

    // "z" comes before "a" on purpose: an object type that sorts its names would swap them, and
    // the check on the first key would fail. The binary value has no JSON form, so it covers a
    // type that only MessagePack carries.
    nlohmann::ordered_json ordered = {{"z", 1}, {"a", nlohmann::ordered_json::binary({1, 2})}};
    auto packed = nlohmann::ordered_json::to_msgpack(ordered);
    auto back = parse_msgpack_limited(packed);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->begin().key(), "z");
    EXPECT_EQ(*back, ordered);
}

TEST(JsonLimits, MembersOfAnObjectInTheirOrderNamesRepeated) {
    const auto members = parse_json_members_limited(R"({"b":[1,{"x":2}],"a":3,"b":null,"c":{}})");
    ASSERT_TRUE(members);
    using Member = std::pair<std::string, nlohmann::json>;
    // Both members named "b" are expected, each in its own place. A JSON object could hold only
    // one of them, which is why the result is a list of pairs.
    const std::vector<Member> want = {{"b", nlohmann::json::parse(R"([1,{"x":2}])")},
                                      {"a", 3},
                                      {"b", nullptr},
                                      {"c", nlohmann::json::object()}};
    EXPECT_EQ(*members, want);
    // An object without members is a successful read of an empty list, not a refusal.
    EXPECT_EQ(parse_json_members_limited("{}"), std::vector<Member>{});

    // The top-level object counts as the first level, as in a whole document.
    const std::string at_limit = "{\"a\":" + nested_arrays(json_nesting_limit - 1) + "}";
    EXPECT_TRUE(parse_json_members_limited(at_limit));
    const std::string past_limit = "{\"a\":" + nested_arrays(json_nesting_limit) + "}";
    EXPECT_FALSE(parse_json_members_limited(past_limit));
    // The first row is mostly valid JSON whose top level is not an object, which this reader
    // refuses as it does malformed text.
    const char* refused[] = {"",         "[]",          "1",           "\"a\"",        "null",
                             "{\"a\":1", "{\"a\":1} x", "{\"a\":1}{}", "{\"a\":[1,]}", "{\"a\"}"};
    for (const char* text : refused)
        EXPECT_FALSE(parse_json_members_limited(text)) << text;
}

} // namespace
} // namespace pomeli::mx
