// The URL parser against a browser-grade parser's answers (tests/data/url_cases.json, made by
// tests/data/make_url_cases.js), plus the cases where we refuse on purpose.
#include "matrix-client/src/http/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>

namespace pomeli::mx {
namespace {

// Checks the parser with a table of inputs and expected results, with fixed inputs whose parts or
// refusal are known, and with random texts that must survive a round trip through serialize(),
// alone or against a base. The table is read from the source tree, so the working directory does
// not matter; if it cannot be opened, the JSON parser throws and the test fails. Percent-encoding
// of single components is checked separately.
nlohmann::json load_cases() {
    const auto path = std::filesystem::path(POMELI_SOURCE_DIR) / "matrix-client" / "tests" /
                      "data" / "url_cases.json";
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
        // Hosts that the reference maps but libidn2's stricter rules refuse (the reason is in
        // the table): we must refuse them too, never map them another way.
        if (c.contains("libidn2Refuses") || c.at("href").is_null()) {
            // The message is built only when the check fails, that is when parsed holds a URL, so
            // there is one to serialise.
            EXPECT_FALSE(parsed) << parsed->serialize();
        } else if (!parsed) {
            ADD_FAILURE() << "refused, expected " << c.at("href").get<std::string>();
        } else {
            EXPECT_EQ(parsed->serialize(), c.at("href").get<std::string>());
        }
    }
}

TEST(Url, RefusesWhatItDoesNotHandle) {
    struct Case {
        std::string_view name;
        std::string_view input;
    };
    // The encoded surrogate is U+D800: the bytes ED A0 80 carry the bits 1101, 100000 and 000000.
    constexpr Case cases[] = {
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

TEST(Url, ASerialisedUrlParsesBackToItself) {
    // Random texts over the characters that steer the parser; whatever parses must come back
    // unchanged from its own serialisation, alone and resolved against a base.
    constexpr std::string_view alphabet =
        "htps:/\\@?#[]%.0123456789abcxXfF:: \t\xC3\xA4\x7F~!$&'()*+,;=";
    const auto base = parse_url("https://example.org:8448/a/b/c?q#f");
    ASSERT_TRUE(base);
    std::mt19937 random(12345);
    // Both bounds are inclusive, hence size() - 1. Picking goes byte by byte, so the two bytes of
    // "ä" can land apart and give broken UTF-8.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 40);
    const std::string_view prefixes[] = {"", "https://", "https://a", "//", "/", "https:"};
    for (int i = 0; i < 20000; ++i) {
        std::string input(prefixes[static_cast<std::size_t>(i) % std::size(prefixes)]);
        const auto n = length(random);
        for (std::size_t k = 0; k < n; ++k)
            input.push_back(alphabet[pick(random)]);
        // The cast gives both elements one type, without which the list's type could not be
        // deduced.
        for (const Url* against : {static_cast<const Url*>(nullptr), &*base}) {
            const auto parsed = parse_url(input, against);
            if (!parsed)
                continue;
            // By default dump() throws on broken UTF-8, which random bytes may well be; here it is
            // replaced and other non-ASCII text is escaped.
            SCOPED_TRACE(nlohmann::json(input).dump(-1, ' ', true,
                                                    nlohmann::json::error_handler_t::replace));
            // No base is passed even if the input had one, because a serialised URL is absolute.
            const auto again = parse_url(parsed->serialize());
            ASSERT_TRUE(again) << parsed->serialize();
            EXPECT_EQ(*again, *parsed);
        }
    }
}

TEST(Url, ComponentEncodingLeavesOnlyUnreservedCharacters) {
    EXPECT_EQ(percent_encode_component("!room:example.org"), "%21room%3Aexample.org");
    EXPECT_EQ(percent_encode_component("../x/?#%"), "..%2Fx%2F%3F%23%25");
    EXPECT_EQ(percent_encode_component("a-b_c.d~e"), "a-b_c.d~e");
    // Dots are unreserved, but a text of just one or two dots would be a dot segment in a path, so
    // these are encoded. "../x" as a whole and "..." are no such segments and keep their dots.
    EXPECT_EQ(percent_encode_component("."), "%2E");
    EXPECT_EQ(percent_encode_component(".."), "%2E%2E");
    EXPECT_EQ(percent_encode_component("..."), "...");
    EXPECT_EQ(percent_encode_component("\xC3\xA4"), "%C3%A4");
}

} // namespace
} // namespace pomeli::mx
