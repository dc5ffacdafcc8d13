// Validation of what the sign-in view typed: the order of the rules, the codes, the passphrase
// counted in characters, and the keyring request that leaves without a passphrase.
#include "zidaru-zozado/src/session/signin_request.hpp"

#include "testing/homeserver/throwaway_ca.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace pomeli::engine {
namespace {

using mx::SecretBuffer;

// Feeds the request builders one broken field or several and checks which rule answers. A builder
// returns either a checked request or the code of the failed rule, with detail 0. The order is
// profile path, secret length, trust root, then homeserver URL; the tables prove it by breaking
// two or three rules at once. The constants here pass the rules, so a case only names what it
// spoils.
constexpr std::string_view good_root = "/home/anna/.local/share/pomeli/accounts/1";
constexpr std::string_view good_server = "https://matrix.example.org";
constexpr std::string_view good_user = "@anna:example.org";
// Exactly 16 characters, the shortest length accepted; the 15 of "fifteen chars!!" are refused.
constexpr std::string_view good_passphrase = "sixteen chars ok";

TrustRoot bytes_of(std::string_view text) {
    return TrustRoot(text.begin(), text.end());
}

// A case sets only the fields it breaks and the rest stay valid. No trust root is the default,
// which is allowed.
struct Fields {
    std::string_view root = good_root;
    std::string_view server = good_server;
    std::string_view user = good_user;
    std::string_view passphrase = good_passphrase;
    std::optional<std::string> trust_root{};
};

SignInResult<NewAccountRequest> vault(const Fields& f) {
    // Stays empty when the case has none, so the builder can tell a missing trust root from an
    // unusable one.
    std::optional<TrustRoot> trust;
    if (f.trust_root)
        trust = bytes_of(*f.trust_root);
    return vault_signin_request(f.root, 3, f.server, f.user, SecretBuffer::copy_of("password"),
                                SecretBuffer::copy_of(f.passphrase), std::move(trust));
}

TEST(SignInRequest, RulesApplyInOrderAndTheFirstFailureWins) {
    struct Case {
        std::string_view name;
        Fields fields;
        SignInFailure want;
    };
    // With root "relative/dir" and passphrase "short" two rules fail, and the path's code is the
    // one returned.
    const Case cases[] = {
        {"relative root before the passphrase",
         {.root = "relative/dir", .passphrase = "short"},
         SignInFailure::profile_path_refused},
        {"empty root", {.root = ""}, SignInFailure::profile_path_refused},
        {"short passphrase before the URL",
         {.server = "http://matrix.example.org", .passphrase = "fifteen chars!!"},
         SignInFailure::secret_missing_or_short},
        // 15 characters of two bytes each: 30 bytes, still too short.
        {"fifteen multi-byte characters",
         {.passphrase = "ééééééééééééééé"},
         SignInFailure::secret_missing_or_short},
        {"unusable trust root before the URL",
         {.server = "http://matrix.example.org", .trust_root = "not a certificate"},
         SignInFailure::trust_root_unusable},
        {"plain HTTP", {.server = "http://matrix.example.org"}, SignInFailure::homeserver_refused},
        {"user without sigil", {.user = "anna:example.org"}, SignInFailure::user_id_refused},
        {"user without server", {.user = "@anna"}, SignInFailure::user_id_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        auto request = vault(c.fields);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), (SignInError{c.want, 0}));
    }
}

TEST(SignInRequest, AcceptedRequestCarriesTheNormalisedFields) {
    // A real certificate is needed, as text that is not one is refused.
    testing::ThrowawayCa ca;
    // Two-byte characters again, this time enough of them; the passphrase must come back unchanged
    // below.
    Fields fields{.passphrase = "ĳĳĳĳĳĳĳĳĳĳĳĳĳĳĳĳ", .trust_root = ca.certificate_pem()};
    auto request = vault(fields);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->profile_root, good_root);
    EXPECT_EQ(request->account_number, 3u);
    // The server was given without a path, and the parsed URL writes the empty path back as a
    // slash.
    EXPECT_EQ(request->homeserver.serialize(), "https://matrix.example.org/");
    EXPECT_EQ(request->user_id, good_user);
    EXPECT_EQ(request->password.view(), "password");
    ASSERT_TRUE(request->passphrase);
    EXPECT_EQ(request->passphrase->view(), "ĳĳĳĳĳĳĳĳĳĳĳĳĳĳĳĳ");
    ASSERT_TRUE(request->trust_root);
}

// The passphrase field is left unset, not set to an empty string, so its absence can be tested.
TEST(SignInRequest, KeyringRequestLeavesWithoutAPassphrase) {
    auto request = keyring_signin_request(std::string(good_root), 1, good_server, good_user,
                                          SecretBuffer::copy_of("password"), std::nullopt);
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->passphrase);
    EXPECT_EQ(request->password.view(), "password");

    // A scheme with no host is no homeserver, and the keyring request is refused with the same
    // code as the passphrase one.
    auto refused = keyring_signin_request(std::string(good_root), 1, "https://", good_user,
                                          SecretBuffer::copy_of("password"), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, SignInFailure::homeserver_refused);
}

TEST(SignInRequest, RestoreRequestChecksPathSecretAndTrustRoot) {
    struct Case {
        std::string_view name;
        std::string_view root;
        std::string_view secret;
        std::optional<std::string_view> trust_root;
        // Empty means the request must be accepted.
        std::optional<SignInFailure> want;
    };
    // The three refused rows take away one fault at a time: "dir", "x" and "junk" all fail and the
    // path wins, then the 15-character secret wins over "junk", then "junk" stands alone. A key of
    // 64 hex digits passes the same length rule as a typed passphrase.
    const Case cases[] = {
        {"accepted", good_root, good_passphrase, std::nullopt, std::nullopt},
        {"keyring key", good_root,
         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", std::nullopt,
         std::nullopt},
        {"relative root", "dir", "x", "junk", SignInFailure::profile_path_refused},
        {"short secret", good_root, "fifteen chars!!", "junk",
         SignInFailure::secret_missing_or_short},
        {"bad trust root", good_root, good_passphrase, "junk", SignInFailure::trust_root_unusable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::optional<TrustRoot> trust;
        if (c.trust_root)
            trust = bytes_of(*c.trust_root);
        auto request =
            restore_request(c.root, 7, SecretBuffer::copy_of(c.secret), std::move(trust));
        if (!c.want) {
            ASSERT_TRUE(request);
            EXPECT_EQ(request->account_number, 7u);
            EXPECT_EQ(request->secret.view(), c.secret);
        } else {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error(), (SignInError{*c.want, 0}));
        }
    }
}

} // namespace
} // namespace pomeli::engine
