// Cross-signing key pairs: the same seed makes the same key, a signature checks out under the
// key object it names, and seeds cross the base64 form secret storage keeps them in intact.
#include "matrix-client/src/crypto/cross_signing_keys.hpp"

#include "matrix-client/src/crypto/olm_account.hpp"

#include <gtest/gtest.h>

namespace pomeli::mx {
namespace {

constexpr auto user = "@anna:localhost";

TEST(CrossSigningKeys, ASeedMakesTheSameKeyAndItsSignaturesVerify) {
    auto key = CrossSigningKey::generate();
    ASSERT_TRUE(key);
    auto again = CrossSigningKey::from_seed(key->seed().bytes());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), key->public_key());

    auto object = key->key_object(user, CrossSigningUsage::self_signing);
    // Reading the object back also checks that the writer and the reader agree on its layout.
    EXPECT_EQ(read_cross_signing_key(object, user, CrossSigningUsage::self_signing),
              key->public_key());
    // The restored pair signs and the first pair's public key verifies, so the private halves are
    // shown to match as well, not only the public ones.
    auto signed_object = again->sign_json(object, user);
    ASSERT_TRUE(signed_object);
    EXPECT_TRUE(signature_verifies(*signed_object, user, "ed25519:" + key->public_key(),
                                   key->public_key()));
    (*signed_object)["usage"].push_back("extra");
    EXPECT_FALSE(
        signature_verifies(*signed_object, user, "ed25519:" + key->public_key(), key->public_key()))
        << "a changed object no longer carries the signature";
}

TEST(CrossSigningKeys, KeyObjectsAreReadOnlyForTheirOwnerAndUsage) {
    auto key = CrossSigningKey::generate();
    ASSERT_TRUE(key);
    const auto good = key->key_object(user, CrossSigningUsage::master);
    // The altered objects start as copies of `good` and differ in one point each, so a refusal can
    // be put down to that point.
    auto two_keys = good;
    two_keys["keys"]["ed25519:other"] = "other";
    auto misnamed = good;
    // The key itself is right here, only its ID is not. The part after "ed25519:" has to be the
    // public key, otherwise signatures filed under that ID could not be matched to it.
    misnamed["keys"] = {{"ed25519:other", key->public_key()}};
    struct Case {
        const char* name;
        nlohmann::json object;
        std::string owner;
        CrossSigningUsage usage;
        bool readable;
    };
    const Case cases[] = {
        {"its own", good, user, CrossSigningUsage::master, true},
        {"another user's", good, "@bob:localhost", CrossSigningUsage::master, false},
        {"another usage", good, user, CrossSigningUsage::user_signing, false},
        {"two keys", two_keys, user, CrossSigningUsage::master, false},
        {"a key under another name", misnamed, user, CrossSigningUsage::master, false},
        {"not an object", nlohmann::json::array(), user, CrossSigningUsage::master, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_cross_signing_key(c.object, c.owner, c.usage).has_value(), c.readable);
    }
}

TEST(CrossSigningKeys, SeedsCrossTheirBase64FormIntact) {
    auto key = CrossSigningKey::generate();
    ASSERT_TRUE(key);
    const auto text = seed_to_base64(key->seed());
    // A seed is 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters, and padding
    // would make it 44.
    EXPECT_EQ(text.size(), 43u);
    auto back = seed_from_base64(text.view());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->equals(key->seed()));
    std::string padded(text.view());
    padded += "=";
    auto from_padded = seed_from_base64(padded);
    ASSERT_TRUE(from_padded) << "another client's padded form is read as well";
    EXPECT_TRUE(from_padded->equals(key->seed()));

    // Valid base64 is not enough: "AAAA" decodes without error but gives only 3 bytes, so the
    // length of the result has to be checked too. The sentence fails earlier, as spaces and "!"
    // are not in the alphabet.
    for (std::string_view wrong : {"", "AAAA", "not base64 at all!",
                                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        SCOPED_TRACE(wrong);
        auto refused = seed_from_base64(wrong);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    }
    // One byte short of the 32 a seed needs. It has to be refused and not filled up, or a
    // truncated secret would quietly become a different key.
    EXPECT_FALSE(CrossSigningKey::from_seed(std::vector<std::uint8_t>(31)));
}

} // namespace
} // namespace pomeli::mx
