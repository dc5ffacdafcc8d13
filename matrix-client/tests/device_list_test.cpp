// Device lists in a real crypto store: a query answer's checked devices replace the stored ones,
// a device that turns up with other keys under its ID keeps the keys it had, a change that comes
// while a query is out leaves the list outdated, a device that leaves the list is kept aside by
// its keys, and everything survives reopening the store.
#include "matrix-client/src/crypto/device_list.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/store_set.hpp"

#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::mx {
namespace {

using nlohmann::json;

const std::string bob = "@bob:example.org";

class DeviceListTest : public ::testing::Test {
  protected:
    ~DeviceListTest() override { pool.join(); }

    StoreSet open() {
        auto stores = testing::run_awaitable(
            io, open_store_set(dir.path(), SecretBuffer::copy_of(std::string_view("secret")),
                               pool.get_executor()));
        EXPECT_TRUE(stores.has_value());
        return std::move(*stores);
    }

    static json keys_of(const OlmAccountKeys& account, const std::string& device_id) {
        return *account.device_keys(bob, device_id);
    }

    static std::map<std::string, std::string> curve_keys(const std::vector<DeviceKeys>& devices) {
        std::map<std::string, std::string> out;
        for (const auto& d : devices)
            out[d.device_id] = d.curve25519;
        return out;
    }

    testing::TempDir dir;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{1};
    OlmAccountKeys phone = *OlmAccountKeys::create();
    OlmAccountKeys laptop = *OlmAccountKeys::create();
    OlmAccountKeys impostor = *OlmAccountKeys::create();
};

TEST_F(DeviceListTest, ChangedKeysUnderAKnownDeviceIdAreRefusedAndTheOldOnesKept) {
    auto stores = open();
    auto& store = *stores.crypto;
    auto lists = *DeviceLists::load(store);
    ASSERT_TRUE(lists.track(store, {bob}));
    EXPECT_EQ(lists.outdated_users(), std::set<std::string>{bob});

    auto refused =
        lists.apply_query(store, bob, {{"PHONE", keys_of(phone, "PHONE")}}, lists.generation(bob));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->empty());
    EXPECT_TRUE(lists.outdated_users().empty());

    // The same device ID, now with another account's keys, properly self-signed: only a server
    // can make this happen, and believing it would hand it the device's messages.
    ASSERT_TRUE(lists.mark_changed(store, {bob}));
    refused = lists.apply_query(
        store, bob, {{"PHONE", keys_of(impostor, "PHONE")}, {"LAPTOP", keys_of(laptop, "LAPTOP")}},
        lists.generation(bob));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused,
              (std::map<std::string, DeviceRefusal>{{"PHONE", DeviceRefusal::keys_changed}}));
    EXPECT_EQ(curve_keys(*lists.devices_of(store, bob)),
              (std::map<std::string, std::string>{{"LAPTOP", laptop.curve25519_key()},
                                                  {"PHONE", phone.curve25519_key()}}));

    // A forged signature neither adds a device nor removes one we knew.
    json forged = keys_of(laptop, "LAPTOP");
    forged["keys"]["curve25519:LAPTOP"] = impostor.curve25519_key();
    refused =
        lists.apply_query(store, bob, {{"PHONE", keys_of(phone, "PHONE")}, {"LAPTOP", forged}},
                          lists.generation(bob));
    EXPECT_EQ(refused->at("LAPTOP"), DeviceRefusal::bad_signature);
    EXPECT_EQ(curve_keys(*lists.devices_of(store, bob)).at("LAPTOP"), laptop.curve25519_key());

    // A device gone from a valid answer was deleted.
    ASSERT_TRUE(
        lists.apply_query(store, bob, {{"PHONE", keys_of(phone, "PHONE")}}, lists.generation(bob)));
    EXPECT_EQ(curve_keys(*lists.devices_of(store, bob)).count("LAPTOP"), 0u);
}

TEST_F(DeviceListTest, AChangeWhileTheQueryIsOutLeavesTheListOutdated) {
    auto stores = open();
    auto& store = *stores.crypto;
    auto lists = *DeviceLists::load(store);
    ASSERT_TRUE(lists.track(store, {bob}));
    const auto asked_at = lists.generation(bob);
    ASSERT_TRUE(lists.mark_changed(store, {bob}));
    ASSERT_TRUE(lists.apply_query(store, bob, {{"PHONE", keys_of(phone, "PHONE")}}, asked_at));
    EXPECT_EQ(lists.outdated_users(), std::set<std::string>{bob});
    // Changes of users we do not track are not ours to follow.
    ASSERT_TRUE(lists.mark_changed(store, {"@stranger:example.org"}));
    EXPECT_FALSE(lists.is_tracked("@stranger:example.org"));
}

TEST_F(DeviceListTest, TrackingAndDevicesSurviveReopeningAndLeavingForgetsThem) {
    {
        auto stores = open();
        auto lists = *DeviceLists::load(*stores.crypto);
        ASSERT_TRUE(lists.track(*stores.crypto, {bob, "@carol:example.org"}));
        ASSERT_TRUE(lists.apply_query(*stores.crypto, bob, {{"PHONE", keys_of(phone, "PHONE")}},
                                      lists.generation(bob)));
    }
    auto stores = open();
    auto lists = *DeviceLists::load(*stores.crypto);
    EXPECT_TRUE(lists.is_tracked(bob));
    EXPECT_EQ(lists.outdated_users(), std::set<std::string>{"@carol:example.org"});
    EXPECT_EQ(lists.devices_of(*stores.crypto, bob)->size(), 1u);

    ASSERT_TRUE(lists.mark_left(*stores.crypto, {bob}));
    EXPECT_FALSE(lists.is_tracked(bob));
    EXPECT_TRUE(lists.devices_of(*stores.crypto, bob)->empty());
}

TEST_F(DeviceListTest, ADeviceThatLeavesTheListIsKeptByItsKeysAcrossReopening) {
    {
        auto stores = open();
        auto& store = *stores.crypto;
        auto lists = *DeviceLists::load(store);
        ASSERT_TRUE(lists.track(store, {bob}));
        ASSERT_TRUE(lists.apply_query(
            store, bob, {{"PHONE", keys_of(phone, "PHONE")}, {"LAPTOP", keys_of(laptop, "LAPTOP")}},
            lists.generation(bob)));
        EXPECT_FALSE(lists.departed_device(store, bob, laptop.curve25519_key())->has_value());
        // The laptop signed out.
        ASSERT_TRUE(lists.mark_changed(store, {bob}));
        ASSERT_TRUE(lists.apply_query(store, bob, {{"PHONE", keys_of(phone, "PHONE")}},
                                      lists.generation(bob)));
        // Bob shares no room with us any more: the phone leaves with the list.
        ASSERT_TRUE(lists.mark_left(store, {bob}));
    }
    auto stores = open();
    auto& store = *stores.crypto;
    auto lists = *DeviceLists::load(store);
    EXPECT_TRUE(lists.devices_of(store, bob)->empty());

    struct Case {
        std::string_view name;
        std::string curve25519;
        std::optional<std::string> device_id; // nothing: never a device of Bob's
        std::string ed25519;
    };
    const Case cases[] = {
        {"signed out", laptop.curve25519_key(), "LAPTOP", laptop.ed25519_key()},
        {"gone with the list", phone.curve25519_key(), "PHONE", phone.ed25519_key()},
        {"never listed", impostor.curve25519_key(), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto departed = lists.departed_device(store, bob, c.curve25519);
        ASSERT_TRUE(departed.has_value());
        ASSERT_EQ(departed->has_value(), c.device_id.has_value());
        if (!c.device_id)
            continue;
        EXPECT_EQ((*departed)->device_id, *c.device_id);
        EXPECT_EQ((*departed)->ed25519, c.ed25519);
        EXPECT_EQ((*departed)->user_id, bob);
    }
    // A device of another user is not Bob's for having left a list.
    EXPECT_FALSE(
        lists.departed_device(store, "@carol:example.org", laptop.curve25519_key())->has_value());
}

} // namespace
} // namespace pomeli::mx
