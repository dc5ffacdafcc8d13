// The short authentication string's cryptography: two key pairs that meet agree on the numbers
// and the MACs, and every input that names the verification changes what comes out.
#include "matrix-client/src/crypto/sas.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace pomeli::mx {
namespace {

// Five bytes hold 40 bits. The first 39 are read from the top as three 13-bit numbers and the last
// bit goes unused, so 0x01 in the fifth byte still gives 1000. The largest 13-bit value, 8191,
// becomes 9191.
TEST(SasDecimals, ThirteenBitsEachPlusAThousand) {
    struct Case {
        std::string_view name;
        std::array<std::uint8_t, 5> bytes;
        std::array<std::uint16_t, 3> want;
    };
    const Case cases[] = {
        {"all zero", {0, 0, 0, 0, 0}, {1000, 1000, 1000}},
        {"all ones", {0xff, 0xff, 0xff, 0xff, 0xff}, {9191, 9191, 9191}},
        {"the top bit of each number", {0x80, 0x04, 0x00, 0x20, 0x00}, {5096, 5096, 5096}},
        {"the lowest bit of each number", {0x00, 0x08, 0x00, 0x40, 0x02}, {1001, 1001, 1001}},
        {"low bit of the last byte dropped", {0, 0, 0, 0, 1}, {1000, 1000, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sas_decimals(c.bytes), c.want);
    }
}

TEST(SasKeys, TwoDevicesAgreeAndEveryNameCounts) {
    auto alice = SasKeys::create();
    auto bob = SasKeys::create();
    // Stops the test before the pointers below are followed if either pair could not be made.
    ASSERT_TRUE(alice && bob);
    ASSERT_TRUE(alice->set_their_key(bob->public_key()));
    ASSERT_TRUE(bob->set_their_key(alice->public_key()));

    const SasParty starter{"@a:x", "DEVA", alice->public_key()};
    const SasParty accepter{"@a:x", "DEVB", bob->public_key()};
    // Both sides pass the starter first, whichever device they are. Had Bob put himself first, he
    // would get other numbers, as the swapped call below shows.
    auto mine = alice->decimals(starter, accepter, "txn");
    auto theirs = bob->decimals(starter, accepter, "txn");
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(*mine, *theirs);
    for (auto n : *mine) {
        EXPECT_GE(n, 1000);
        EXPECT_LE(n, 9191);
    }
    EXPECT_NE(*alice->decimals(starter, accepter, "other txn"), *mine);
    EXPECT_NE(*alice->decimals(accepter, starter, "txn"), *mine) << "roles are part of the info";

    // The parts are joined with no separator: one user and device, the other user and device, the
    // transaction, then the key id. Both sides must build the identical string for their MACs to
    // match.
    const auto info = sas_mac_info("@a:x", "DEVA", "@a:x", "DEVB", "txn", "ed25519:DEVA");
    EXPECT_EQ(info, "MATRIX_KEY_VERIFICATION_MAC@a:xDEVA@a:xDEVBtxned25519:DEVA");
    auto sent = alice->mac("key", info);
    auto checked = bob->mac("key", info);
    ASSERT_TRUE(sent && checked);
    EXPECT_EQ(*sent, *checked);
    // 256 bits at six bits a digit need 43 digits, the last one partly filled.
    EXPECT_EQ(sent->size(), 43u) << "unpadded base64 of 32 bytes";
    EXPECT_EQ(sent->find('='), std::string::npos);
    EXPECT_NE(*alice->mac("other key", info), *sent);

    auto stranger = SasKeys::create();
    ASSERT_TRUE(stranger);
    // The stranger uses Alice's public key, but Alice's own secret was made with Bob's, so the
    // same text and info give another MAC.
    ASSERT_TRUE(stranger->set_their_key(alice->public_key()));
    EXPECT_NE(*stranger->mac("key", info), *sent) << "only the two who met share the secret";
}

TEST(SasKeys, ABrokenKeyIsRefused) {
    auto keys = SasKeys::create();
    ASSERT_TRUE(keys);
    EXPECT_FALSE(keys->set_their_key(""));
    EXPECT_FALSE(keys->set_their_key("short"));
    // A refused key must leave no trace: after both failures the pair still counts as having met
    // nobody.
    EXPECT_FALSE(keys->their_key_set());
}

TEST(SasCommitment, BindsTheKeyAndTheCanonicalStart) {
    const nlohmann::json start = {{"method", "m.sas.v1"}, {"transaction_id", "t"}};
    const nlohmann::json reordered =
        nlohmann::json::parse(R"({"transaction_id":"t","method":"m.sas.v1"})");
    auto commitment = sas_commitment("KEY", start);
    ASSERT_TRUE(commitment);
    // The same members written in another order must commit to the same value, or two honest
    // devices could disagree.
    EXPECT_EQ(*sas_commitment("KEY", reordered), *commitment) << "canonical JSON, not as sent";
    EXPECT_NE(*sas_commitment("KEZ", start), *commitment);
    EXPECT_NE(*sas_commitment("KEY", {{"method", "m.sas.v1"}}), *commitment);
    // SHA-256 of "KEY{"method":"m.sas.v1","transaction_id":"t"}", unpadded base64.
    EXPECT_EQ(commitment->size(), 43u);
}

} // namespace
} // namespace pomeli::mx
