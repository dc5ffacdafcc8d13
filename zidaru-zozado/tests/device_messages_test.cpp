// Device rows and snapshots as the dialogs may rely on them, and the engine's refusal of a
// request of another account, which wipes the removal password.
#include "zidaru-zozado/src/channel/device_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

namespace pomeli::engine {
namespace {

// Checks plain functions on values, with no server and no loop. Rows and snapshots are built from
// raw input and their fields compared, while the refusal works on a request passed by reference,
// so the test can look into the same password buffer afterwards. The assertion here keeps a
// password to one buffer: with copies, wiping one would leave the others readable.
static_assert(!std::is_copy_constructible_v<DeviceRequest>,
              "a request carrying a password must never be copied");

// An empty range counts as zero.
bool all_zero(const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

TEST(DeviceRowTest, BlankNamesAndAddressesAreLeftOut) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> want;
    };
    // Blank means empty or only white space. Other text is kept as given, so " Portatile " keeps
    // its outer spaces.
    const Case cases[] = {
        {std::nullopt, std::nullopt},   {"", std::nullopt},
        {" \t ", std::nullopt},         {"Portatile", "Portatile"},
        {" Portatile ", " Portatile "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or("<absent>"));
        const DeviceRow row = make_device_row(1, "@u:example.org", "DEV", c.given, c.given, true);
        EXPECT_EQ(row.display_name, c.want);
        EXPECT_EQ(row.last_seen_address, c.want);
    }
}

TEST(VerificationSnapshotTest, DecimalsAreZeroOutsideTheComparingState) {
    // Walks through the states by number, which relies on `failed` being the last one and on there
    // being no gaps before it.
    for (std::uint16_t value = 0; value <= std::to_underlying(VerificationState::failed); ++value) {
        SCOPED_TRACE(value);
        const auto state = static_cast<VerificationState>(value);
        const auto snapshot =
            make_verification_snapshot("@u:x", "DEV", "flow", state, {1001, 2002, 3003}, 9, false);
        // The same three numbers go in for every state and may come out only while the users
        // compare them.
        const std::array<std::uint16_t, 3> want =
            state == VerificationState::compare_numbers
                ? std::array<std::uint16_t, 3>{1001, 2002, 3003}
                : std::array<std::uint16_t, 3>{};
        EXPECT_EQ(snapshot.decimals, want);
        // States 0 to 5 are still under way, the later ones are final.
        EXPECT_EQ(verification_unfinished(state), value <= 5);
    }
}

TEST(DeviceRequestTest, ARequestOfAnotherAccountIsRefusedWithCodeSixAndItsPasswordWiped) {
    DeviceRequest request = device_request::RemoveDevice{
        "OTHER", mx::SecretBuffer::copy_of(std::string_view("hunter2-password")), 5};
    const auto& password = std::get<device_request::RemoveDevice>(request).password;
    // Address and capacity are taken before the refusal, because the wiped buffer reports itself
    // empty. Using the capacity also covers bytes beyond the password's length.
    const std::uint8_t* bytes = password.data();
    const std::size_t capacity = password.capacity();

    // The request names account 5 and the session is 6, so a reply comes back instead of nothing.
    const auto reply = refuse_foreign_device_request(request, 6);

    ASSERT_TRUE(reply.has_value());
    const auto* failed = std::get_if<device_reply::RequestFailed>(&*reply);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->code, DeviceFailure::wrong_account);
    EXPECT_EQ(failed->account_id, 6u) << "replies carry the session's own account ID";
    // The buffer is still alive inside the request: reading it is defined.
    EXPECT_TRUE(password.empty());
    EXPECT_TRUE(all_zero(bytes, capacity));
}

TEST(DeviceRequestTest, TheSessionsOwnRequestIsServed) {
    DeviceRequest request = device_request::RemoveDevice{
        "OTHER", mx::SecretBuffer::copy_of(std::string_view("password")), 6};
    // No reply means the request may go ahead, and its password must then be untouched.
    EXPECT_FALSE(refuse_foreign_device_request(request, 6).has_value());
    EXPECT_EQ(std::get<device_request::RemoveDevice>(request).password.view(), "password");
}

TEST(DeviceReplyTest, EveryReplyNamesItsAccount) {
    VerificationSnapshot snapshot;
    // The update has no account field of its own in this list; its account is the one inside the
    // snapshot.
    snapshot.account_id = 4;
    const DeviceReply replies[] = {
        device_reply::Profile{"@u:x", {}, {}, {}, 4},
        device_reply::DeviceList{{}, 4},
        device_reply::ThisDevice{{}, 4},
        device_reply::VerificationUpdate{snapshot},
        device_reply::RequestFailed{4, DeviceFailure::store_or_server},
        device_reply::RemovalFailed{"DEV", 4, RemovalOutcome::wrong_password},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.index());
        EXPECT_EQ(device_reply_account(reply), 4u);
    }
}

} // namespace
} // namespace pomeli::engine
