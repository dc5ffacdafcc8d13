// The sign-in view's exchange: one request in flight, the local answers it applies when a
// request cannot be handed over, the secret length checks, the reading order of the two reply
// channels, and the shown recovery key wiped when it is dropped.
#include "dezazo-rurodir/src/signin/signin_form.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pomeli {
namespace {

using Mode = engine::SignInMode;
using Failure = engine::SignInFailure;
using Stage = engine::RecoveryStage;
using SetupState = RecoverySetupState;

namespace req = engine::signin_request;
namespace ev = engine::signin_event;
namespace setup = engine::recovery_setup_result;
using Mode = engine::SignInMode;
using Failure = engine::SignInFailure;
using Stage = engine::RecoveryStage;
using SetupState = RecoverySetupState;

mx::SecretBuffer secret(std::string_view text) {
    return mx::SecretBuffer::copy_of(text);
}

engine::SignInRequest unlock(std::string_view passphrase) {
    return req::UnlockWithPassphrase{secret(passphrase)};
}

TEST(SignInExchangeTest, OneRequestInFlightUntilTheNextStatus) {
    SignInExchange form;
    EXPECT_FALSE(form.idle()) << "nothing to offer before the engine names the mode";

    form.apply(ev::Status{Mode::unlock_passphrase, Failure::none, 0});
    ASSERT_TRUE(form.idle());
    const auto first_source = form.source();

    auto first = unlock("a passphrase of length");
    EXPECT_TRUE(form.begin_send(first));
    EXPECT_FALSE(form.idle());

    auto second = unlock("another passphrase!!");
    EXPECT_FALSE(form.begin_send(second));
    EXPECT_TRUE(std::get<req::UnlockWithPassphrase>(second).passphrase.empty())
        << "a refused request keeps no secret";

    form.apply(ev::Status{Mode::unlock_passphrase, Failure::secret_missing_or_short, 0});
    EXPECT_TRUE(form.idle());
    EXPECT_EQ(form.status(), Failure::secret_missing_or_short);
    EXPECT_NE(form.source(), first_source) << "every status takes a new source number";
}

TEST(SignInExchangeTest, LocalAnswersWhenTheRequestCannotBeHandedOver) {
    struct Case {
        std::string_view name;
        engine::SignInRequest request;
        SignInAnswer want;
    };
    Case cases[] = {
        {"sign in", req::SignInWithKeyring{"https://x", "@u:x", secret("pw")},
         engine::SignInEvent{ev::Failed{Failure::out_of_place, 0}}},
        {"unlock", req::UnlockWithKeyring{},
         engine::SignInEvent{ev::Failed{Failure::out_of_place, 0}}},
        {"finish", req::FinishRecovery{},
         engine::SignInEvent{ev::Failed{Failure::out_of_place, 0}}},
        {"recovery key", req::RecoveryKey{secret("key")},
         engine::SignInEvent{ev::RecoveryStage{Stage::failed}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SignInAnswer answer = local_signin_answer(c.request);
        ASSERT_EQ(answer.index(), 0u);
        EXPECT_EQ(std::get<0>(answer), std::get<0>(c.want));
    }
    const SignInAnswer create = local_signin_answer(req::CreateRecovery{});
    ASSERT_EQ(create.index(), 1u);
    const auto* failed = std::get_if<setup::Failed>(&std::get<1>(create));
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->outcome, engine::RecoverySetupOutcome::failed);
}

TEST(SignInExchangeTest, AClosedChannelEndsTheFormWithCodeEleven) {
    SignInExchange form;
    form.apply(ev::Status{Mode::unlock_keyring, Failure::none, 0});
    engine::SignInRequest request = req::UnlockWithKeyring{};
    ASSERT_TRUE(form.begin_send(request));
    auto outgoing = form.take_outgoing();
    ASSERT_TRUE(outgoing);
    form.outgoing_closed(std::move(*outgoing));
    EXPECT_TRUE(form.ended());
    EXPECT_EQ(form.failure(), std::optional(Failure::out_of_place));
    EXPECT_FALSE(form.idle());
}

TEST(SignInExchangeTest, ABusyChannelKeepsTheRequestForTheNextPass) {
    SignInExchange form;
    form.apply(ev::Status{Mode::unlock_passphrase, Failure::none, 0});
    engine::SignInRequest request = unlock("a passphrase of length");
    ASSERT_TRUE(form.begin_send(request));

    auto first_try = form.take_outgoing();
    ASSERT_TRUE(first_try);
    form.keep_outgoing(std::move(*first_try));
    EXPECT_FALSE(form.ended());
    EXPECT_FALSE(form.idle()) << "still one request in flight";

    auto second_try = form.take_outgoing();
    ASSERT_TRUE(second_try);
    EXPECT_EQ(std::get<req::UnlockWithPassphrase>(*second_try).passphrase.view(),
              "a passphrase of length");
    EXPECT_FALSE(form.take_outgoing());
}

TEST(SignInExchangeTest, SecretsOutsideOneTo4096BytesAreNotSent) {
    const std::string longest(4096, 'p');
    const std::string too_long(4097, 'p');
    struct Case {
        std::string_view name;
        engine::SignInRequest request;
        std::optional<engine::SignInEvent> want;
    };
    Case cases[] = {
        {"empty passphrase", unlock(""),
         engine::SignInEvent{
             ev::Status{Mode::unlock_passphrase, Failure::secret_missing_or_short, 0}}},
        {"longest passphrase", unlock(longest), std::nullopt},
        {"too long passphrase", unlock(too_long),
         engine::SignInEvent{
             ev::Status{Mode::unlock_passphrase, Failure::secret_missing_or_short, 0}}},
        {"empty password",
         req::SignInWithPassphrase{"https://x", "@u:x", secret(""), secret("passphrase long")},
         engine::SignInEvent{
             ev::Status{Mode::unlock_passphrase, Failure::secret_missing_or_short, 0}}},
        {"empty recovery key", req::RecoveryKey{secret("")},
         engine::SignInEvent{ev::RecoveryStage{Stage::key_not_accepted}}},
        {"too long recovery key", req::RecoveryKey{secret(too_long)},
         engine::SignInEvent{ev::RecoveryStage{Stage::key_not_accepted}}},
        {"no secrets", req::CreateRecovery{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(secret_length_refusal(c.request, Mode::unlock_passphrase), c.want);
    }
}

TEST(SignInExchangeTest, TheKeyringFlagChoosesTheKindAndDropsTheUnusedPassphrase) {
    auto with_keyring =
        new_signin_request(true, "https://x", "@u:x", secret("pw"), secret("passphrase"));
    ASSERT_TRUE(std::holds_alternative<req::SignInWithKeyring>(with_keyring));
    EXPECT_EQ(std::get<req::SignInWithKeyring>(with_keyring).password.view(), "pw");

    auto with_passphrase =
        new_signin_request(false, "https://x", "@u:x", secret("pw"), secret("passphrase"));
    ASSERT_TRUE(std::holds_alternative<req::SignInWithPassphrase>(with_passphrase));
    EXPECT_EQ(std::get<req::SignInWithPassphrase>(with_passphrase).passphrase.view(), "passphrase");
}

TEST(SignInExchangeTest, TheSetupChannelIsReadFirstAndOneMessageAPass) {
    std::vector<engine::RecoverySetupResult> setups;
    setups.emplace_back(setup::InProgress{});
    std::vector<engine::SignInEvent> events = {ev::RecoveryStage{Stage::verifying}};
    auto read_setup = [&]() -> std::optional<engine::RecoverySetupResult> {
        if (setups.empty())
            return std::nullopt;
        auto out = std::move(setups.front());
        setups.erase(setups.begin());
        return out;
    };
    auto read_event = [&]() -> std::optional<engine::SignInEvent> {
        if (events.empty())
            return std::nullopt;
        auto out = events.front();
        events.erase(events.begin());
        return out;
    };
    auto first = read_one_signin_message(read_setup, read_event);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index(), 1u);
    EXPECT_EQ(events.size(), 1u) << "the event waits for the next pass";
    auto second = read_one_signin_message(read_setup, read_event);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->index(), 0u);
    EXPECT_FALSE(read_one_signin_message(read_setup, read_event));
}

TEST(SignInExchangeTest, StagesAndSetupResultsDecideWhetherTheUserCanAct) {
    struct Case {
        Stage stage;
        bool can_act;
    };
    const Case cases[] = {{Stage::key_not_accepted, true}, {Stage::unreachable, true},
                          {Stage::too_slow, true},         {Stage::no_usable_backup, true},
                          {Stage::failed, true},           {Stage::key_requested, true},
                          {Stage::verifying, false},       {Stage::recovered, false},
                          {Stage::finished, false},        {Stage::no_secret_storage, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(std::to_underlying(c.stage)));
        SignInExchange form;
        form.apply(ev::RecoveryStage{c.stage});
        EXPECT_EQ(form.idle(), c.can_act);
        EXPECT_EQ(form.stage(), std::optional(c.stage));
    }

    SignInExchange form;
    form.apply(setup::InProgress{});
    EXPECT_EQ(form.setup_state(), std::optional(SetupState::in_progress));
    EXPECT_FALSE(form.idle());
    form.apply(setup::Failed{engine::RecoverySetupOutcome::recovery_exists});
    EXPECT_EQ(form.setup_state(), std::optional(SetupState::recovery_exists));
    EXPECT_EQ(form.stage(), std::optional(Stage::key_requested))
        << "the existing key can be entered";
    EXPECT_TRUE(form.idle());
    form.apply(setup::NoKeyBackup{});
    EXPECT_EQ(form.setup_state(), std::optional(SetupState::no_key_backup));
}

TEST(SignInExchangeTest, AShownRecoveryKeyIsWipedWhenTheNextStageArrives) {
    SignInExchange form;
    form.apply(setup::Key{secret("EsTc abcd efgh ijkl")});
    EXPECT_EQ(form.setup_state(), std::optional(SetupState::key_shown));
    EXPECT_EQ(form.shown_recovery_key().view(), "EsTc abcd efgh ijkl");
    // The buffer stays allocated inside the form after it is cleared, so reading it is defined.
    const std::uint8_t* bytes = form.shown_recovery_key().data();
    const std::size_t capacity = form.shown_recovery_key().capacity();

    form.apply(ev::RecoveryStage{Stage::finished});
    EXPECT_TRUE(form.shown_recovery_key().empty());
    EXPECT_FALSE(form.setup_state().has_value());
    EXPECT_TRUE(std::all_of(bytes, bytes + capacity, [](std::uint8_t b) { return b == 0; }));
}

} // namespace
} // namespace pomeli

namespace pomeli {
namespace {

TEST(SignInReportTest, AKeyringSignInIsReportedOnlyAfterRecoveryEnds) {
    SignInExchange form;
    form.apply(engine::signin_event::Status{Mode::new_sign_in, Failure::none, 0});
    engine::SignInRequest request = engine::signin_request::SignInWithKeyring{
        "https://x", "@u:x", mx::SecretBuffer::copy_of(std::string_view("pw"))};
    ASSERT_TRUE(form.begin_send(request));
    form.apply(engine::signin_event::SignedIn{3});
    EXPECT_FALSE(form.take_signed_in_report());
    form.apply(engine::signin_event::RecoveryStage{Stage::key_requested});
    EXPECT_FALSE(form.take_signed_in_report());
    form.apply(engine::signin_event::RecoveryStage{Stage::finished});
    EXPECT_EQ(form.take_signed_in_report(), std::optional<std::uint64_t>(3));
    EXPECT_FALSE(form.take_signed_in_report()) << "reported once";
}

TEST(SignInReportTest, AnUnlockIsReportedAtOnce) {
    SignInExchange form;
    form.apply(engine::signin_event::Status{Mode::unlock_passphrase, Failure::none, 0});
    engine::SignInRequest request = engine::signin_request::UnlockWithPassphrase{
        mx::SecretBuffer::copy_of(std::string_view("a long enough passphrase"))};
    ASSERT_TRUE(form.begin_send(request));
    form.apply(engine::signin_event::SignedIn{2});
    EXPECT_EQ(form.take_signed_in_report(), std::optional<std::uint64_t>(2));
}

} // namespace
} // namespace pomeli
