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

// Copies the text into a buffer of its own, so a test can hand the secret over and later check
// that it was emptied without touching the string it came from.
mx::SecretBuffer secret(std::string_view text) {
    return mx::SecretBuffer::copy_of(text);
}

engine::SignInRequest unlock(std::string_view passphrase) {
    return req::UnlockWithPassphrase{secret(passphrase)};
}

// The form starts closed and opens with the first Status. Queuing a request closes it again, and
// the next Status reopens it under a different source number.
TEST(SignInExchangeTest, OneRequestInFlightUntilTheNextStatus) {
    SignInExchange form;
    EXPECT_FALSE(form.idle()) << "nothing to offer before the engine names the mode";

    // The third value is a detail number that refines some failure codes in the status line; zero
    // goes with codes that need none.
    form.apply(ev::Status{Mode::unlock_passphrase, Failure::none, 0});
    ASSERT_TRUE(form.idle());
    // Kept from before the request so that the last check can compare it with the source offered
    // after the second Status.
    const auto first_source = form.source();

    auto first = unlock("a passphrase of length");
    EXPECT_TRUE(form.begin_send(first));
    EXPECT_FALSE(form.idle());

    // A named variable is needed because begin_send works on the caller's request: when it
    // refuses, it empties the passphrase in place, and the check below reads that same object.
    auto second = unlock("another passphrase!!");
    EXPECT_FALSE(form.begin_send(second));
    EXPECT_TRUE(std::get<req::UnlockWithPassphrase>(second).passphrase.empty())
        << "a refused request keeps no secret";

    // A Status that carries a failure still ends the exchange and makes the form idle. Being idle
    // means that the user may act, not that the last request succeeded.
    form.apply(ev::Status{Mode::unlock_passphrase, Failure::secret_missing_or_short, 0});
    EXPECT_TRUE(form.idle());
    EXPECT_EQ(form.status(), Failure::secret_missing_or_short);
    EXPECT_NE(form.source(), first_source) << "every status takes a new source number";
}

// A SignInAnswer is a variant over the two reply channels: index 0 holds a sign-in event and index
// 1 a recovery setup result. The kind of request decides which one comes back, and with it whether
// the failure shows as a sign-in failure, a recovery stage or a setup outcome.
TEST(SignInExchangeTest, LocalAnswersWhenTheRequestCannotBeHandedOver) {
    struct Case {
        std::string_view name;
        engine::SignInRequest request;
        SignInAnswer want;
    };
    // Sign-in, unlock and finish requests get Failed with out_of_place, while a recovery key gets
    // the stage failed. The stage leaves the user able to act, as the stage table further down
    // shows, so a key that could not be handed over can be entered again.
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
        // Must be an ASSERT, because std::get<0> on the next line throws if the answer holds the
        // other alternative.
        ASSERT_EQ(answer.index(), 0u);
        EXPECT_EQ(std::get<0>(answer), std::get<0>(c.want));
    }
    // CreateRecovery stands outside the table because its answer is a setup result, at index 1,
    // and the loop above compares only index 0.
    const SignInAnswer create = local_signin_answer(req::CreateRecovery{});
    ASSERT_EQ(create.index(), 1u);
    const auto* failed = std::get_if<setup::Failed>(&std::get<1>(create));
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->outcome, engine::RecoverySetupOutcome::failed);
}

// Follows the path of a request that cannot be delivered: begin_send queues it, take_outgoing
// hands it to the sender, and outgoing_closed gives it back. The form then has ended with
// out_of_place and is not idle, so no further request can be started from it.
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

// Uses the same path as a closed channel, but the request comes back through keep_outgoing. It
// stays the one request in flight, so the form neither ends nor becomes idle, and the next take
// returns it with its secret intact.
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
    // Taking a request empties the slot, so the same request cannot be sent twice unless
    // keep_outgoing puts it back.
    EXPECT_FALSE(form.take_outgoing());
}

// Both limits are inclusive: 1 and 4096 bytes pass, 0 and 4097 are refused. The upper limit is
// tried on each side, with 4096 giving no refusal and 4097 giving one.
TEST(SignInExchangeTest, SecretsOutsideOneTo4096BytesAreNotSent) {
    const std::string longest(4096, 'p');
    const std::string too_long(4097, 'p');
    struct Case {
        std::string_view name;
        engine::SignInRequest request;
        // No value means that the request may be sent. Otherwise this is the event that the form
        // applies to itself in place of an engine reply.
        std::optional<engine::SignInEvent> want;
    };
    // Refused passwords and passphrases come back as a Status with secret_missing_or_short, which
    // keeps the form in its mode. A refused recovery key comes back as the stage key_not_accepted,
    // because by then the user is in the recovery step. One bad secret is enough: the empty
    // password is refused although the passphrase beside it has a valid length. Requests without
    // secrets pass.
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
        // The mode given here is copied into the Status of a refusal, so it has to be the mode the
        // form is in. For a recovery key it does not show in the result.
        EXPECT_EQ(secret_length_refusal(c.request, Mode::unlock_passphrase), c.want);
    }
}

// Both calls pass the same password and passphrase and differ only in the flag. With true, the
// result is a keyring sign-in that carries the password and no passphrase; with false, the
// passphrase goes along.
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

// Both queues hold one message at the start. Three reads must give the setup result, then the
// event, then nothing.
TEST(SignInExchangeTest, TheSetupChannelIsReadFirstAndOneMessageAPass) {
    std::vector<engine::RecoverySetupResult> setups;
    // Built in place here and moved out by the reader below, as a setup result can hold a recovery
    // key.
    setups.emplace_back(setup::InProgress{});
    std::vector<engine::SignInEvent> events = {ev::RecoveryStage{Stage::verifying}};
    // Plays the receiving end of a channel: it removes and returns the oldest message, or returns
    // no value when there is none.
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
    // The size shows that the event reader was not called, or at least took nothing, during a pass
    // that found a setup result. A message taken and not returned would be lost.
    EXPECT_EQ(events.size(), 1u) << "the event waits for the next pass";
    auto second = read_one_signin_message(read_setup, read_event);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->index(), 0u);
    // With both queues empty the read gives no value, which tells the caller that the pass has
    // nothing to apply.
    EXPECT_FALSE(read_one_signin_message(read_setup, read_event));
}

// The loop applies each stage to a new form. The part after it applies setup results one after
// another to a single form, because there the effect of one on the next matters.
TEST(SignInExchangeTest, StagesAndSetupResultsDecideWhetherTheUserCanAct) {
    struct Case {
        Stage stage;
        bool can_act;
    };
    // Only verifying, recovered and finished stop the user from acting: in the first a check is
    // running, and in the other two nothing is left to enter. The failure stages leave the form
    // open for a retry or for going on without recovery.
    const Case cases[] = {{Stage::key_not_accepted, true}, {Stage::unreachable, true},
                          {Stage::too_slow, true},         {Stage::no_usable_backup, true},
                          {Stage::failed, true},           {Stage::key_requested, true},
                          {Stage::verifying, false},       {Stage::recovered, false},
                          {Stage::finished, false},        {Stage::no_secret_storage, true}};
    for (const auto& c : cases) {
        // The conversion to int makes the trace print a number; an enum stored in one byte could
        // otherwise be printed as a character.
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
    // This one result changes two things: the setup state becomes recovery_exists, and the stage
    // becomes key_requested although no stage event arrived. Without the second change the user
    // could not enter the key that already exists.
    form.apply(setup::Failed{engine::RecoverySetupOutcome::recovery_exists});
    EXPECT_EQ(form.setup_state(), std::optional(SetupState::recovery_exists));
    EXPECT_EQ(form.stage(), std::optional(Stage::key_requested))
        << "the existing key can be entered";
    EXPECT_TRUE(form.idle());
    // A later setup result replaces the state left by the earlier one.
    form.apply(setup::NoKeyBackup{});
    EXPECT_EQ(form.setup_state(), std::optional(SetupState::no_key_backup));
}

// Clearing the key must overwrite its bytes, not just set the length to zero. The test therefore
// keeps a pointer into the buffer and reads the memory after the form has dropped the key.
TEST(SignInExchangeTest, AShownRecoveryKeyIsWipedWhenTheNextStageArrives) {
    SignInExchange form;
    form.apply(setup::Key{secret("EsTc abcd efgh ijkl")});
    EXPECT_EQ(form.setup_state(), std::optional(SetupState::key_shown));
    EXPECT_EQ(form.shown_recovery_key().view(), "EsTc abcd efgh ijkl");
    // The buffer stays allocated inside the form after it is cleared, so reading it is defined.
    const std::uint8_t* bytes = form.shown_recovery_key().data();
    // The capacity is read before the wipe and covers the whole allocation, including bytes past
    // the end of the key.
    const std::size_t capacity = form.shown_recovery_key().capacity();

    // The next stage ends the display of the key: it clears the setup state along with the buffer.
    form.apply(ev::RecoveryStage{Stage::finished});
    EXPECT_TRUE(form.shown_recovery_key().empty());
    EXPECT_FALSE(form.setup_state().has_value());
    // Runs over the capacity because the length is zero by now, and a loop over the length would
    // check nothing and pass.
    EXPECT_TRUE(std::all_of(bytes, bytes + capacity, [](std::uint8_t b) { return b == 0; }));
}

} // namespace
} // namespace pomeli

namespace pomeli {
namespace {

// After a new keyring sign-in, SignedIn alone gives no report. The form holds the number back
// while recovery is open and releases it at the stage finished, so whoever waits for the report
// does not go on while the user still has a key to enter.
TEST(SignInReportTest, AKeyringSignInIsReportedOnlyAfterRecoveryEnds) {
    SignInExchange form;
    form.apply(engine::signin_event::Status{Mode::new_sign_in, Failure::none, 0});
    engine::SignInRequest request = engine::signin_request::SignInWithKeyring{
        "https://x", "@u:x", mx::SecretBuffer::copy_of(std::string_view("pw"))};
    ASSERT_TRUE(form.begin_send(request));
    // The 3 is what take_signed_in_report must later return, which shows that the form remembers
    // it across the stage events in between.
    form.apply(engine::signin_event::SignedIn{3});
    EXPECT_FALSE(form.take_signed_in_report());
    form.apply(engine::signin_event::RecoveryStage{Stage::key_requested});
    EXPECT_FALSE(form.take_signed_in_report());
    form.apply(engine::signin_event::RecoveryStage{Stage::finished});
    EXPECT_EQ(form.take_signed_in_report(), std::optional<std::uint64_t>(3));
    // Taking the report clears it, so a caller may ask on each pass and still act on it once.
    EXPECT_FALSE(form.take_signed_in_report()) << "reported once";
}

// The counterpart to the test above: the same SignedIn event after an unlock is reported without
// waiting for a recovery stage.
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

// The form over the exchange: which request each mode and flag builds from the taken secrets,
// the refusals that never leave the form, the recovery actions, the channel's answers and the
// status line.
namespace pomeli {
namespace {

namespace req = engine::signin_request;
namespace ev = engine::signin_event;
namespace setup = engine::recovery_setup_result;
using Mode = engine::SignInMode;
using Failure = engine::SignInFailure;
using Stage = engine::RecoveryStage;

// Gives a form that is ready for input. The Status matters as much as the flag, because a form
// that has not been told its mode offers no source and refuses requests.
SignInForm form_in(Mode mode, bool keyring, Failure code = Failure::none) {
    SignInForm form;
    form.keyring = keyring;
    apply_signin_event(form, ev::Status{mode, code, 0});
    return form;
}

// A request channel whose receiving end the test reads.
struct RequestChannel {
    // The capacity of one lets a test fill the channel with a single request. The pair is unpacked
    // into locals first and then moved into the members, which keep both ends alive for the length
    // of the test.
    RequestChannel() {
        auto [tx, rx] = engine::make_channel<engine::SignInRequest>(1);
        sender = std::move(tx);
        receiver = std::move(rx);
    }
    engine::ChannelSender<engine::SignInRequest> sender;
    engine::ChannelReceiver<engine::SignInRequest> receiver;
};

// Runs signin_request over each mode with the flag and fields that matter to it. A queued request
// must have the expected kind and leave no source on offer; a refusal must queue nothing, keep the
// mode and offer a new source. Both secret inputs are emptied in either case.
TEST(SignInFormTest, EachModeBuildsItsRequestOrRefusesWithCodeTwo) {
    const std::string longest(4096, 'p');
    const std::string too_long(4097, 'p');
    struct Case {
        std::string_view name;
        Mode mode;
        bool keyring;
        // The secrets are kept as plain strings so that the table can be const; each run copies
        // them into new buffers for its form.
        std::string password;
        std::string passphrase;
        std::optional<std::size_t> want_kind; // variant index of the request; none: refused
        std::optional<std::string_view> want_text;
    };
    // The indices are 0 for a passphrase sign-in, 1 for a passphrase unlock, 2 for a keyring
    // sign-in and 3 for a keyring unlock. The flag decides only for new_sign_in: the passphrase
    // unlock with the flag set still gives 1, and the keyring unlock without it still gives 3. The
    // form checks for 1 to 4096 bytes and leaves the minimum of 16 characters to the engine, so
    // the passphrase of one byte is queued.
    const Case cases[] = {
        {"keyring sign-in takes the password only", Mode::new_sign_in, true, "pw", "", 2,
         std::nullopt},
        {"keyring sign-in with an empty password", Mode::new_sign_in, true, "", "ignored",
         std::nullopt, "Inserisci la password Matrix."},
        {"passphrase sign-in", Mode::new_sign_in, false, "pw", "a local passphrase", 0,
         std::nullopt},
        {"passphrase sign-in without the passphrase", Mode::new_sign_in, false, "pw", "",
         std::nullopt, "Password richiesta; frase locale di almeno 16 caratteri."},
        {"passphrase unlock", Mode::unlock_passphrase, true, "", "a local passphrase", 1,
         std::nullopt},
        {"passphrase unlock of 4096 bytes", Mode::unlock_passphrase, false, "", longest, 1,
         std::nullopt},
        {"passphrase unlock of 4097 bytes", Mode::unlock_passphrase, false, "", too_long,
         std::nullopt, "Inserisci la frase locale del profilo."},
        {"short passphrase is the engine's to refuse", Mode::unlock_passphrase, false, "", "x", 1,
         std::nullopt},
        {"keyring unlock whatever the fields held", Mode::unlock_keyring, false, "pw", "pp", 3,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInForm form = form_in(c.mode, c.keyring);
        // Taken before the request so that a refusal can be shown to offer a different number.
        const auto offered = form_source(form);
        ASSERT_TRUE(offered);
        form.homeserver = "https://example.org";
        form.matrix_id = "@anna:example.org";
        form.password_input = mx::SecretBuffer::copy_of(std::string_view(c.password));
        form.passphrase_input = mx::SecretBuffer::copy_of(std::string_view(c.passphrase));

        const bool queued = signin_request(form);
        // Holds for refusals as well, and for the keyring unlock, which uses neither field: a
        // secret does not stay in the form after the user has acted.
        EXPECT_TRUE(form.password_input.empty());
        EXPECT_TRUE(form.passphrase_input.empty());
        EXPECT_EQ(signin_status_text(form), c.want_text);
        auto request = form.exchange.take_outgoing();
        // A refusal acts like an engine Status in the same mode: the tag is input, the code says
        // what is wrong, and the user can try again at once.
        if (!c.want_kind) {
            EXPECT_FALSE(queued);
            EXPECT_FALSE(request);
            const SignInStatus status = signin_status(form);
            EXPECT_EQ(status.tag, SignInStatusTag::input);
            EXPECT_EQ(status.mode, c.mode);
            EXPECT_EQ(status.code, Failure::secret_missing_or_short);
            EXPECT_TRUE(form_source(form));
            EXPECT_NE(form_source(form), offered) << "a refusal offers a new source id";
            // Leaves before the lines below, which read want_kind and the request, as neither has
            // a value after a refusal.
            continue;
        }
        EXPECT_TRUE(queued);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->index(), *c.want_kind);
        EXPECT_EQ(signin_status(form).tag, SignInStatusTag::sent);
        EXPECT_FALSE(form_source(form)) << "no action while the request is out";
        // The other kinds skip this block. For a keyring sign-in it shows that the homeserver and
        // the user id reach the request as typed.
        if (const auto* keyring = std::get_if<req::SignInWithKeyring>(&*request)) {
            EXPECT_EQ(keyring->homeserver, "https://example.org");
            EXPECT_EQ(keyring->user_id, "@anna:example.org");
            EXPECT_EQ(keyring->password.view(), c.password);
        }
    }
}

// Covers the two states without a source: before the first Status and after Failed. In both the
// request is refused, and in the first the typed password is also shown to be wiped.
TEST(SignInFormTest, NoRequestBeforeTheEngineAsksOrAfterItGaveUp) {
    SignInForm idle;
    idle.password_input = secret("pw");
    EXPECT_FALSE(signin_request(idle));
    EXPECT_TRUE(idle.password_input.empty()) << "a secret the form cannot use is dropped";
    EXPECT_EQ(signin_status(idle).tag, SignInStatusTag::idle);

    SignInForm failed = form_in(Mode::new_sign_in, true);
    // Failed ends the form, whereas a Status with a failure code leaves it open for another try.
    apply_signin_event(failed, ev::Failed{Failure::sign_in_failed, 3});
    failed.password_input = secret("pw");
    EXPECT_FALSE(signin_request(failed));
    EXPECT_FALSE(form_source(failed));
    EXPECT_EQ(signin_status(failed).tag, SignInStatusTag::failed);
}

// flush_signin_request takes the waiting request and tries to send it without blocking. Its result
// tells the caller whether the request went out, waits for another pass, or met a closed channel
// that ends the form.
TEST(SignInFormTest, TheChannelSendsKeepsOrAnswersTheRequest) {
    struct Case {
        std::string_view name;
        int fill; // 0 empty channel, 1 full, 2 closed receiver
        SignInFlush want;
        SignInStatusTag want_tag;
    };
    // The tag is sent in the full case too: it means that the user's request is under way, not
    // that the channel has accepted it. Use the flush result to tell the two apart.
    const Case cases[] = {
        {"sent", 0, SignInFlush::sent, SignInStatusTag::sent},
        {"full: kept for the next pass", 1, SignInFlush::kept, SignInStatusTag::sent},
        {"closed: the sign-in fails with code 11", 2, SignInFlush::closed, SignInStatusTag::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestChannel channel;
        // One request of another kind takes the only place in the channel, so the form's own
        // request finds it full.
        if (c.fill == 1) {
            ASSERT_TRUE(channel.sender.try_send(req::UnlockWithKeyring{}));
        }
        if (c.fill == 2)
            channel.receiver.close();
        SignInForm form = form_in(Mode::unlock_passphrase, false);
        form.passphrase_input = secret("a local passphrase");
        ASSERT_TRUE(signin_request(form));
        EXPECT_EQ(flush_signin_request(form, channel.sender), c.want);
        EXPECT_EQ(signin_status(form).tag, c.want_tag);
        if (c.want == SignInFlush::closed) {
            EXPECT_EQ(signin_status(form).code, Failure::out_of_place);
            EXPECT_EQ(signin_status_text(form),
                      "Profilo locale non disponibile. Chiudi e verifica il percorso del "
                      "profilo.");
        }
        if (c.want == SignInFlush::kept) {
            // Receiving the filler frees the only place. The same request then goes out without a
            // second signin_request, and the flush after that finds nothing left to send.
            ASSERT_TRUE(channel.receiver.try_recv());
            EXPECT_EQ(flush_signin_request(form, channel.sender), SignInFlush::sent)
                << "the kept request goes on the next pass";
            EXPECT_EQ(flush_signin_request(form, channel.sender), SignInFlush::nothing);
        }
    }
}

// Walks one form through sign-in, a refused key, an accepted key, a failed check and the end of
// recovery. Each action must name the source on offer and fit the current stage, so a click that
// belongs to an earlier screen has no effect.
TEST(SignInFormTest, RecoveryActionsNeedTheirSourceAndStage) {
    SignInForm form = form_in(Mode::new_sign_in, true);
    form.password_input = secret("pw");
    ASSERT_TRUE(signin_request(form));
    (void)form.exchange.take_outgoing();
    // SignedIn alone does not open the recovery step; in_recovery_step becomes true only with the
    // stage event that follows.
    apply_signin_event(form, ev::SignedIn{1});
    EXPECT_EQ(signin_status(form).tag, SignInStatusTag::signed_in);
    EXPECT_FALSE(in_recovery_step(form));

    apply_signin_event(form, ev::RecoveryStage{Stage::key_requested});
    ASSERT_TRUE(in_recovery_step(form));
    const auto source = form_source(form);
    ASSERT_TRUE(source);

    form.passphrase_input = secret("EsTc key");
    // A number other than the one on offer is refused, here one above it. The typed key is dropped
    // all the same, so it has to be set again before the next try.
    EXPECT_FALSE(recovery_key_request(form, *source + 1)) << "an older source does nothing";
    EXPECT_TRUE(form.passphrase_input.empty());
    // The source is right here, but the stage is key_requested, and creating recovery is refused
    // when the account already has a key to ask for.
    EXPECT_FALSE(create_recovery_request(form, *source)) << "only without secret storage";

    // An empty key is refused by the length check without reaching the engine. The stage becomes
    // key_not_accepted and a new source is offered, so the retry below must use that one.
    form.passphrase_input = secret("");
    EXPECT_FALSE(recovery_key_request(form, *source));
    EXPECT_EQ(form.exchange.stage(), std::optional(Stage::key_not_accepted));
    EXPECT_EQ(signin_status_text(form),
              "Chiave di recupero Matrix non valida. Controlla e riprova.");
    const auto retry = form_source(form);
    ASSERT_TRUE(retry);
    EXPECT_NE(retry, source);

    form.passphrase_input = secret("EsTc key");
    ASSERT_TRUE(recovery_key_request(form, *retry));
    auto request = form.exchange.take_outgoing();
    ASSERT_TRUE(request);
    EXPECT_EQ(std::get<req::RecoveryKey>(*request).recovery_key.view(), "EsTc key");
    EXPECT_FALSE(form_source(form));
    // Queuing the key sets the stage to verifying at once. This removes the text of the earlier
    // refusal and leaves no source, so the key cannot be sent twice while the check runs.
    EXPECT_EQ(form.exchange.stage(), std::optional(Stage::verifying))
        << "the check shows before the engine's first word";
    EXPECT_EQ(signin_status_text(form), std::nullopt) << "the refusal's text is gone";

    apply_signin_event(form, ev::RecoveryStage{Stage::failed});
    const auto after_failure = form_source(form);
    ASSERT_TRUE(after_failure);
    // Finishing is allowed from a failed check, which lets the user go on without recovery.
    EXPECT_TRUE(finish_recovery_request(form, *after_failure));
    ASSERT_TRUE(form.exchange.take_outgoing());
    apply_signin_event(form, ev::RecoveryStage{Stage::finished});
    // The number from SignedIn has survived all the stages and comes out only now that recovery
    // has finished.
    EXPECT_EQ(form.exchange.take_signed_in_report(), std::optional<std::uint64_t>(1));
}

// The stage no_secret_storage is what allows recovery to be created. The test tries it, retries
// after an unreachable server, and then holds the new key on screen until the user confirms it.
TEST(SignInFormTest, CreatingRecoveryShowsTheKeyUntilItIsAcknowledged) {
    SignInForm form;
    apply_signin_event(form, ev::RecoveryStage{Stage::no_secret_storage});
    EXPECT_EQ(signin_status_text(form), "Questo account non ha un archivio segreto Matrix: "
                                        "nessuna chiave di recupero da inserire.");
    const auto source = form_source(form);
    ASSERT_TRUE(source);
    // Sets in_progress before any engine reply, so the progress text shows at once and no source
    // is left for a second click.
    ASSERT_TRUE(create_recovery_request(form, *source));
    EXPECT_EQ(form.exchange.setup_state(), std::optional(RecoverySetupState::in_progress));
    EXPECT_EQ(signin_status_text(form), "Creazione del recupero e del backup in corso…");
    EXPECT_FALSE(form_source(form));
    ASSERT_TRUE(form.exchange.take_outgoing());

    apply_setup_result(form, setup::Failed{engine::RecoverySetupOutcome::unreachable});
    const auto retry = form_source(form);
    ASSERT_TRUE(retry);
    ASSERT_TRUE(create_recovery_request(form, *retry)) << "an unreachable server can be retried";
    (void)form.exchange.take_outgoing();

    apply_setup_result(form, setup::Key{secret("EsTc abcd")});
    EXPECT_EQ(signin_status_text(form), std::nullopt) << "the shown key has no status line";
    const auto shown = form_source(form);
    ASSERT_TRUE(shown);
    // A shown key still offers a source, but only for finishing. Creating again from here would
    // replace a key that the user may not have written down yet.
    EXPECT_FALSE(create_recovery_request(form, *shown));
    const std::uint8_t* bytes = form.exchange.shown_recovery_key().data();
    const std::size_t capacity = form.exchange.shown_recovery_key().capacity();
    // Confirming wipes the key and clears the setup state within this call: no engine event is
    // applied between here and the checks. The pointer and the capacity had to be read before it.
    ASSERT_TRUE(finish_recovery_request(form, *shown));
    EXPECT_TRUE(std::all_of(bytes, bytes + capacity, [](std::uint8_t b) { return b == 0; }));
    EXPECT_FALSE(form.exchange.setup_state());
}

// Each case replays events on a new form and compares the one line of text that results. A setup
// result's text comes before a stage's, and a stage's before that of the sign-in status.
TEST(SignInFormTest, StatusLineByCodeDetailModeAndStep) {
    struct Case {
        std::string_view name;
        // Applied in order, so a case with two events shows which of them decides the text.
        std::vector<engine::SignInEvent> events;
        bool keyring;
        std::optional<std::string_view> want;
    };
    const auto input = [](Mode mode, Failure code, std::uint8_t detail = 0) {
        return engine::SignInEvent{ev::Status{mode, code, detail}};
    };
    const auto failed = [](Failure code, std::uint8_t detail) {
        return engine::SignInEvent{ev::Failed{code, detail}};
    };
    // For sign_in_failed and keyring_failure the detail number picks the text, and for some
    // details the mode matters too. Detail 8 says that the account was set aside in new_sign_in,
    // but that nothing was deleted in unlock_passphrase. Detail 7 speaks of damaged files under
    // unlock_keyring and falls back to the general text with a typed passphrase. The stage
    // too_slow hides the text of a failure, while verifying has no text of its own and lets the
    // status show through.
    const Case cases[] = {
        {"idle", {}, true, std::nullopt},
        {"input without a code", {input(Mode::new_sign_in, Failure::none)}, true, std::nullopt},
        {"bad homeserver",
         {input(Mode::new_sign_in, Failure::homeserver_refused)},
         true,
         "Inserisci un endpoint homeserver HTTPS valido."},
        {"bad user id",
         {input(Mode::new_sign_in, Failure::user_id_refused)},
         true,
         "Inserisci l’ID Matrix completo: @nome:server."},
        {"code 2 without the keyring",
         {input(Mode::new_sign_in, Failure::secret_missing_or_short)},
         false,
         "Password richiesta; frase locale di almeno 16 caratteri."},
        {"unreachable",
         {input(Mode::new_sign_in, Failure::server_unchecked)},
         true,
         "Server non raggiungibile o certificato TLS non valido."},
        {"trust root",
         {input(Mode::new_sign_in, Failure::trust_root_unusable)},
         true,
         "Server non raggiungibile o certificato TLS non valido."},
        {"no password login",
         {input(Mode::new_sign_in, Failure::no_password_login)},
         true,
         "Questo server non offre login password. SSO/OIDC non supportati."},
        {"no sliding sync",
         {input(Mode::new_sign_in, Failure::no_sliding_sync)},
         true,
         "Questo server non supporta lo sliding sync"},
        {"wrong password",
         {input(Mode::new_sign_in, Failure::sign_in_failed, 3)},
         true,
         "Credenziali non accettate. Riprova."},
        {"other sign-in failure",
         {input(Mode::unlock_passphrase, Failure::sign_in_failed, 1)},
         true,
         "Accesso/sblocco non riuscito. Controlla le credenziali e riprova."},
        {"locked keyring",
         {failed(Failure::keyring_failure, 0)},
         true,
         "Portachiavi di sistema non disponibile o bloccato. Sbloccalo e riprova."},
        {"no keyring",
         {failed(Failure::keyring_failure, 4)},
         true,
         "Portachiavi di sistema non disponibile o bloccato. Sbloccalo e riprova."},
        {"key missing from the keyring",
         {input(Mode::unlock_keyring, Failure::keyring_failure, 2)},
         true,
         "La chiave del profilo non è nel portachiavi di sistema. Il profilo non è stato "
         "modificato."},
        {"key already in the keyring",
         {input(Mode::new_sign_in, Failure::keyring_failure, 1)},
         true,
         "Il portachiavi di sistema ha già una chiave per questo account. Il profilo non è stato "
         "modificato."},
        {"several or malformed keys in the keyring",
         {input(Mode::unlock_keyring, Failure::keyring_failure, 3)},
         true,
         "Il portachiavi di sistema ha più chiavi, o una chiave non valida, per questo account. "
         "Il profilo non è stato modificato."},
        {"local files that the keyring's key does not open",
         {input(Mode::unlock_keyring, Failure::sign_in_failed, 7)},
         true,
         "I file locali dell’account sono danneggiati o non si aprono con la chiave del "
         "portachiavi. Nulla è stato cancellato: per accedere di nuovo avvia Pomeli con --signin "
         "e un nuovo profilo."},
        {"a damaged sealed session, the account set aside for a new sign-in",
         {input(Mode::new_sign_in, Failure::sign_in_failed, 8)},
         true,
         "La sessione salvata dell’account è danneggiata. L’account è stato messo da parte senza "
         "cancellare nulla: accedi di nuovo per continuare su un nuovo dispositivo; la cronologia "
         "cifrata precedente si legge con la chiave di recupero."},
        {"a damaged crypto store, the account set aside for a new sign-in",
         {input(Mode::new_sign_in, Failure::sign_in_failed, 9)},
         true,
         "Le chiavi di cifratura di questo dispositivo sono danneggiate. L’account è stato messo "
         "da parte senza cancellare nulla: accedi di nuovo per continuare su un nuovo "
         "dispositivo; la cronologia cifrata precedente si legge con la chiave di recupero."},
        {"a damaged sealed session under a typed passphrase",
         {input(Mode::unlock_passphrase, Failure::sign_in_failed, 8)},
         true,
         "La sessione salvata dell’account è danneggiata. Nulla è stato cancellato: per accedere "
         "di nuovo avvia Pomeli con --signin e un nuovo profilo."},
        {"a damaged crypto store that could not be set aside",
         {input(Mode::unlock_keyring, Failure::sign_in_failed, 9)},
         true,
         "Le chiavi di cifratura di questo dispositivo sono danneggiate. Nulla è stato cancellato: "
         "per accedere di nuovo avvia Pomeli con --signin e un nuovo profilo."},
        {"a local failure with a typed passphrase",
         {input(Mode::unlock_passphrase, Failure::sign_in_failed, 7)},
         true,
         "Accesso/sblocco non riuscito. Controlla le credenziali e riprova."},
        {"profile in use",
         {failed(Failure::profile_in_use, 0)},
         true,
         "Profilo già aperto in un’altra istanza. Chiudila e riavvia."},
        {"failed code 2",
         {failed(Failure::secret_missing_or_short, 0)},
         true,
         "Password richiesta; frase locale di almeno 16 caratteri."},
        {"failed without a code",
         {failed(Failure::none, 0)},
         true,
         "Profilo locale non disponibile. Chiudi e verifica il percorso del profilo."},
        {"stage text hides the sign-in text",
         {failed(Failure::profile_in_use, 0), ev::RecoveryStage{Stage::too_slow}},
         true,
         "Il recupero ha impiegato troppo tempo. Riprova o continua senza recupero."},
        {"verifying falls through to the status",
         {input(Mode::new_sign_in, Failure::none), ev::RecoveryStage{Stage::verifying}},
         true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInForm form;
        form.keyring = c.keyring;
        for (const auto& event : c.events)
            apply_signin_event(form, event);
        EXPECT_EQ(signin_status_text(form), c.want);
    }

    // The table holds only sign-in events, so the texts that come from setup results are checked
    // here on one form, in sequence.
    SignInForm form;
    apply_signin_event(form, ev::RecoveryStage{Stage::no_secret_storage});
    // The stage is now key_requested, yet the line shown is the one for recovery_exists, which
    // explains why an existing key is asked for.
    apply_setup_result(form, setup::Failed{engine::RecoverySetupOutcome::recovery_exists});
    EXPECT_EQ(form.exchange.stage(), std::optional(Stage::key_requested));
    EXPECT_EQ(signin_status_text(form),
              "Questo account ha già un recupero: inserisci la chiave di recupero esistente.");
    apply_setup_result(form, setup::NoKeyBackup{});
    EXPECT_EQ(signin_status_text(form), "Il server non offre il backup delle chiavi: nessun "
                                        "recupero da creare. Continua senza recupero.");
}

} // namespace
} // namespace pomeli
