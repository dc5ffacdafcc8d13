// The device dialogs' model: which replies it applies and what each changes, the verification
// and removal operations its buttons call with their refusals, and the pump's sending of its one
// request over a real channel, a closed channel included.
#include "dezazo-rurodir/src/signin/device_dialog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace pomeli {
namespace {

namespace dreq = engine::device_request;
namespace drep = engine::device_reply;
using engine::VerificationState;
using engine::VerificationStep;

// The model under test belongs to the first ID; the second stands for a reply that arrived for
// somebody else and must leave the model as it was.
constexpr domain::AccountId account = 1;
constexpr domain::AccountId other_account = 2;

// With only an ID given, the row is unnamed and unverified, which makes it one that verification
// can start for. The tests tell rows apart by device_id alone.
engine::DeviceRow row(std::string device_id, std::optional<std::string> name = std::nullopt,
                      bool verified = false) {
    return engine::make_device_row(std::nullopt, "@anna:x", std::move(device_id), std::move(name),
                                   std::nullopt, verified);
}

// Snapshots differ only in state and account. They share the flow "flow-1", and the step test
// expects that same ID back in the request, so the model has to take it from the last snapshot
// applied.
engine::VerificationSnapshot snapshot(VerificationState state, domain::AccountId id = account) {
    return engine::make_verification_snapshot("@anna:x", "OTHER", "flow-1", state, {12, 345, 6789},
                                              id, false);
}

// A model with two other devices, this device's ID known, nothing pending.
DevicesModel listed_model() {
    // The profile supplies "THIS" as the model's own device ID, and neither listed row carries it,
    // so both rows may be removed. Index 0 is OTHER, named "Portatile", and index 1 is the unnamed
    // PHONE.
    DevicesModel model = new_devices_model(account);
    apply_device_reply(model, drep::Profile{"@anna:x", "Anna", "THIS", std::nullopt, account});
    apply_device_reply(model, drep::DeviceList{{row("OTHER", "Portatile"), row("PHONE")}, account});
    return model;
}

// Takes the pending request out to look at it, the way the pump would send it.
std::optional<engine::DeviceRequest> sent(DevicesModel& model) {
    // Taking empties the slot but leaves the model's other state alone. A refusal after this call
    // therefore comes from flags such as busy or removing, not from a request still waiting.
    return model.pending.take();
}

TEST(DevicesModelTest, EachReplyKindIsAppliedOnlyForItsOwnAccount) {
    struct Case {
        // The reply is a function of the account so that one case serves both runs. The applied
        // check has to be false on the prepared model, or the run with the other account would
        // fail.
        std::string_view name;
        std::function<engine::DeviceReply(domain::AccountId)> reply;
        std::function<bool(const DevicesModel&)> applied;
    };
    // Each case looks for a change that its reply alone brings: a failed request closes the open
    // removal, while a failed removal keeps it open, adds a notice and stops the waiting.
    const Case cases[] = {
        {"profile",
         [](auto id) {
             return drep::Profile{"@anna:x", "Anna", "NEW", std::nullopt, id};
         },
         [](const auto& m) { return this_device_id(m) == "NEW"; }},
        {"device list",
         [](auto id) {
             return drep::DeviceList{{row("X")}, id};
         },
         [](const auto& m) { return m.devices.size() == 1 && m.devices[0].device_id == "X"; }},
        {"this device",
         [](auto id) {
             return drep::ThisDevice{row("THIS", "Fisso"), id};
         },
         [](const auto& m) { return m.own_device && m.own_device->display_name == "Fisso"; }},
        {"verification update",
         [](auto id) { return drep::VerificationUpdate{snapshot(VerificationState::done, id)}; },
         [](const auto& m) { return m.progress && !m.busy; }},
        {"request failed",
         [](auto id) {
             return drep::RequestFailed{id, engine::DeviceFailure::store_or_server};
         },
         [](const auto& m) { return m.failed && !m.removal; }},
        {"removal failed",
         [](auto id) {
             return drep::RemovalFailed{"OTHER", id, engine::RemovalOutcome::wrong_password};
         },
         [](const auto& m) { return m.removal && m.removal->notice && !m.removal->removing; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const domain::AccountId id : {account, other_account}) {
            DevicesModel model = listed_model();
            // The setup leaves something for every reply to change: the started verification makes
            // the model busy, and the submitted removal is marked as removing. Each request is
            // dropped from the slot as if the pump had sent it.
            ASSERT_TRUE(start_device_verification(model, 0));
            model.pending.drop();
            ASSERT_TRUE(begin_device_removal(model, 0));
            ASSERT_TRUE(submit_device_removal(model, mx::SecretBuffer::copy_of("pw")));
            model.pending.drop();
            apply_device_reply(model, c.reply(id));
            EXPECT_EQ(c.applied(model), id == account) << "account " << id;
            // A reply for the other account must leave the own device ID, both rows, the busy flag
            // and the running removal as the setup made them.
            if (id == other_account) {
                EXPECT_EQ(this_device_id(model), "THIS");
                EXPECT_EQ(model.devices.size(), 2u);
                EXPECT_TRUE(model.busy);
                EXPECT_FALSE(model.failed);
                ASSERT_TRUE(model.removal);
                EXPECT_TRUE(model.removal->removing);
            }
        }
    }
}

TEST(DevicesModelTest, ARemovalEndsByTheListWithoutTheDeviceOrByItsFailure) {
    using enum engine::RemovalOutcome;
    struct Case {
        // The last two expectations are compared only when removal_left is true, so the false and
        // nullopt given for closed dialogs are mere fillers.
        std::string_view name;
        bool submitted;
        engine::DeviceReply reply;
        bool removal_left;
        bool removing;
        std::optional<std::string_view> notice;
    };
    // Success has no reply of its own: a submitted removal ends when a listing lacks its device.
    // Before submission the same listing {PHONE} leaves the dialog open, because the user is still
    // at the password. Failures match by device ID, so one for PHONE does not stop the removal of
    // OTHER.
    const Case cases[] = {
        {"a list without it closes the dialog", true, drep::DeviceList{{row("PHONE")}, account},
         false, false, std::nullopt},
        {"an empty list closes it too", true, drep::DeviceList{{}, account}, false, false,
         std::nullopt},
        {"a list still holding it keeps waiting", true,
         drep::DeviceList{{row("OTHER"), row("PHONE")}, account}, true, true, std::nullopt},
        {"a list before the submission leaves the chosen removal", false,
         drep::DeviceList{{row("PHONE")}, account}, true, false, std::nullopt},
        {"wrong password", true, drep::RemovalFailed{"OTHER", account, wrong_password}, true, false,
         "Password non corretta"},
        {"no password login", true, drep::RemovalFailed{"OTHER", account, no_password_auth}, true,
         false, "Non disponibile con questo account"},
        {"another Matrix error", true, drep::RemovalFailed{"OTHER", account, matrix_error}, true,
         false, "Non riuscito. Riprova."},
        {"any other failure", true, drep::RemovalFailed{"OTHER", account, other}, true, false,
         "Non riuscito. Riprova."},
        {"a failure of another device changes nothing", true,
         drep::RemovalFailed{"PHONE", account, wrong_password}, true, true, std::nullopt},
        {"a refused request closes the dialog", true,
         drep::RequestFailed{account, engine::DeviceFailure::store_or_server}, false, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevicesModel model = listed_model();
        ASSERT_TRUE(begin_device_removal(model, 0));
        // The label is the row's display name, not its device ID "OTHER".
        EXPECT_EQ(model.removal->label, "Portatile");
        if (c.submitted) {
            ASSERT_TRUE(submit_device_removal(model, mx::SecretBuffer::copy_of("pw")));
            model.pending.drop();
        }
        apply_device_reply(model, c.reply);
        // This has to be an assertion that stops the test, since the lines after it read through
        // the optional.
        ASSERT_EQ(model.removal.has_value(), c.removal_left);
        if (!model.removal)
            continue;
        EXPECT_EQ(model.removal->removing, c.removing);
        EXPECT_EQ(model.removal->notice, c.notice);
    }
}

TEST(DevicesModelTest, RemovalIsRefusedForThisDeviceAndWhileOneIsOpenOrSent) {
    DevicesModel model = listed_model();
    // The new listing replaces the old rows, so index 0 is now this very device and index 1 is
    // OTHER. With two rows, 2 is the first index out of range.
    apply_device_reply(model, drep::DeviceList{{row("THIS"), row("OTHER")}, account});
    EXPECT_FALSE(begin_device_removal(model, 0)) << "this session's own device";
    EXPECT_FALSE(begin_device_removal(model, 2)) << "past the list";
    ASSERT_TRUE(begin_device_removal(model, 1));
    EXPECT_FALSE(begin_device_removal(model, 1)) << "one removal at a time";

    // No profile is applied here, so the model has no own ID to compare with and cannot recognise
    // its own row, even though the ID is "THIS".
    DevicesModel unknown_self = new_devices_model(account);
    apply_device_reply(unknown_self, drep::DeviceList{{row("THIS")}, account});
    EXPECT_TRUE(begin_device_removal(unknown_self, 0)) << "without this device's ID any row";

    // The empty password is refused before anything is queued, and the dialog stays open: the next
    // submission succeeds without choosing the device again.
    EXPECT_FALSE(submit_device_removal(model, mx::SecretBuffer{})) << "an empty password";
    EXPECT_TRUE(model.pending.empty());
    ASSERT_TRUE(submit_device_removal(model, mx::SecretBuffer::copy_of("pw")));
    auto request = sent(model);
    ASSERT_TRUE(request);
    const auto& removal = std::get<dreq::RemoveDevice>(*request);
    EXPECT_EQ(removal.device_id, "OTHER");
    EXPECT_EQ(removal.password.view(), "pw");
    EXPECT_EQ(removal.account_id, account);

    // The slot was emptied above, so it is the removing flag that refuses the second submission.
    // Closing is still allowed in that state.
    EXPECT_FALSE(submit_device_removal(model, mx::SecretBuffer::copy_of("pw")))
        << "already removing";
    EXPECT_TRUE(close_device_removal(model));
    EXPECT_FALSE(model.removal);
}

TEST(DevicesModelTest, VerificationStepsFollowTheState) {
    using enum VerificationStep;
    struct Case {
        VerificationState state;
        // One column covers both confirm and reject, as the two are allowed in exactly the same
        // states.
        bool confirm_ok;
        bool cancel_ok;
    };
    // Numbers can be answered only while they are being compared. Cancelling is possible until a
    // final state, and the last four rows are final, so they allow nothing.
    const Case cases[] = {
        {VerificationState::request_sent, false, true},
        {VerificationState::request_received, false, true},
        {VerificationState::accepted, false, true},
        {VerificationState::sas_negotiation, false, true},
        {VerificationState::compare_numbers, true, true},
        {VerificationState::confirmed_here, false, true},
        {VerificationState::done, false, false},
        {VerificationState::cancelled, false, false},
        {VerificationState::mismatched, false, false},
        {VerificationState::failed, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(std::to_underlying(c.state)));
        DevicesModel model = listed_model();
        apply_device_reply(model, drep::VerificationUpdate{snapshot(c.state)});
        EXPECT_EQ(verification_step_allowed(model, confirm), c.confirm_ok);
        EXPECT_EQ(verification_step_allowed(model, reject), c.confirm_ok);
        EXPECT_EQ(verification_step_allowed(model, cancel), c.cancel_ok);
        // These steps are refused in every state listed. They are tried before cancel because an
        // accepted cancel makes the model busy, and then the refusal would prove nothing about the
        // steps themselves.
        for (const auto never : {accept_request, start_sas, accept_sas})
            EXPECT_FALSE(request_verification_step(model, never));
        EXPECT_EQ(request_verification_step(model, cancel), c.cancel_ok);
        if (!c.cancel_ok)
            continue;
        EXPECT_TRUE(model.busy);
        // Two things would refuse this now, the busy flag and the request still in the slot, which
        // is taken out only afterwards.
        EXPECT_FALSE(request_verification_step(model, cancel)) << "busy until the next update";
        auto request = sent(model);
        ASSERT_TRUE(request);
        const auto& step = std::get<dreq::StepVerification>(*request);
        EXPECT_EQ(step.flow_id, "flow-1");
        EXPECT_EQ(step.step, cancel);
    }
}

TEST(DevicesModelTest, AVerificationStartsOnlyForAnUnverifiedRowWithNoneRunning) {
    DevicesModel model = listed_model();
    // Row 0 is unverified and row 1 verified, so index 2 is just past the end.
    apply_device_reply(model, drep::DeviceList{{row("OTHER"), row("OK", {}, true)}, account});
    EXPECT_FALSE(start_device_verification(model, 1)) << "a verified row";
    EXPECT_FALSE(start_device_verification(model, 2)) << "past the list";
    ASSERT_TRUE(start_device_verification(model, 0));
    EXPECT_FALSE(start_device_verification(model, 0)) << "a request is pending";
    auto request = sent(model);
    ASSERT_TRUE(request);
    EXPECT_EQ(std::get<dreq::RequestVerification>(*request).device_id, "OTHER");
    // The slot is empty again, so this refusal rests on the busy flag, unlike the one before it.
    EXPECT_FALSE(start_device_verification(model, 0)) << "busy";

    // An update ends the busy state, but the flow it reports is not final, and that alone now
    // blocks a second start.
    apply_device_reply(model, drep::VerificationUpdate{snapshot(VerificationState::request_sent)});
    EXPECT_FALSE(start_device_verification(model, 0)) << "one is running";
    // The failure overrides the last snapshot, which still says request_sent: its flow can no
    // longer be cancelled, and a new start is accepted without waiting for a final state.
    apply_device_reply(model,
                       drep::RequestFailed{account, engine::DeviceFailure::verification_running});
    EXPECT_FALSE(request_verification_step(model, VerificationStep::cancel)) << "failed";
    EXPECT_TRUE(start_device_verification(model, 0)) << "a failure allows a new start at once";
    sent(model);
    apply_device_reply(model, drep::VerificationUpdate{snapshot(VerificationState::cancelled)});
    EXPECT_TRUE(start_device_verification(model, 0)) << "after a final state";
}

// The pump's step over a real channel of capacity one.
class DevicesModelFlush : public ::testing::Test {
  protected:
    // Both ends move into the fixture, so the channel stays open for the whole test. Capacity one
    // lets a single unread request fill it.
    DevicesModelFlush() {
        auto [tx, rx] = engine::make_channel<engine::DeviceRequest>(1);
        requests = std::move(tx);
        engine_side = std::move(rx);
    }
    // Never blocks. An empty and a closed channel both come back as nullopt, so a test cannot tell
    // them apart through this helper.
    std::optional<engine::DeviceRequest> received() {
        auto got = engine_side.try_recv();
        if (!got)
            return std::nullopt;
        return std::move(*got);
    }

    engine::ChannelSender<engine::DeviceRequest> requests;
    engine::ChannelReceiver<engine::DeviceRequest> engine_side;
};

TEST_F(DevicesModelFlush, AFullChannelKeepsTheRequestForTheNextPass) {
    DevicesModel model = listed_model();
    // This unread request takes the channel's only place, so the listing queued next cannot be
    // sent.
    ASSERT_TRUE(requests.try_send(dreq::ListDevices{account}));
    ASSERT_TRUE(queue_device_list(model));
    // A full channel is no failure: the pass returns false and the request stays in the slot. Once
    // the reader frees the place, the next pass sends it without its being queued again.
    EXPECT_FALSE(flush_device_request(model, &requests));
    EXPECT_FALSE(model.pending.empty());
    received();
    flush_device_request(model, &requests);
    EXPECT_TRUE(model.pending.empty());
    EXPECT_TRUE(received());
    EXPECT_FALSE(model.failed);
}

TEST_F(DevicesModelFlush, ARenameIsFollowedByTheListingThatShowsIt) {
    DevicesModel model = listed_model();
    ASSERT_TRUE(request_device_rename(model, "Fisso"));
    EXPECT_FALSE(request_device_rename(model, "Altro")) << "one request at a time";
    flush_device_request(model, &requests);
    auto rename = received();
    ASSERT_TRUE(rename);
    EXPECT_EQ(std::get<dreq::SetDeviceName>(*rename).name, "Fisso");
    // Nothing was queued by the test between the two passes, so the listing comes from the pump's
    // own step after the rename went out. The third pass shows that it is asked for once.
    flush_device_request(model, &requests);
    auto listing = received();
    ASSERT_TRUE(listing);
    EXPECT_TRUE(std::holds_alternative<dreq::ListDevices>(*listing));
    flush_device_request(model, &requests);
    EXPECT_FALSE(received()) << "one listing only";
}

TEST_F(DevicesModelFlush, AClosedChannelFailsTheDialogsAndSettlesTheRemovalWithItsNotice) {
    struct Case {
        std::string_view name;
        // Separates a request that never left the slot from one the engine had already accepted;
        // only the first sets the failed flag when the channel closes.
        bool sent_before_closing;
    };
    for (const Case c : {Case{"queued when the channel closed", false},
                         Case{"sent, then the channel closed", true}}) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh channel because it closes its own, leaving the fixture's pair
        // unused.
        auto [tx, rx] = engine::make_channel<engine::DeviceRequest>(1);
        DevicesModel model = listed_model();
        ASSERT_TRUE(begin_device_removal(model, 0));
        ASSERT_TRUE(submit_device_removal(model, mx::SecretBuffer::copy_of("pw")));
        if (c.sent_before_closing) {
            EXPECT_FALSE(flush_device_request(model, &tx));
            EXPECT_TRUE(model.removal->removing) << "the engine has it";
        }
        // Assigning a default receiver destroys the real one, which closes the channel as seen
        // from the sender.
        rx = engine::ChannelReceiver<engine::DeviceRequest>();
        EXPECT_TRUE(flush_device_request(model, &tx));
        EXPECT_TRUE(model.pending.empty());
        ASSERT_TRUE(model.removal) << "the dialog stays for another try";
        EXPECT_FALSE(model.removal->removing);
        EXPECT_EQ(model.removal->notice, "Non riuscito. Riprova.");
        // Losing the answer to a request already sent settles the removal with its notice, but
        // failed is set only when a request could not be handed over.
        EXPECT_EQ(model.failed, !c.sent_before_closing);

        // The cleared removing flag lets the user try again. This time the request is still in the
        // slot when the closed channel is found, so failed ends up true in both cases.
        ASSERT_TRUE(submit_device_removal(model, mx::SecretBuffer::copy_of("pw")));
        EXPECT_TRUE(flush_device_request(model, &tx));
        EXPECT_FALSE(model.removal->removing) << "every retry ends the same way";
        EXPECT_TRUE(model.failed);
    }
}

TEST_F(DevicesModelFlush, WithoutAWorkerNothingWaitsForEver) {
    DevicesModel model = listed_model();
    ASSERT_TRUE(start_device_verification(model, 0));
    // A null sender is handled like a closed channel: the request is discarded, failed is set and
    // busy is cleared. A later listing can still be queued, so failed does not lock the model.
    EXPECT_TRUE(flush_device_request(model, nullptr));
    EXPECT_TRUE(model.pending.empty());
    EXPECT_TRUE(model.failed);
    EXPECT_FALSE(model.busy);
    EXPECT_TRUE(queue_device_list(model)) << "the dialogs stay usable";
}

// The end of a verification brings one listing, which shows the device's new trust; the
// verification itself is never asked of again.
TEST_F(DevicesModelFlush, AFinalVerificationIsNotAskedAgain) {
    DevicesModel model = listed_model();
    apply_device_reply(model, drep::VerificationUpdate{snapshot(VerificationState::done)});
    std::vector<engine::DeviceRequest> sent;
    // The channel is emptied after each pass, so its capacity of one cannot hide a second request.
    // Three passes must yield exactly one.
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(flush_device_request(model, &requests));
        if (auto got = received())
            sent.push_back(std::move(*got));
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<dreq::ListDevices>(sent[0]));
    // The same final state again, as the engine may repeat it, asks for nothing more.
    apply_device_reply(model, drep::VerificationUpdate{snapshot(VerificationState::done)});
    // No draining is needed between these passes, since a request sent by any of them would still
    // be in the channel for the final check.
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_FALSE(flush_device_request(model, &requests));
    EXPECT_FALSE(received());
}

} // namespace
} // namespace pomeli
