// The homeserver URL rule and the engine's HTTP client constructors, without a network.
#include "zidaru-zozado/src/session/discovery.hpp"

#include "testing/homeserver/throwaway_ca.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace pomeli::engine {
namespace {

// Two rules are checked without a network: which texts are accepted as a homeserver address and in
// what form they come back, and which bytes are accepted as a trust root. checked reduces an
// address to its serialized text, or to nothing when it is refused, so that tables of inputs and
// answers can be compared directly. The trust root tests make certificates with throwaway CAs,
// hand them to parse_trust_root or the client builder, and read back the number of extra roots and
// the timeout.
std::optional<std::string> checked(std::string_view text) {
    auto url = check_homeserver_url(text);
    if (!url)
        return std::nullopt;
    return url->serialize();
}

TEST(HomeserverUrl, AgreesWithTheReferenceTable) {
    // The table's "homeserver" answers were computed with a browser-grade parser.
    const auto path = std::filesystem::path(POMELI_SOURCE_DIR) / "matrix-client" / "tests" /
                      "data" / "url_cases.json";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    const auto cases = nlohmann::json::parse(in);
    std::size_t checked_cases = 0;
    for (const auto& c : cases) {
        // The table also holds entries with no homeserver answer, which say nothing about this
        // rule.
        if (!c.contains("homeserver"))
            continue;
        ++checked_cases;
        const auto input = c.at("input").get<std::string>();
        // Written as JSON, control characters in the input show up as escapes in a failure
        // message.
        SCOPED_TRACE(nlohmann::json(input).dump());
        const auto got = checked(input);
        // A host the reference maps but libidn2 refuses (see the table's generator).
        if (c.at("homeserver").is_null() || c.contains("libidn2Refuses"))
            EXPECT_FALSE(got) << *got;
        else
            EXPECT_EQ(got, c.at("homeserver").get<std::string>());
    }
    // Guards against a table in which no entry has the key: the loop would then check nothing and
    // the test would pass.
    EXPECT_GT(checked_cases, 0u);
}

TEST(HomeserverUrl, FollowsTheRuleStepByStep) {
    struct Case {
        std::string_view name;
        std::string input;
        std::optional<std::string> want;
    };
    const std::string long_path(2048 - std::string("https://example.org/").size(), 'a');
    // Inputs are refused, not repaired: spaces, control characters and backslashes are never
    // trimmed or converted. The host is lower-cased but a capital scheme is refused. The length
    // limit applies to the input, since the 2048-byte address is accepted although its added slash
    // makes the result 2049. For the nul case the explicit length of 21 keeps the nul after the 20
    // visible characters, where a plain literal would end before it.
    const Case cases[] = {
        {"host only gets a slash", "https://example.org", "https://example.org/"},
        {"a path gets a trailing slash", "https://example.org/matrix",
         "https://example.org/matrix/"},
        {"a trailing slash is kept", "https://example.org/matrix/", "https://example.org/matrix/"},
        {"port kept", "https://example.org:8448", "https://example.org:8448/"},
        {"default port dropped", "https://example.org:443/", "https://example.org/"},
        {"host lower-cased", "https://Example.ORG/", "https://example.org/"},
        {"loopback address", "https://127.0.0.1:8448", "https://127.0.0.1:8448/"},
        {"ipv6", "https://[::1]:8448/", "https://[::1]:8448/"},
        {"2048 bytes accepted", "https://example.org/" + long_path,
         "https://example.org/" + long_path + "/"},
        {"2049 bytes refused", "https://example.org/" + long_path + "a", std::nullopt},
        {"capital scheme", "HTTPS://example.org/", std::nullopt},
        {"mixed-case scheme", "Https://example.org/", std::nullopt},
        {"plain http", "http://example.org/", std::nullopt},
        {"user info", "https://alice@example.org/", std::nullopt},
        {"user and password", "https://alice:pw@example.org/", std::nullopt},
        {"empty user info", "https://@example.org/", std::nullopt},
        {"an at sign in the path is fine", "https://example.org/@x", "https://example.org/@x/"},
        {"query", "https://example.org/?a=b", std::nullopt},
        {"empty query", "https://example.org/?", std::nullopt},
        {"fragment", "https://example.org/#x", std::nullopt},
        {"empty fragment", "https://example.org/#", std::nullopt},
        {"space", "https://example.org/a b", std::nullopt},
        {"leading space", " https://example.org/", std::nullopt},
        {"tab", "https://example.org/\t", std::nullopt},
        {"line feed", "https://example.org\n", std::nullopt},
        {"backslash", "https://example.org\\x", std::nullopt},
        {"no-break space", "https://example.org/\xC2\xA0", std::nullopt},
        {"next line (C1)", "https://example.org/\xC2\x85", std::nullopt},
        {"another C1 control", "https://example.org/\xC2\x9F", std::nullopt},
        {"line separator", "https://example.org/\xE2\x80\xA8", std::nullopt},
        {"ideographic space", "https://example.org/\xE3\x80\x80", std::nullopt},
        {"delete", "https://example.org/\x7F", std::nullopt},
        {"nul", std::string("https://example.org/\0", 21), std::nullopt},
        {"invalid UTF-8", "https://example.org/\xFF", std::nullopt},
        {"other non-ASCII in the path is encoded", "https://example.org/\xC3\xA4",
         "https://example.org/%C3%A4/"},
        {"no authority", "https:///example.org", std::nullopt},
        {"no host", "https://:443/", std::nullopt},
        {"bad port", "https://example.org:99999/", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checked(c.input), c.want);
    }
}

// The bytes are borrowed, so the text has to outlive the call that reads them.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(TrustRoot, AcceptsPemCertificatesAndRefusesAnythingElse) {
    testing::ThrowawayCa ca;
    testing::ThrowawayCa other;
    // Only its private key is used, as a PEM block that is valid but is not a certificate.
    const auto issued = ca.issue("127.0.0.1");

    auto one = parse_trust_root(bytes(ca.certificate_pem()));
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)->extra_root_count(), 1u);
    EXPECT_EQ((*one)->default_timeout(), std::chrono::seconds(10));

    // Text around the blocks and blocks of another type are skipped, so two certificates and a key
    // count as two roots.
    const std::string bundle = "comment before\n" + ca.certificate_pem() + "between\n" +
                               other.certificate_pem() + issued.private_key_pem;
    auto two = parse_trust_root(bytes(bundle));
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)->extra_root_count(), 2u) << "the key block is not a certificate";

    std::string broken = ca.certificate_pem();
    // An asterisk is not in the base64 alphabet, so the block keeps its first and last lines but
    // can no longer be decoded.
    broken[broken.size() / 2] = '*';
    std::string padded = ca.certificate_pem();
    // Newlines bring the text to 1048577 bytes, one over the limit. The certificate in it is
    // intact, so its size alone is the reason for the refusal.
    padded.append(1024 * 1024 - padded.size() + 1, '\n');
    struct Case {
        std::string_view name;
        std::string text;
    };
    // A single bad certificate block refuses the whole input, and so does input holding no
    // certificate. Cutting off the last 30 characters takes away the closing line.
    const Case refused[] = {
        {"empty", ""},
        {"not PEM", "hello"},
        {"a key and no certificate", issued.private_key_pem},
        {"a damaged certificate", broken},
        {"a certificate block without its end",
         ca.certificate_pem().substr(0, ca.certificate_pem().size() - 30)},
        {"a certificate block holding no certificate",
         "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"},
        {"over 1 MiB", padded},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto client = parse_trust_root(bytes(c.text));
        ASSERT_FALSE(client);
        // The same code that discovery gives for a document it cannot use.
        EXPECT_EQ(client.error(), (DiscoveryFailure{4, 0}));
    }

    // Newlines again, up to exactly 1048576 bytes, so that both sides of the limit are covered.
    std::string at_limit = ca.certificate_pem();
    at_limit.append(1024 * 1024 - at_limit.size(), '\n');
    EXPECT_TRUE(parse_trust_root(bytes(at_limit))) << "exactly 1 MiB is allowed";
}

// Both ways to a client must give the same ten second timeout. They differ in the roots: none are
// added by default, and one is when the builder is handed a certificate.
TEST(TrustRoot, ClientsCarryTheEnginePolicy) {
    auto client = default_http_client();
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->extra_root_count(), 0u);
    EXPECT_EQ((*client)->default_timeout(), std::chrono::seconds(10));

    testing::ThrowawayCa ca;
    auto built = http_client_builder().trust_root_pem(ca.certificate_pem()).build();
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)->extra_root_count(), 1u);
    EXPECT_EQ((*built)->default_timeout(), std::chrono::seconds(10));
}

} // namespace
} // namespace pomeli::engine
