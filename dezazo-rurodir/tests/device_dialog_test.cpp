// The device dialog applies only its own account's replies, keeps one pending request, and
// never keeps a removal password it cannot send.
#include "dezazo-rurodir/src/signin/device_dialog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace pomeli {
namespace {

namespace dreq = engine::device_request;
namespace drep = engine::device_reply;

// Looks at raw memory and not at a container, so a test can inspect bytes beyond a buffer's
// current length. A size of 0 counts as zeroed.
bool all_zero(const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

engine::DeviceRequest removal(std::string_view password) {
    return dreq::RemoveDevice{"OTHER", mx::SecretBuffer::copy_of(password), 1};
}

// Goes through the reply variants one by one, because they carry their account in different
// places: most as a field of their own, VerificationUpdate inside its snapshot. Each reply must
// apply to account 2 and be dropped for account 1.
TEST(DeviceDialogTest, AReplyOfAnotherAccountIsDroppedWhateverItsVariant) {
    engine::VerificationSnapshot snapshot;
    snapshot.account_id = 2;
    const engine::DeviceReply replies[] = {
        drep::Profile{"@u:x", {}, {}, {}, 2},
        drep::DeviceList{{}, 2},
        drep::ThisDevice{{}, 2},
        drep::VerificationUpdate{snapshot},
        drep::RequestFailed{2, engine::DeviceFailure::store_or_server},
        drep::RemovalFailed{"D", 2, engine::RemovalOutcome::wrong_password},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.index());
        EXPECT_TRUE(device_reply_applies(reply, 2));
        EXPECT_FALSE(device_reply_applies(reply, 1));
    }
}

TEST(DeviceDialogTest, ARemovalThatCannotBeQueuedHasItsPasswordWiped) {
    PendingDeviceRequest pending;
    engine::DeviceRequest first = engine::device_request::ListDevices{1};
    // Fills the one place there is, so the removal below has to be refused.
    ASSERT_TRUE(pending.queue(first));

    engine::DeviceRequest refused = removal("correct horse battery");
    // A reference into the request, not a copy, as the wipe must be seen on the very buffer that
    // was refused. It stays valid only while the variant goes on holding a RemoveDevice.
    const auto& password = std::get<dreq::RemoveDevice>(refused).password;
    // Address and capacity are taken before the call, since afterwards the buffer reports itself
    // empty. The capacity is checked, not the length, so bytes past the end of the password are
    // covered too.
    const std::uint8_t* bytes = password.data();
    const std::size_t capacity = password.capacity();
    EXPECT_FALSE(pending.queue(refused));
    EXPECT_TRUE(password.empty());
    EXPECT_TRUE(all_zero(bytes, capacity));
}

// The label is the device's name while that is unique in the list. When another row has the same
// name the ID is added, and without a name the ID stands alone.
TEST(DeviceDialogTest, TheRemovalNamesTheDeviceIDWhenAnotherDeviceHasItsName) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> names; // the first row is removed
        std::string want;
    };
    // Row i gets the ID DEV followed by i, so the removed first row is DEV0. In the second case
    // rows 0 and 2 are both called Tablet, hence the longer label.
    const Case cases[] = {
        {"a name of its own", {"Tablet", "Fisso"}, "Tablet"},
        {"a name shared", {"Tablet", "Fisso", "Tablet"}, "Tablet · DEV0"},
        {"no name", {std::nullopt, std::nullopt}, "DEV0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevicesModel model = new_devices_model(1);
        for (std::size_t i = 0; i < c.names.size(); ++i)
            model.devices.push_back(engine::make_device_row(
                std::nullopt, "@u:x", "DEV" + std::to_string(i), c.names[i], std::nullopt, false));
        ASSERT_TRUE(begin_device_removal(model, 0));
        EXPECT_EQ(model.removal->label, c.want);
    }
}

// A request that was taken but could not be handed on can go back. The password has to survive
// both moves, which the last check reads from the request taken the second time.
TEST(DeviceDialogTest, ARequestTakenAndPutBackKeepsItsPlace) {
    PendingDeviceRequest pending;
    engine::DeviceRequest request = removal("password");
    ASSERT_TRUE(pending.queue(request));
    auto taken = pending.take();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(pending.empty());
    pending.put_back(std::move(*taken));
    ASSERT_FALSE(pending.empty());
    auto again = pending.take();
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<dreq::RemoveDevice>(*again).password.view(), "password");
}

TEST(DeviceDialogTest, StateAndRemovalTexts) {
    // The position in this array is the number of the state. States 2 and 3 share one text, so the
    // line appears twice; dropping one would shift the rest.
    const std::string_view states[] = {
        "Richiesta inviata · in attesa",
        "Richiesta ricevuta · accetta solo se attesa",
        "Negoziazione SAS in corso",
        "Negoziazione SAS in corso",
        "Confronta i tre numeri sull’altro dispositivo",
        "Confermato qui · in attesa del dispositivo",
        "Verifica completata",
        "Verifica annullata",
        "Numeri diversi · verifica rifiutata",
        "Verifica non riuscita",
    };
    for (std::uint16_t s = 0; s < 10; ++s)
        EXPECT_EQ(verification_state_text(static_cast<engine::VerificationState>(s)), states[s]);
    // One past the last state: an unknown number gives an empty text and does not read beyond a
    // table.
    EXPECT_EQ(verification_state_text(static_cast<engine::VerificationState>(10)), "");

    using enum engine::RemovalOutcome;
    // Two outcomes have a text of their own, a wrong password and an account without password
    // sign-in. The other five share the general one.
    for (const auto outcome : {this_device, invalid_device_id, no_session, no_password_auth,
                               wrong_password, matrix_error, other}) {
        // Turned into an int so the trace shows a number even if the underlying type is a
        // character type.
        SCOPED_TRACE(int(std::to_underlying(outcome)));
        const std::string_view want = outcome == wrong_password ? "Password non corretta"
                                      : outcome == no_password_auth
                                          ? "Non disponibile con questo account"
                                          : "Non riuscito. Riprova.";
        EXPECT_EQ(removal_outcome_text(outcome), want);
    }
}

} // namespace
} // namespace pomeli
