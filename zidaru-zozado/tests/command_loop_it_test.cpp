// The command loop against the fixture homeserver: every command gets its one reply, the member
// list brings the server's upload limit, and after the stop what was queued runs unanswered
// behind a closed channel.
#include "zidaru-zozado/src/worker/command_loop.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-domain/src/overloaded.hpp"
#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
namespace fault = testing::fault;

// Runs the real command loop as a task on the test engine and talks to it only through its two
// channels. A test calls start() first, then answer() sends a command and pumps the engine until a
// reply arrives or the time runs out. Setting the stop flag or dropping the command sender ends
// the loop, and loop_result() then joins it and gives its final bool. The tables compare replies
// through failure_of(), which reduces each kind of reply to an optional failure.
constexpr domain::AccountId account = 1;
constexpr auto config_path = "/_matrix/client/v1/media/config";

// The body goes out as given, so a case can also send well-formed JSON with a value of the wrong
// type.
testing::HttpResponse json(int status, std::string body) {
    testing::HttpResponse response{.status = status, .body = std::move(body)};
    response.with_header("Content-Type", "application/json");
    return response;
}

// By default the room belongs to the account the loop serves. With another owner, as in room(2),
// the room ID stays the same and only the account differs.
domain::RoomKey room(domain::AccountId owner = account) {
    return {"!room:localhost", owner};
}

// A new flag on each call, 0 meaning not cancelled. The caller keeps its own pointer, to cancel
// later or to compare with the one in the reply.
CancelFlag clear_flag() {
    return std::make_shared<std::atomic<std::uint8_t>>(0);
}

// Each call builds an equal command, so an echoed one can be compared with a fresh call instead of
// a saved copy.
command::MessageAction reaction() {
    return {message_action::Reaction{"👍"}, room(), "op-1", "$target:localhost"};
}

// The failure a reply carries, none for a success or a reply without one.
std::optional<OperationFailure> failure_of(const CommandResult& result) {
    // For outcomes that hold either a value or an error.
    const auto code = [](const auto& outcome) -> std::optional<OperationFailure> {
        if (outcome)
            return std::nullopt;
        return outcome.error();
    };
    // For outcomes that are a bare OperationFailure, where `done` is the success: `done` gives
    // none, `not_found` gives `not_found`.
    const auto byte = [](OperationFailure outcome) -> std::optional<OperationFailure> {
        if (outcome == OperationFailure::done)
            return std::nullopt;
        return outcome;
    };
    // There is no catch-all branch, so a new kind of reply does not compile until someone decides
    // here how its failure is read.
    return std::visit(
        domain::overloaded{
            [&](const command_result::ActionOutcome& r) { return code(r.outcome); },
            [&](const command_result::FocusPage& r) { return code(r.outcome); },
            [&](const command_result::MemberList& r) { return code(r.members); },
            [&](const command_result::ProfileInfo& r) { return code(r.outcome); },
            [&](const command_result::RoomDone& r) { return byte(r.outcome); },
            [&](const command_result::RoomReady& r) { return code(r.outcome); },
            [&](const command_result::RoomEdited& r) { return byte(r.outcome); },
            [&](const command_result::DirectoryPage& r) { return code(r.outcome); },
            [&](const command_result::RoomLeft& r) { return byte(r.outcome); },
            [&](const command_result::InviteAnswered& r) { return byte(r.outcome); },
            [&](const command_result::UserResults&) -> std::optional<OperationFailure> {
                // This reply has no failure to read here, so it counts as none.
                return std::nullopt;
            },
            [&](const command_result::TagChanged& r) { return byte(r.outcome); },
            [&](const command_result::ThreadOpened& r) { return code(r.outcome); },
            [&](const command_result::ThreadReplied& r) { return code(r.outcome); },
        },
        result);
}

class CommandLoopIt : public ::testing::Test {
  protected:
    // Assigned in the body because the client needs the engine, the server and the directory, and
    // by then all of them are constructed.
    CommandLoopIt() { client = test::signed_in_client(engine, server, dir.path()); }

    // Keeps the test's end of each channel and moves the other end into the loop. The stop flag
    // must be unset at this point. A test may call this again once the previous loop has been
    // joined, since the assignments replace the old ends and the old handle.
    void start() {
        // Sending never waits here, so the channel must have room for what a test queues ahead;
        // that is two commands at the most.
        auto [commands_tx, commands_rx] = make_channel<Command>(8);
        auto [results_tx, results_rx] = make_channel<CommandResult>(8);
        commands = std::move(commands_tx);
        results = std::move(results_rx);
        loop = spawn_task(engine.io().get_executor(),
                          command_loop({.client = client,
                                        .stop = stop,
                                        .commands = std::move(commands_rx),
                                        .results = std::move(results_tx),
                                        .timelines = std::make_shared<TimelineCache>(),
                                        .account_id = account}));
    }

    // Sends one command and waits for the next reply; nothing when none came within `bound`.
    std::optional<CommandResult> answer(Command command, std::chrono::seconds bound = 20s) {
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one
        // to return. A refused send is recorded as a failure and the wait still runs.
        EXPECT_TRUE(commands.try_send(std::move(command)));
        return next_reply(bound);
    }

    std::optional<CommandResult> next_reply(std::chrono::seconds bound = 20s) {
        std::optional<CommandResult> got;
        // The result of the pump is not needed: when the time runs out `got` is simply still
        // empty.
        engine.pump_until(
            [&] {
                // Receiving takes the reply out of the channel, so the predicate has to store it
                // and not merely report that one was there.
                if (auto r = results.try_recv())
                    got = std::move(*r);
                return got.has_value();
            },
            bound);
        return got;
    }

    // Three outcomes: none when the loop is still running after 30 seconds, otherwise the bool it
    // ended with. Comparing with `true` or `false` therefore also fails for a loop that hangs.
    std::optional<bool> loop_result() {
        // Joining only a finished loop keeps a stuck one from blocking the test run.
        if (!engine.pump_until([&] { return loop.finished(); }, 30s))
            return std::nullopt;
        auto outcome = engine.run(loop.join());
        return outcome.value;
    }

    // Members are destroyed from the last to the first, so the loop handle, the channels and the
    // client go before the engine, and the directory and server outlive them all. Keep this order
    // when adding a member.
    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    WorkerFlag stop;
    ChannelSender<Command> commands;
    ChannelReceiver<CommandResult> results;
    JoinHandle<bool> loop;
};

TEST_F(CommandLoopIt, EveryCommandGetsItsOwnReply) {
    struct Case {
        std::string_view name;
        Command command;
        // Checked apart from the failure, since many rows share `not_found`: "leave" and "invite"
        // differ only in 8 against 9. The numbers depend on the order of the alternatives in
        // CommandResult.
        std::size_t reply; // the CommandResult alternative
        std::optional<OperationFailure> failure;
    };
    // No room is set up on the server first, which is why the rows that name one expect
    // `not_found`. One loop takes all the rows in turn, so a failed command must not end it.
    const Case cases[] = {
        {"focus", command::FocusEvent{room(), clear_flag(), 7, "$e:localhost"}, 1,
         OperationFailure::not_found},
        // Served: the account knows no such room, user or alias.
        {"message action", reaction(), 0, OperationFailure::not_found},
        {"members", command::FetchMembers{room()}, 2, OperationFailure::not_found},
        {"profile", command::FetchProfile{"@anna:localhost"}, 3, std::nullopt},
        {"mark read", command::MarkRead{room()}, 4, OperationFailure::not_found},
        {"direct chat", command::OpenDirectChat{"@bob:localhost"}, 5, OperationFailure::not_found},
        {"create room", command::CreateRoom{"Stanza", std::nullopt, 0}, 5, std::nullopt},
        {"edit room", command::EditRoom{room(), "Nome", std::nullopt, std::nullopt}, 6,
         OperationFailure::not_found},
        {"join", command::JoinByAddress{"#room:localhost"}, 5, OperationFailure::not_found},
        {"directory", command::SearchDirectory{"room"}, 7, std::nullopt},
        {"leave", command::LeaveRoom{room()}, 8, OperationFailure::not_found},
        {"invite", command::RespondToInvite{room(), 1}, 9, OperationFailure::not_found},
        {"tag",
         command::SetRoomTag{command::room_tag::TagRoom{"m.favourite", "!room:localhost", 1}}, 11,
         OperationFailure::not_found},
        {"notification mode", command::SetNotificationMode{room(), 1}, 4,
         OperationFailure::not_found},
        // Served: the account has not joined the room.
        {"thread", command::OpenThread{room(), "$root:localhost", 25}, 12,
         OperationFailure::not_found},
        {"thread reply", command::ReplyInThread{room(), "$root:localhost", "ciao", std::nullopt},
         13, OperationFailure::not_found},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = answer(c.command);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->index(), c.reply);
        EXPECT_EQ(failure_of(*reply), c.failure);
    }
    // A surplus reply in the middle would be taken for the answer to the next row; this catches
    // one after the last row.
    EXPECT_FALSE(results.try_recv()) << "one reply per command";
    stop.set();
    // True although many rows failed: a failure that reached the other side in a reply does not
    // count against the loop.
    EXPECT_EQ(loop_result(), true);
}

TEST_F(CommandLoopIt, RepliesEchoTheirCommand) {
    start();
    auto flag = clear_flag();
    auto focus = answer(command::FocusEvent{room(), flag, 7, "$e:localhost"});
    ASSERT_TRUE(focus);
    // A reply of another kind makes std::get throw, which the test framework reports as a failure
    // of this test.
    const auto& page = std::get<command_result::FocusPage>(*focus);
    EXPECT_EQ(page.room, room());
    EXPECT_EQ(page.cancel, flag) << "the very flag of the request";
    EXPECT_EQ(page.request, 7u);
    EXPECT_EQ(page.event_id, "$e:localhost");

    auto action = answer(reaction());
    ASSERT_TRUE(action);
    EXPECT_EQ(std::get<command_result::ActionOutcome>(*action).command, reaction());

    auto invite = answer(command::RespondToInvite{room(), 1});
    ASSERT_TRUE(invite);
    EXPECT_EQ(std::get<command_result::InviteAnswered>(*invite).accept, 1);
    auto thread = answer(command::OpenThread{room(), "$root:localhost", 25});
    ASSERT_TRUE(thread);
    EXPECT_EQ(std::get<command_result::ThreadOpened>(*thread).thread_root, "$root:localhost");

    // The dialog's requests come back with their numbers, found or not.
    const std::pair<Command, std::uint64_t> numbered[] = {
        {command::OpenDirectChat{"@bob:localhost", 41}, 41},
        {command::CreateRoom{"Stanza", std::nullopt, 0, 42}, 42},
        {command::JoinByAddress{"#room:localhost", 43}, 43},
        {command::SearchDirectory{"room", 44}, 44},
    };
    // Each row has its own number, so a reply that carries another request's number is noticed.
    for (const auto& [command, number] : numbered) {
        SCOPED_TRACE(number);
        auto reply = answer(command);
        ASSERT_TRUE(reply);
        // The first three commands are answered with RoomReady, the directory search with
        // DirectoryPage; both carry the number.
        if (const auto* ready = std::get_if<command_result::RoomReady>(&*reply))
            EXPECT_EQ(ready->request, number);
        else
            EXPECT_EQ(std::get<command_result::DirectoryPage>(*reply).request, number);
    }
}

TEST_F(CommandLoopIt, ARoomOfAnotherAccountOrABadRoomIDIsRefusedWithCodeZero) {
    // Leaving this room as account 1 ends in `not_found` in the table above, while owner 2 gives
    // `wrong_account`: the owner decides before the room matters.
    const domain::RoomKey foreign = room(2);
    // The right account but no leading "!", and the refusal is the same as for a foreign room.
    const domain::RoomKey malformed{"room:localhost", account};
    struct Case {
        std::string_view name;
        Command command;
    };
    const Case cases[] = {
        {"message action",
         command::MessageAction{message_action::Redaction{}, foreign, "op", "$t"}},
        {"members", command::FetchMembers{foreign}},
        {"mark read", command::MarkRead{foreign}},
        {"leave", command::LeaveRoom{foreign}},
        {"invite", command::RespondToInvite{foreign, 0}},
        {"edit", command::EditRoom{foreign, "x", std::nullopt, std::nullopt}},
        {"notification mode", command::SetNotificationMode{foreign, 0}},
        {"thread", command::OpenThread{foreign, "$root", 1}},
        {"room ID without its sigil", command::LeaveRoom{malformed}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = answer(c.command);
        ASSERT_TRUE(reply);
        EXPECT_EQ(failure_of(*reply), OperationFailure::wrong_account);
    }
}

TEST_F(CommandLoopIt, TheMemberListBringsTheUploadLimitWhenTheServerGivesIt) {
    struct Case {
        std::string_view name;
        std::optional<testing::HttpResponse> config; // none: the fixture's own answer
        std::optional<std::uint64_t> want;
    };
    // The first row expects 52428800 bytes, the fixture's own answer. When the limit is missing,
    // malformed or cannot be fetched, the reply still comes, with `max_upload` empty.
    const Case cases[] = {
        {"the server's own", std::nullopt, 50 * 1024 * 1024},
        {"a limit", json(200, R"({"m.upload.size":1048576})"), 1048576},
        {"no limit", json(200, R"({})"), std::nullopt},
        {"a server failure", json(500, R"({"errcode":"M_UNKNOWN"})"), std::nullopt},
        {"a malformed limit", json(200, R"({"m.upload.size":"big"})"), std::nullopt},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row without a canned answer comes first, before any fault is added for this path.
        // The expected limit changes from row to row under one loop, so each member request has to
        // bring the current one.
        if (c.config)
            server.add_fault({.fault = fault::CannedResponse{*c.config}, .path = config_path});
        // The members themselves are `not_found` for this room, as the first test shows, so the
        // limit must not depend on them.
        auto reply = answer(command::FetchMembers{room()});
        ASSERT_TRUE(reply);
        const auto& list = std::get<command_result::MemberList>(*reply);
        EXPECT_EQ(list.max_upload, c.want);
        EXPECT_EQ(list.room, room());
    }
}

TEST_F(CommandLoopIt, AProfileIsFetchedOrItsFailureNamed) {
    // The user ID percent-encoded, %40 for "@" and %3A for ":", as it stands in the request path.
    const std::string anna = "/_matrix/client/v3/profile/%40anna%3Alocalhost";
    server.with_state([](testing::HomeserverState& state) {
        testing::set_profile(state, "@anna:localhost", "Anna", "mxc://localhost/a1");
    });
    struct Case {
        std::string_view name;
        std::string_view user;
        std::optional<testing::HttpResponse> server_answer;
        OrCode<ProfileDetails> want;
    };
    // A canned answer replaces the stored profile entirely: the row with the empty display name
    // expects no avatar, though the server state has one for the same user.
    const Case cases[] = {
        {"the server's own profile", "@anna:localhost", std::nullopt,
         ProfileDetails{"@anna:localhost", "Anna", "mxc://localhost/a1"}},
        {"a user the server does not know", "@nobody:localhost", std::nullopt,
         std::unexpected(OperationFailure::not_found)},
        {"an empty display name gives the user ID", "@anna:localhost",
         json(200, R"({"displayname":""})"),
         ProfileDetails{"@anna:localhost", "@anna:localhost", std::nullopt}},
        {"not a user ID", "anna", std::nullopt, std::unexpected(OperationFailure::invalid_input)},
        {"unknown user", "@anna:localhost", json(404, R"({"errcode":"M_NOT_FOUND"})"),
         std::unexpected(OperationFailure::not_found)},
        {"refused", "@anna:localhost", json(403, R"({"errcode":"M_FORBIDDEN"})"),
         std::unexpected(OperationFailure::forbidden)},
        {"server failure", "@anna:localhost", json(502, R"({"errcode":"M_UNKNOWN"})"),
         std::unexpected(OperationFailure::other)},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves only this row's canned answer in force, or none.
        server.clear_faults();
        if (c.server_answer)
            server.add_fault({.fault = fault::CannedResponse{*c.server_answer}, .path = anna});
        auto reply = answer(command::FetchProfile{std::string(c.user)});
        ASSERT_TRUE(reply);
        const auto& info = std::get<command_result::ProfileInfo>(*reply);
        // The ID comes back as it was asked for, even "anna", which is refused as invalid.
        EXPECT_EQ(info.user_id, c.user);
        EXPECT_EQ(info.outcome, c.want);
    }
}

TEST_F(CommandLoopIt, AFocusRequestCancelledBeforeItRunsGetsNoReply) {
    start();
    auto cancelled = clear_flag();
    // Set before the command is sent, so the loop cannot find the flag still clear.
    cancelled->store(1);
    ASSERT_TRUE(commands.try_send(command::FocusEvent{room(), cancelled, 1, "$e:localhost"}));
    // Takes the first reply in the channel, so an answer to the cancelled request would turn up
    // here as a FocusPage.
    auto next = answer(command::LeaveRoom{room()});
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<command_result::RoomLeft>(*next))
        << "the loop went on to the next command without answering the cancelled one";
}

TEST_F(CommandLoopIt, AfterTheStopQueuedCommandsRunUnansweredBehindAClosedChannel) {
    struct Case {
        std::string_view name;
        std::vector<Command> queued;
        // False only where a message action failed with no reply to say so. The first row's
        // commands fail as well, yet the loop still ends with true.
        bool want_ok;
    };
    const Case cases[] = {
        {"plain commands", {command::LeaveRoom{room()}, command::FetchProfile{"x"}}, true},
        {"a failed message action nobody hears of",
         {command::LeaveRoom{room()}, reaction()},
         false},
        {"nothing queued", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row set the old flag, and a loop started with it would be stopped from the
        // beginning.
        stop = WorkerFlag();
        start();
        for (const auto& command : c.queued)
            ASSERT_TRUE(commands.try_send(command));
        // Nothing here pumps the engine between the sends and this line, so the commands are still
        // queued when the stop comes.
        stop.set();
        EXPECT_EQ(loop_result(), c.want_ok);
        // `closed` and not merely empty: the loop has let go of its sending end, so no reply can
        // follow.
        EXPECT_EQ(results.try_recv().error(), TryRecvError::closed) << "no reply at all";
        // The test still holds its sender; the send fails because the receiving end is gone, and
        // the error tells the caller so.
        auto late = commands.try_send(command::LeaveRoom{room()});
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().reason, TrySendReason::closed);
    }
}

TEST_F(CommandLoopIt, TheWindowLeaving) {
    // Its reply end gone: the loop goes on, and a failed action that cannot be told is lost.
    start();
    // Assigning an empty receiver drops the real one, so the loop has nobody to send its replies
    // to.
    results = ChannelReceiver<CommandResult>();
    ASSERT_TRUE(commands.try_send(command::LeaveRoom{room()}));
    ASSERT_TRUE(commands.try_send(reaction()));
    // Its command end gone with nothing queued: the loop ends.
    commands = ChannelSender<Command>();
    // The stop flag is never set, so dropping the sender is what ends the loop. The false comes
    // from the reaction, which means that commands sent before the drop were still run.
    EXPECT_EQ(loop_result(), false);
}

} // namespace
} // namespace pomeli::engine
