// The Olm account: device keys and one-time keys signed so that others can check them, device
// keys refused when anything in them was changed or signed by another key, and a pickle that
// opens only under the key it was made with.
#include "matrix-client/src/crypto/device_list.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace pomeli::mx {
namespace {

using nlohmann::json;

constexpr std::string_view alice = "@alice:example.org";
constexpr std::string_view device = "ALICEDEVICE";

OlmAccountKeys make_account() {
    auto account = OlmAccountKeys::create();
    EXPECT_TRUE(account) << account.error().detail;
    return std::move(*account);
}

TEST(OlmAccount, DeviceKeysAreSignedByTheirOwnEd25519Key) {
    auto account = make_account();
    auto keys = account.device_keys(alice, device);
    ASSERT_TRUE(keys);
    auto read = read_device_keys(*keys, alice, device);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->curve25519, account.curve25519_key());
    EXPECT_EQ(read->ed25519, account.ed25519_key());
    EXPECT_TRUE(read->signature_verified);
    EXPECT_EQ(read->algorithms, (std::vector<std::string>{std::string(olm_algorithm),
                                                          std::string(megolm_algorithm)}));
}

TEST(OlmAccount, DeviceKeysThatWereAlteredOrSignedByAnotherKeyAreRefused) {
    auto account = make_account();
    auto other = make_account();
    const auto signed_keys = *account.device_keys(alice, device);
    const std::string id(device);

    struct Case {
        std::string_view name;
        std::function<void(json&)> change;
        std::string_view listed_user = alice;
        std::string_view listed_device = device;
        std::optional<DeviceRefusal> want; // nothing: accepted
    };
    const Case cases[] = {
        {"untouched", [](json&) {}, alice, device, std::nullopt},
        {"a display name in the unsigned part is not signed and changes nothing",
         [](json& k) { k["unsigned"]["device_display_name"] = "Telefono"; }, alice, device,
         std::nullopt},
        {"curve key swapped after signing",
         [&](json& k) { k["keys"]["curve25519:" + id] = other.curve25519_key(); }, alice, device,
         DeviceRefusal::bad_signature},
        {"algorithm added after signing", [](json& k) { k["algorithms"].push_back("m.fake.v1"); },
         alice, device, DeviceRefusal::bad_signature},
        {"both keys swapped for another account's, its signature kept",
         [&](json& k) {
             k["keys"]["curve25519:" + id] = other.curve25519_key();
             k["keys"]["ed25519:" + id] = other.ed25519_key();
         },
         alice, device, DeviceRefusal::bad_signature},
        {"signed by another account under this device's key ID",
         [&](json& k) {
             k["signatures"] = json::object();
             k = *other.sign_json(k, alice, device);
         },
         alice, device, DeviceRefusal::bad_signature},
        {"no signature", [](json& k) { k.erase("signatures"); }, alice, device,
         DeviceRefusal::bad_signature},
        {"signature garbage", [&](json& k) { k["signatures"][alice]["ed25519:" + id] = "!!"; },
         alice, device, DeviceRefusal::bad_signature},
        {"listed under another device ID", [](json&) {}, alice, "OTHERDEVICE",
         DeviceRefusal::wrong_ids},
        {"listed under another user", [](json&) {}, "@mallory:example.org", device,
         DeviceRefusal::wrong_ids},
        {"no Ed25519 key", [&](json& k) { k["keys"].erase("ed25519:" + id); }, alice, device,
         DeviceRefusal::malformed},
        {"keys not an object", [](json& k) { k["keys"] = "x"; }, alice, device,
         DeviceRefusal::malformed},
        {"float in a signed member cannot be canonical", [](json& k) { k["extra"] = 1.5; }, alice,
         device, DeviceRefusal::bad_signature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json keys = signed_keys;
        c.change(keys);
        auto read = read_device_keys(keys, c.listed_user, c.listed_device);
        if (!c.want) {
            EXPECT_TRUE(read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.want);
        }
    }
}

TEST(OlmAccount, PickleOpensOnlyUnderItsKey) {
    auto account = make_account();
    const auto key = SecretBuffer::copy_of(std::string_view("0123456789abcdef0123456789abcdef"));
    const auto wrong = SecretBuffer::copy_of(std::string_view("fedcba9876543210fedcba9876543210"));
    auto pickle = account.pickle(key);
    ASSERT_TRUE(pickle);
    EXPECT_EQ(pickle->view().find(account.ed25519_key()), std::string_view::npos);

    auto back = OlmAccountKeys::unpickle(pickle->view(), key);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->curve25519_key(), account.curve25519_key());
    EXPECT_EQ(back->ed25519_key(), account.ed25519_key());
    // Signatures made after the round trip still verify with the published key.
    EXPECT_TRUE(read_device_keys(*back->device_keys(alice, device), alice, device));

    auto refused = OlmAccountKeys::unpickle(pickle->view(), wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::store_damaged);
}

TEST(OlmAccount, OneTimeAndFallbackKeysAreSignedAndListedUntilPublished) {
    auto account = make_account();
    ASSERT_TRUE(account.generate_one_time_keys(5));
    ASSERT_TRUE(account.generate_fallback_key());
    auto one_time = account.unpublished_one_time_keys(alice, device);
    auto fallback = account.unpublished_fallback_key(alice, device);
    ASSERT_TRUE(one_time && fallback);
    EXPECT_EQ(one_time->size(), 5u);
    EXPECT_EQ(fallback->size(), 1u);
    const std::string key_id = "ed25519:" + std::string(device);
    for (const auto* listing : {&*one_time, &*fallback})
        for (const auto& [id, key] : listing->items()) {
            SCOPED_TRACE(id);
            EXPECT_TRUE(id.starts_with("signed_curve25519:"));
            EXPECT_TRUE(signature_verifies(key, alice, key_id, account.ed25519_key()));
            EXPECT_EQ(key.value("fallback", false), listing == &*fallback);
        }

    account.mark_keys_as_published();
    EXPECT_TRUE(account.unpublished_one_time_keys(alice, device)->empty());
    EXPECT_TRUE(account.unpublished_fallback_key(alice, device)->empty());
}

} // namespace
} // namespace pomeli::mx
