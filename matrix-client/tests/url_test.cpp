// The URL parser against a browser-grade parser's answers (tests/data/url_cases.json, made by
// tests/data/make_url_cases.js), plus the cases where we refuse on purpose.
#include "matrix-client/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pomeli::mx {
namespace {

nlohmann::json load_cases() {
    const auto path = std::filesystem::path(__FILE__).parent_path() / "data" / "url_cases.json";
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    return nlohmann::json::parse(in);
}

TEST(Url, ParsesEveryGoldenCaseAsTheReferenceParserDoes) {
    const auto cases = load_cases();
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto input = c.at("input").get<std::string>();
        std::optional<Url> base;
        if (c.contains("base")) {
            base = parse_url(c.at("base").get<std::string>());
            ASSERT_TRUE(base) << c.at("base");
        }
        SCOPED_TRACE("input " + nlohmann::json(input).dump() +
                     (base ? " base " + base->serialize() : std::string()));
        const auto parsed = parse_url(input, base ? &*base : nullptr);
        if (c.at("href").is_null()) {
            EXPECT_FALSE(parsed) << parsed->serialize();
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->serialize(), c.at("href").get<std::string>());
        }
    }
}

TEST(Url, RefusesWhatItDoesNotHandle) {
    struct Case {
        std::string_view name;
        std::string_view input;
    };
    constexpr Case cases[] = {
        {"a host outside ASCII", "https://b\xC3\xBC"
                                 "cher.example/"},
        {"a percent-encoded host outside ASCII", "https://b%C3%BCcher.example/"},
        {"invalid UTF-8", "https://example.org/\xFF"},
        {"a truncated UTF-8 sequence", "https://example.org/\xC3"},
        {"an encoded surrogate", "https://example.org/\xED\xA0\x80"},
        {"a non-special scheme", "matrix:u/alice:example.org"},
        {"the file scheme", "file:///etc/passwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_url(c.input));
    }
}

TEST(Url, KeepsTheParsedParts) {
    const auto url = parse_url("https://u:p@Example.ORG:8448/a/b?q=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "example.org");
    EXPECT_EQ(url->port, 8448);
    EXPECT_EQ(url->path_text(), "/a/b");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "f");
}

TEST(Url, ComponentEncodingLeavesOnlyUnreservedCharacters) {
    EXPECT_EQ(percent_encode_component("!room:example.org"), "%21room%3Aexample.org");
    EXPECT_EQ(percent_encode_component("../x/?#%"), "..%2Fx%2F%3F%23%25");
    EXPECT_EQ(percent_encode_component("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(percent_encode_component("\xC3\xA4"), "%C3%A4");
}

} // namespace
} // namespace pomeli::mx
