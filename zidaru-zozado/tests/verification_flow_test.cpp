// The verification flow's frame with a scripted crypto side: requests answered by their rules,
// the followed verification read on every state tick and reported only when it changed, SAS
// started by the flow itself, a verification that reached its end never read again, and one
// whose device has gone ended once.
#include "zidaru-zozado/src/session/verification_flow.hpp"

#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/engine_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;

constexpr domain::AccountId account = 4;
constexpr auto own_user = "@anna:localhost";

// The length limit counts bytes, from 1 to 255, while control characters are judged after decoding
// UTF-8: the bytes c2 85 are the control U+0085 and are refused, c3 a9 is the letter U+00E9 and
// passes.
TEST(VerificationRules, DeviceIDs) {
    struct Case {
        std::string_view name;
        std::string id;
        bool want;
    };
    const Case cases[] = {
        {"plain", "ABCDEFGH", true},
        {"one byte", "A", true},
        {"255 bytes", std::string(255, 'A'), true},
        {"empty", "", false},
        {"256 bytes", std::string(256, 'A'), false},
        {"a tab", "AB\tCD", false},
        {"DEL", "AB\x7f", false},
        {"a C1 control", "AB\xc2\x85", false},
        {"a letter beyond ASCII", "AB\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device_id_acceptable(c.id), c.want);
    }
}

// The name is trimmed before it is judged, so a line feed at the end is dropped while one inside
// makes the name invalid, and a name of spaces alone counts as empty.
TEST(VerificationRules, DeviceNames) {
    struct Case {
        std::string_view name;
        std::string input;
        std::optional<std::string> want;
    };
    // Tells a limit in characters from one in bytes: these 256 bytes must pass, and one more
    // character, the x of the next case, must not.
    std::string long_letters;
    for (int i = 0; i < 128; ++i)
        long_letters += "\xc3\xa9"; // 128 characters, 256 bytes
    const Case cases[] = {
        {"trimmed", "  Portatile \n", "Portatile"},
        {"inner spaces kept", "Il mio  portatile", "Il mio  portatile"},
        {"Unicode spaces trimmed", "\xe2\x80\x83Nome\xc2\xa0", "Nome"},
        {"128 characters over 128 bytes", long_letters, long_letters},
        {"129 characters", long_letters + "x", std::nullopt},
        {"spaces only", "   ", std::nullopt},
        {"empty", "", std::nullopt},
        {"a line feed inside", "a\nb", std::nullopt},
        {"a C1 control", "a\xc2\x9f", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = check_device_name(c.input);
        // A case with a wanted name expects exactly that text back; nullopt stands for a refusal,
        // which has the same code whatever the reason.
        if (c.want) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), DeviceFailure::invalid_name);
        }
    }
}

// Checks the whole table, six steps against ten states, so the 60 pairs include those where a step
// must be refused.
TEST(VerificationRules, StepsAllowedByState) {
    using S = VerificationState;
    using Step = VerificationStep;
    struct Case {
        Step step;
        std::vector<S> allowed;
    };
    // Kept by hand: a state added to the enum goes untested until it is listed here, and the
    // accept_sas case below takes this list as its allowed set.
    const std::vector<S> all = {S::request_sent,
                                S::request_received,
                                S::accepted,
                                S::sas_negotiation,
                                S::compare_numbers,
                                S::confirmed_here,
                                S::done,
                                S::cancelled,
                                S::mismatched,
                                S::failed};
    // Confirm and reject need the numbers on screen. Cancel is refused in done and cancelled
    // alone; mismatched and failed still allow it.
    const Case cases[] = {
        {Step::accept_request, {S::request_received}},
        {Step::start_sas, {S::accepted}},
        {Step::accept_sas, all},
        {Step::confirm, {S::compare_numbers}},
        {Step::reject, {S::compare_numbers}},
        {Step::cancel,
         {S::request_sent, S::request_received, S::accepted, S::sas_negotiation, S::compare_numbers,
          S::confirmed_here, S::mismatched, S::failed}},
    };
    for (const auto& c : cases) {
        for (const S state : all) {
            SCOPED_TRACE(::testing::Message() << "step " << int(c.step) << " state " << int(state));
            const bool want =
                std::find(c.allowed.begin(), c.allowed.end(), state) != c.allowed.end();
            EXPECT_EQ(step_allowed(c.step, state), want);
        }
    }
}

// The crypto side as the test sets it: what a reading gives now, what a request and a step do.
class ScriptedSteps final : public VerificationSteps {
  public:
    // A scripted failure leaves the counter alone, so the first request that succeeds is always
    // flow-1 in a fresh object. The tests rely on that when they address a step to flow-1.
    asio::awaitable<std::expected<VerificationRecord, DeviceFailure>>
    request(std::string user_id, std::string device_id) override {
        if (request_fails)
            co_return std::unexpected(*request_fails);
        ++flows;
        co_return VerificationRecord{std::move(user_id), std::move(device_id),
                                     "flow-" + std::to_string(flows), false, std::nullopt};
    }
    // Gives the current reading whatever record is asked about, so a test moves the verification
    // on by assigning `reading`. The count lets a test prove that polling has stopped, which the
    // replies alone can't show.
    asio::awaitable<std::expected<VerificationReading, DeviceFailure>>
    read(const VerificationRecord&) override {
        ++reads;
        co_return reading;
    }
    // The step is recorded before the scripted failure is looked at, so `performed` also holds
    // steps that failed. It never changes `reading`; the test has to do that itself.
    asio::awaitable<std::expected<void, DeviceFailure>> perform(VerificationRecord&,
                                                                VerificationStep step) override {
        performed.push_back(step);
        if (perform_fails)
            co_return std::unexpected(*perform_fails);
        co_return std::expected<void, DeviceFailure>{};
    }

    std::optional<DeviceFailure> request_fails;
    std::optional<DeviceFailure> perform_fails;
    std::expected<VerificationReading, DeviceFailure> reading =
        VerificationReading{VerificationState::request_sent};
    std::vector<VerificationStep> performed;
    int reads = 0;
    int flows = 0;
};

class VerificationFlow : public ::testing::Test {
  public:
    // May be called again within a test once the earlier flow has finished, since it replaces both
    // channel ends and the handle. State ticks come every 5ms, about twelve in a 60ms window, and
    // the profile period of 1h keeps the periodic profile read out of these tests.
    void start(std::shared_ptr<VerificationSteps> with = nullptr) {
        auto [requests_tx, requests_rx] = make_channel<DeviceRequest>(8);
        auto [replies_tx, replies_rx] = make_channel<DeviceReply>(8);
        requests = std::move(requests_tx);
        replies = std::move(replies_rx);
        VerificationFlowInputs inputs{.client = nullptr,
                                      .account_id = account,
                                      .requests = std::move(requests_rx),
                                      .replies = std::move(replies_tx),
                                      .timing = {.state_period = 5ms, .profile_period = 1h}};
        // Without scripted steps the default of `inputs.steps` stays in place, rather than being
        // overwritten with a null pointer.
        if (with)
            inputs.steps = std::move(with);
        flow = spawn_task(engine.io().get_executor(), verification_flow(std::move(inputs)));
    }

    // Every reply that came while the engine ran for `span`.
    std::vector<DeviceReply> replies_for(std::chrono::milliseconds span) {
        std::vector<DeviceReply> got;
        const auto until = std::chrono::steady_clock::now() + span;
        engine.pump_until(
            [&] {
                // Draining comes before the time check, so what is queued at the end of the span
                // is not left over for the next call.
                while (auto r = replies.try_recv())
                    got.push_back(std::move(*r));
                return std::chrono::steady_clock::now() >= until;
            },
            5s);
        return got;
    }

    // Returns whatever reply comes first, not one matched to the request. Call it when no other
    // reply is waiting or due, or a state update may be taken for the answer.
    std::optional<DeviceReply> reply_to(DeviceRequest request) {
        EXPECT_TRUE(requests.try_send(std::move(request)));
        std::optional<DeviceReply> got;
        engine.pump_until(
            [&] {
                if (auto r = replies.try_recv())
                    got = std::move(*r);
                return got.has_value();
            },
            5s);
        return got;
    }

    // Sends the request and runs a moment: every reply that came meanwhile.
    std::vector<DeviceReply> after(DeviceRequest request, std::chrono::milliseconds span = 60ms) {
        EXPECT_TRUE(requests.try_send(std::move(request)));
        return replies_for(span);
    }

    test::EngineRuntime engine;
    ChannelSender<DeviceRequest> requests;
    ChannelReceiver<DeviceReply> replies;
    JoinHandle<void> flow;
};

// A missing reply and a reply of another kind both give nullopt, so comparing the result with a
// wanted code fails in either case.
std::optional<DeviceFailure> failure_code(const std::optional<DeviceReply>& reply) {
    if (!reply)
        return std::nullopt;
    const auto* failed = std::get_if<device_reply::RequestFailed>(&*reply);
    if (!failed)
        return std::nullopt;
    // The reply names the flow's own account even when the request named another: ListDevices for
    // account 5 is refused with account 4 in the answer.
    EXPECT_EQ(failed->account_id, account);
    return failed->code;
}

// Keeps order and repeats, so comparing with a list of one state also proves that the state was
// reported once.
std::vector<VerificationState> updates(const std::vector<DeviceReply>& replies) {
    std::vector<VerificationState> states;
    for (const auto& reply : replies)
        if (const auto* update = std::get_if<device_reply::VerificationUpdate>(&reply))
            states.push_back(update->snapshot.state);
    return states;
}

// Counts RequestFailed replies alone; a refused removal has its own type, RemovalFailed, and would
// not show here.
int failures(const std::vector<DeviceReply>& replies) {
    int count = 0;
    for (const auto& reply : replies)
        count += std::holds_alternative<device_reply::RequestFailed>(reply) ? 1 : 0;
    return count;
}

DeviceRequest verify(std::string device = "OTHERDEV") {
    return device_request::RequestVerification{own_user, std::move(device), account};
}

// Runs without a client or scripted steps, and one flow answers all the cases in turn. If a
// request brought two replies, the second would be taken as the answer to the next case.
TEST_F(VerificationFlow, RequestsWithoutAVerificationAreAnsweredByTheirRules) {
    struct Case {
        std::string_view name;
        std::function<DeviceRequest()> request;
        DeviceFailure want;
    };
    // Two cases also fix the order of the checks: a blank name and malformed IDs are reported as
    // such although there is no session either, so the input is judged before the session is asked
    // for.
    const Case cases[] = {
        {"another account's request",
         [] { return DeviceRequest(device_request::ListDevices{account + 1}); },
         DeviceFailure::wrong_account},
        {"listing without a session",
         [] { return DeviceRequest(device_request::ListDevices{account}); },
         DeviceFailure::no_session},
        {"a blank name",
         [] {
             return DeviceRequest(device_request::SetDeviceName{"   ", account});
         },
         DeviceFailure::invalid_name},
        {"a name without a session",
         [] {
             return DeviceRequest(device_request::SetDeviceName{"Portatile", account});
         },
         DeviceFailure::no_session},
        {"a user ID that does not parse",
         [] {
             return DeviceRequest(device_request::RequestVerification{"anna", "DEV", account});
         },
         DeviceFailure::invalid_ids},
        {"a device ID with a tab",
         [] {
             return DeviceRequest(device_request::RequestVerification{own_user, "D\tV", account});
         },
         DeviceFailure::invalid_ids},
        {"no crypto machine to send the request", [] { return DeviceRequest(verify()); },
         DeviceFailure::store_or_server},
        {"a step with no verification",
         [] {
             return DeviceRequest(device_request::StepVerification{own_user, "flow-1", account,
                                                                   VerificationStep::confirm});
         },
         DeviceFailure::not_current},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_code(reply_to(c.request())), c.want);
    }
    // A removal is refused with RemovalFailed, which names the device as well as the outcome, so
    // failure_code would find nothing in it.
    auto removal =
        reply_to(device_request::RemoveDevice{"OTHER", mx::SecretBuffer::copy_of("pw"), account});
    ASSERT_TRUE(removal);
    const auto& removal_failed = std::get<device_reply::RemovalFailed>(*removal);
    EXPECT_EQ(removal_failed.outcome, RemovalOutcome::no_session);
    EXPECT_EQ(removal_failed.device_id, "OTHER");
    EXPECT_EQ(replies_for(30ms).size(), 0u) << "nothing unasked without a verification";
}

TEST_F(VerificationFlow, AVerificationIsReportedWhenItChangesAndSASStartsByItself) {
    auto steps = std::make_shared<ScriptedSteps>();
    start(steps);
    EXPECT_EQ(updates(after(verify())),
              std::vector<VerificationState>{VerificationState::request_sent})
        << "the first reading at once, then nothing while it stays";

    // Moves the verification as the other device's acceptance would. No request is sent here, so
    // the start_sas found below must come from the flow itself.
    steps->reading = VerificationReading{VerificationState::accepted};
    auto got = replies_for(60ms);
    // The scripted reading stays at accepted even after start_sas, so the test looks at the first
    // step and the first update and does not count them.
    ASSERT_FALSE(steps->performed.empty());
    EXPECT_EQ(steps->performed.front(), VerificationStep::start_sas);
    EXPECT_EQ(updates(got).front(), VerificationState::accepted);

    // About twelve ticks read these same numbers, and a single update must come of them.
    steps->reading = VerificationReading{VerificationState::compare_numbers, {1234, 5678, 9012}};
    got = replies_for(60ms);
    ASSERT_EQ(updates(got).size(), 1u);
    // std::get throws if the last reply is not an update, so an unexpected reply at the end fails
    // the test too.
    const auto& snapshot = std::get<device_reply::VerificationUpdate>(got.back()).snapshot;
    EXPECT_EQ(snapshot.decimals, (std::array<std::uint16_t, 3>{1234, 5678, 9012}));
    EXPECT_EQ(snapshot.flow_id, "flow-1");
    EXPECT_EQ(snapshot.account_id, account);

    // The step itself would be allowed in compare_numbers; it is refused because flow-2 is not the
    // verification being followed, which is flow-1.
    EXPECT_EQ(failure_code(reply_to(device_request::StepVerification{own_user, "flow-2", account,
                                                                     VerificationStep::confirm})),
              DeviceFailure::not_current);
    // The same step with the right flow ID goes through. The reading is left at compare_numbers,
    // so the verification is still unfinished when the next request comes.
    EXPECT_EQ(failures(after(device_request::StepVerification{own_user, "flow-1", account,
                                                              VerificationStep::confirm})),
              0);
    EXPECT_EQ(steps->performed.back(), VerificationStep::confirm);
    // A second verification, even with another device, is refused while the first is unfinished.
    EXPECT_EQ(failure_code(reply_to(verify("THIRD"))), DeviceFailure::verification_running);
}

TEST_F(VerificationFlow, ASettledVerificationIsNeverReadAgainAndMakesRoomForTheNext) {
    struct Case {
        std::string_view name;
        // Brings the verification to its end; the replies it took on the way.
        std::function<std::vector<DeviceReply>(ScriptedSteps&, VerificationFlow&)> settle;
    };
    // The first two ends come from a reading and the third from a step the crypto side could not
    // carry out. That one has to return its replies, since the final update may already be among
    // those collected while the step was answered.
    const Case cases[] = {
        {"done",
         [](ScriptedSteps& s, VerificationFlow&) {
             s.reading = VerificationReading{VerificationState::done, {}, true};
             return std::vector<DeviceReply>{};
         }},
        {"cancelled by the other side",
         [](ScriptedSteps& s, VerificationFlow&) {
             s.reading = VerificationReading{VerificationState::mismatched};
             return std::vector<DeviceReply>{};
         }},
        {"a step that failed",
         [](ScriptedSteps& s, VerificationFlow& f) {
             // Confirm is allowed in compare_numbers alone, so the flow gets 30ms, about six
             // ticks, to read that state before the step is sent.
             s.reading = VerificationReading{VerificationState::compare_numbers};
             (void)f.replies_for(30ms);
             // Set after the wait, so that the failure can hit nothing but the confirm that
             // follows.
             s.perform_fails = DeviceFailure::store_or_server;
             auto got = f.after(device_request::StepVerification{own_user, "flow-1", account,
                                                                 VerificationStep::confirm});
             EXPECT_EQ(failures(got), 1);
             return got;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script for each case starts the flow numbering again at flow-1, the ID the
        // failing step uses.
        auto steps = std::make_shared<ScriptedSteps>();
        start(steps);
        (void)after(verify());
        auto got = c.settle(*steps, *this);
        for (auto& reply : replies_for(60ms))
            got.push_back(std::move(reply));
        // Intermediate updates are allowed; what matters is that the last one is a state the flow
        // itself counts as finished.
        const auto settled = updates(got);
        ASSERT_FALSE(settled.empty());
        EXPECT_FALSE(verification_unfinished(settled.back()));

        // The other device is gone from the store since: its record must stay quiet.
        steps->reading = std::unexpected(DeviceFailure::unknown_device);
        // Taken after the end has been reported. If the flow still polled, the count would grow
        // within the next 60ms, even if it kept the failure to itself.
        const int reads = steps->reads;
        EXPECT_TRUE(replies_for(60ms).empty()) << "no failure every tick, no update";
        EXPECT_EQ(steps->reads, reads);

        steps->reading = VerificationReading{VerificationState::request_sent};
        EXPECT_EQ(updates(after(verify("NEXTDEV"))),
                  std::vector<VerificationState>{VerificationState::request_sent})
            << "a new verification replaces the settled one";
        // Assigning an empty sender drops the last one, which closes the request channel and ends
        // the flow. The next case calls start(), which replaces the handle, so this flow must have
        // finished first.
        requests = ChannelSender<DeviceRequest>();
        ASSERT_TRUE(engine.pump_until([&] { return flow.finished(); }, 5s));
    }
}

// Keeps the order and repeats of the codes, so an exact comparison also catches a failure that is
// sent twice.
std::vector<DeviceFailure> failure_codes(const std::vector<DeviceReply>& replies) {
    std::vector<DeviceFailure> codes;
    for (const auto& reply : replies)
        if (const auto* failed = std::get_if<device_reply::RequestFailed>(&reply))
            codes.push_back(failed->code);
    return codes;
}

TEST_F(VerificationFlow, AnUnfinishedVerificationWhoseDeviceLeftEndsOnceAndMakesRoomForTheNext) {
    struct Case {
        std::string_view name;
        // What is sent once the device is gone, if anything, and the failures it is answered with.
        std::optional<VerificationStep> step;
        std::vector<DeviceFailure> want_failures;
    };
    // A tick that finds the device gone reports no failure, just the end. A cancel needs an answer
    // of its own: step_not_allowed, although cancel is allowed in request_sent, the last state
    // reported.
    const Case cases[] = {
        {"noticed by a state tick", std::nullopt, {}},
        {"noticed by a cancel", VerificationStep::cancel, {DeviceFailure::step_not_allowed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto steps = std::make_shared<ScriptedSteps>();
        start(steps);
        (void)after(verify());
        // unknown_device is the reading that ends a verification; store_or_server, in the test
        // after this one, does not.
        steps->reading = std::unexpected(DeviceFailure::unknown_device);
        auto got =
            c.step ? after(device_request::StepVerification{own_user, "flow-1", account, *c.step})
                   : replies_for(60ms);
        EXPECT_EQ(failure_codes(got), c.want_failures);
        // The list must hold exactly one state: about twelve ticks pass in the window, and a flow
        // that went on polling could report the end again.
        EXPECT_EQ(updates(got), std::vector<VerificationState>{VerificationState::failed})
            << "its end is reported once";
        EXPECT_TRUE(steps->performed.empty()) << "nothing is sent for a device that is gone";

        const int reads = steps->reads;
        EXPECT_TRUE(replies_for(60ms).empty()) << "no failure every tick, no update";
        EXPECT_EQ(steps->reads, reads) << "it is not read any more";

        // Makes readings succeed again before the new request, since the script gives the same
        // reading for any device.
        steps->reading = VerificationReading{VerificationState::request_sent};
        got = after(verify("NEXTDEV"));
        EXPECT_TRUE(failure_codes(got).empty());
        EXPECT_EQ(updates(got), std::vector<VerificationState>{VerificationState::request_sent})
            << "a new verification replaces the one that ended";
        requests = ChannelSender<DeviceRequest>();
        ASSERT_TRUE(engine.pump_until([&] { return flow.finished(); }, 5s));
    }
}

// An unreadable store says nothing about the verification itself, so the flow keeps it, reports
// the failure on its ticks and goes on reading.
TEST_F(VerificationFlow, AVerificationWhoseStoreCannotBeReadIsReportedEveryTick) {
    auto steps = std::make_shared<ScriptedSteps>();
    start(steps);
    (void)after(verify());
    steps->reading = std::unexpected(DeviceFailure::store_or_server);
    auto got = replies_for(60ms);
    // About twelve ticks fit in 60ms; two failures are enough to show that the report repeats,
    // even on a slow machine.
    EXPECT_GE(failures(got), 2);
    EXPECT_TRUE(updates(got).empty());
    // Failures from the ticks arrive mixed with the answer to the request, so the wanted code is
    // searched for and the list is not compared as a whole.
    const auto codes = failure_codes(after(verify("THIRD")));
    EXPECT_NE(std::find(codes.begin(), codes.end(), DeviceFailure::verification_running),
              codes.end())
        << "while it may still go on, a new verification is refused";

    // The state has moved on while the store could not be read. The first good reading must report
    // it once, without the verification having been given up.
    steps->reading = VerificationReading{VerificationState::compare_numbers, {1, 2, 3}};
    EXPECT_EQ(updates(replies_for(60ms)),
              std::vector<VerificationState>{VerificationState::compare_numbers})
        << "a store that can be read again shows the verification where it is";
}

// Covers both ways for the flow to end. Neither needs a verification, so no steps are passed.
TEST_F(VerificationFlow, EndsWhenTheRequestChannelEndsOrNoReplyCanBeDelivered) {
    start();
    requests = ChannelSender<DeviceRequest>();
    EXPECT_TRUE(engine.pump_until([&] { return flow.finished(); }, 5s));

    start();
    replies = ChannelReceiver<DeviceReply>();
    // The flow learns that the receiver is gone when it tries to send. Nothing is due unasked
    // here, so a request is needed to make it answer.
    ASSERT_TRUE(requests.try_send(device_request::ListDevices{account}));
    EXPECT_TRUE(engine.pump_until([&] { return flow.finished(); }, 5s));
}

} // namespace
} // namespace pomeli::engine
