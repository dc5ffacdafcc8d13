// The command loop's dispatch: every command to its operation and its one reply.
#include "zidaru-zozado/src/worker/command_loop.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/operations/event_focus.hpp"
#include "zidaru-zozado/src/operations/message_actions.hpp"
#include "zidaru-zozado/src/operations/read_receipts.hpp"
#include "zidaru-zozado/src/operations/room_operations.hpp"
#include "zidaru-zozado/src/operations/room_settings.hpp"
#include "zidaru-zozado/src/operations/thread_reply.hpp"
#include "zidaru-zozado/src/operations/user_profile.hpp"
#include "zidaru-zozado/src/operations/user_search.hpp"
#include "zidaru-zozado/src/sync/thread_timelines.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"
#include "zidaru-zozado/src/worker/recv_command.hpp"
#include "zidaru-zozado/src/worker/until_stopped.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace pomeli::engine {
namespace {

using Reply = std::optional<CommandResult>;

// Carries the state that command_loop() shares with the commands it serves and with the task that
// forwards user-search results. A command goes through run_one() to the serve() overload for its
// type, and the reply, if there is one, goes out through send_command_event(). Commands run
// strictly one after another, but the forwarder runs beside them and holds a reference to the same
// Loop, so it has to end before command_loop() returns.
struct Loop {
    // Refers to the parameter in command_loop()'s own coroutine frame and is valid only while that
    // coroutine lives.
    CommandLoopInputs& in;
    // Becomes the loop's return value. It is only ever lowered, by run_one() or
    // forward_user_search(), so one lost delivery is remembered to the end.
    bool ok = true;
    // Set once before the first command and left empty when new_user_search() gives nothing;
    // SearchUsers is then ignored and no forwarder is started.
    std::optional<UserSearch> user_search{};
    // Kept here rather than in serve() so that it lasts from one message action to the next.
    MessageActionTable actions{};
};

// The answer of an operation that a later part of the engine brings: no request is made, and
// the command gets its own reply at once with the code its operation gives first (another
// account's room, or a room ID that does not parse) or else "other failure", so the window
// never waits for an answer that cannot come.
OperationFailure not_served(const Loop& loop, const domain::RoomKey& room) {
    if (room.account_id != loop.in.account_id || !mx::RoomId::parse(room.room_id))
        return OperationFailure::wrong_account;
    return OperationFailure::other;
}
// For commands that name no room: there is no account or room ID to check, so the code is the
// general one.
OperationFailure not_served() {
    return OperationFailure::other;
}

// GCC 12 takes the error member of a moved expectation for one that may be uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::noinline]] Reply room_ready(OrCode<domain::RoomKey> outcome, std::uint64_t request) {
    return command_result::RoomReady{std::move(outcome), request};
}
#pragma GCC diagnostic pop

// The server's upload limit for the composer, learned alongside a member list.
asio::awaitable<std::optional<std::uint64_t>> upload_size(const Loop& loop) {
    if (!loop.in.client)
        co_return std::nullopt;
    // The awaitable is a named local, not a temporary inside the co_await, for the GCC 12 reason
    // given in with_deadline(); the other operations here are awaited the same way, and new ones
    // should be too.
    auto asking = with_timeout(upload_size_timeout, loop.in.client->media_config());
    auto config = co_await std::move(asking);
    // Two layers are checked: the outer is empty when the 10 seconds ran out, the inner when the
    // request itself failed. Either way the member list goes out without a limit.
    if (!config || !*config)
        co_return std::nullopt;
    co_return (*config)->upload_size;
}

asio::awaitable<Reply> serve(Loop& loop, command::FocusEvent c) {
    // A command without a cancel flag can't be superseded. The lambda reads `c` by reference, so
    // its last call must come before `c.cancel` is moved into the reply.
    const auto cancelled = [&] { return c.cancel && c.cancel->load() != 0; };
    if (cancelled() || loop.in.stop.is_set())
        co_return std::nullopt;
    // The failure is the starting value, and only an operation that really ran replaces it. This
    // keeps one exit for the served and the unserved case, and the other overloads that start from
    // not_served() work alike.
    OrCode<command_result::ActionLookup> outcome = std::unexpected(not_served(loop, c.room));
    if (loop.in.client && loop.in.timelines) {
        auto looking = focus_on_event_task(loop.in.stop, *loop.in.client, loop.in.account_id,
                                           *loop.in.timelines, c.room, c.event_id);
        auto looked = co_await std::move(looking);
        if (!looked)
            co_return std::nullopt; // the worker is stopping
        outcome = std::move(*looked);
    }
    // A request superseded meanwhile is answered by nobody: its slot has moved on.
    if (cancelled())
        co_return std::nullopt;
    co_return command_result::FocusPage{std::move(c.room), std::move(c.cancel), c.request,
                                        std::move(c.event_id), std::move(outcome)};
}

asio::awaitable<Reply> serve(Loop& loop, command::MessageAction c) {
    if (!loop.in.client || !loop.in.timelines) {
        // Worked out in its own statement because a braced list is evaluated left to right: inside
        // the list, `c.room` would be read after `c` had been moved away.
        const OperationFailure failure = not_served(loop, c.room);
        co_return command_result::ActionOutcome{std::move(c), std::unexpected(failure)};
    }
    // `c` is handed over unmoved, since the reply returns the whole command beside its outcome.
    auto acting = run_message_action(loop.in.account_id, loop.actions, *loop.in.client,
                                     *loop.in.timelines, c);
    auto outcome = co_await std::move(acting);
    co_return command_result::ActionOutcome{std::move(c), std::move(outcome)};
}

asio::awaitable<Reply> serve(Loop& loop, command::FetchMembers c) {
    OrCode<std::vector<UserEntry>> members = std::unexpected(not_served(loop, c.room));
    if (loop.in.client) {
        auto fetching = fetch_members(*loop.in.client, loop.in.account_id, c.room);
        members = co_await std::move(fetching);
    }
    // Asked after the members have been fetched, and even when that failed. The reply can
    // therefore come up to 10 seconds later than the list itself, and the commands queued behind
    // it wait as long.
    auto asking = upload_size(loop);
    const auto max_upload = co_await std::move(asking);
    co_return command_result::MemberList{max_upload, std::move(c.room), std::move(members)};
}

asio::awaitable<Reply> serve(Loop& loop, command::FetchProfile c) {
    // Takes the client pointer itself, not a reference, so a null client is passed on and no
    // not_served() value is prepared here.
    auto fetching = fetch_user_profile(loop.in.client, c.user_id);
    auto outcome = co_await std::move(fetching);
    co_return command_result::ProfileInfo{std::move(c.user_id), std::move(outcome)};
}

asio::awaitable<Reply> serve(Loop& loop, command::MarkRead c) {
    OperationFailure outcome = not_served(loop, c.room);
    if (loop.in.client && loop.in.timelines) {
        auto marking =
            send_read_receipts(*loop.in.client, loop.in.account_id, *loop.in.timelines, c);
        outcome = co_await std::move(marking);
    }
    co_return command_result::RoomDone{std::move(c.room), outcome};
}

asio::awaitable<Reply> serve(Loop& loop, command::OpenDirectChat c) {
    OrCode<domain::RoomKey> outcome = std::unexpected(not_served());
    if (loop.in.client) {
        auto opening = open_direct_chat(*loop.in.client, loop.in.account_id, c.user_id);
        outcome = co_await std::move(opening);
    }
    co_return room_ready(std::move(outcome), c.request);
}

asio::awaitable<Reply> serve(Loop& loop, command::CreateRoom c) {
    OrCode<domain::RoomKey> outcome = std::unexpected(not_served());
    if (loop.in.client) {
        // A view into `c.topic`, valid across the await because `c` lives in this coroutine's
        // frame. A missing topic stays nullopt and so remains distinct from an empty one.
        std::optional<std::string_view> topic;
        if (c.topic)
            topic = *c.topic;
        auto creating =
            create_room(*loop.in.client, loop.in.account_id, c.name, topic, c.is_public != 0);
        outcome = co_await std::move(creating);
    }
    co_return room_ready(std::move(outcome), c.request);
}

asio::awaitable<Reply> serve(Loop& loop, command::EditRoom c) {
    OperationFailure outcome = not_served(loop, c.room);
    if (loop.in.client) {
        auto editing = edit_room(*loop.in.client, loop.in.account_id, c);
        outcome = co_await std::move(editing);
    }
    co_return command_result::RoomEdited{outcome, c.request};
}

asio::awaitable<Reply> serve(Loop& loop, command::JoinByAddress c) {
    OrCode<domain::RoomKey> outcome = std::unexpected(not_served());
    if (loop.in.client) {
        auto joining = join_room_by_address(*loop.in.client, loop.in.account_id, c.address);
        outcome = co_await std::move(joining);
    }
    co_return room_ready(std::move(outcome), c.request);
}

asio::awaitable<Reply> serve(Loop& loop, command::SearchDirectory c) {
    OrCode<std::vector<DirectoryEntry>> outcome = std::unexpected(not_served());
    if (loop.in.client) {
        auto searching = search_room_directory(*loop.in.client, c.query);
        outcome = co_await std::move(searching);
    }
    co_return command_result::DirectoryPage{std::move(outcome), c.request};
}

asio::awaitable<Reply> serve(Loop& loop, command::LeaveRoom c) {
    OperationFailure outcome = not_served(loop, c.room);
    if (loop.in.client) {
        auto leaving = leave_room(*loop.in.client, loop.in.account_id, c.room);
        outcome = co_await std::move(leaving);
    }
    co_return command_result::RoomLeft{std::move(c.room), outcome};
}

asio::awaitable<Reply> serve(Loop& loop, command::RespondToInvite c) {
    OperationFailure outcome = not_served(loop, c.room);
    if (loop.in.client) {
        auto answering =
            join_invited_room(*loop.in.client, loop.in.account_id, c.room, c.accept != 0);
        outcome = co_await std::move(answering);
    }
    co_return command_result::InviteAnswered{std::move(c.room), c.accept, outcome};
}

// A session without a user search ignores the search; its results would come unasked. The
// outcome reaches the window through the forwarder of the published status, not as a reply.
asio::awaitable<Reply> serve(Loop& loop, command::SearchUsers c) {
    if (!loop.user_search)
        co_return std::nullopt;
    auto& search = *loop.user_search;
    const auto executor = co_await asio::this_coro::executor;
    // A wish for all servers is passed over while `all_servers_offered` is 0: the scope stays as
    // it was and only the query below is scheduled. Otherwise one command schedules twice, and the
    // first call still sees the previous query.
    if (c.scope != UserSearchScope::all_servers || search.all_servers_offered != 0) {
        search.scope = c.scope;
        schedule_user_search(search, executor);
    }
    // Stored as a string of its own, because the search outlives `c`.
    search.query = std::string(mx::trim_white_space(c.query));
    schedule_user_search(search, executor);
    co_return std::nullopt;
}

asio::awaitable<Reply> serve(Loop& loop, command::SetRoomTag c) {
    if (!loop.in.client)
        co_return command_result::TagChanged{not_served()};
    auto tagging = set_room_tag(*loop.in.client, c);
    const OperationFailure outcome = co_await std::move(tagging);
    co_return command_result::TagChanged{outcome};
}

asio::awaitable<Reply> serve(Loop& loop, command::SetNotificationMode c) {
    OperationFailure outcome = not_served(loop, c.room);
    if (loop.in.client) {
        auto changing = set_room_notification_mode(loop.in.account_id, *loop.in.client, c);
        outcome = co_await std::move(changing);
    }
    co_return command_result::RoomDone{std::move(c.room), outcome};
}

asio::awaitable<Reply> serve(Loop& loop, command::OpenThread c) {
    if (!loop.in.client || !loop.in.timelines) {
        // Read before `c.room` is moved into the first member of the reply.
        const OperationFailure failure = not_served(loop, c.room);
        co_return command_result::ThreadOpened{std::move(c.room), std::move(c.thread_root),
                                               std::unexpected(failure)};
    }
    auto opening = open_thread(loop.in.account_id, *loop.in.client, *loop.in.timelines, c);
    auto outcome = co_await std::move(opening);
    co_return command_result::ThreadOpened{std::move(c.room), std::move(c.thread_root),
                                           std::move(outcome)};
}

asio::awaitable<Reply> serve(Loop& loop, command::ReplyInThread c) {
    if (!loop.in.client || !loop.in.timelines) {
        // Also read before the move of `c.room`. The transaction ID goes back on this path as well
        // as on the served one.
        const OperationFailure failure = not_served(loop, c.room);
        co_return command_result::ThreadReplied{std::move(c.room), std::move(c.thread_root),
                                                std::unexpected(failure),
                                                std::move(c.transaction_id)};
    }
    auto replying = reply_in_thread(loop.in.account_id, *loop.in.client, *loop.in.timelines, c);
    auto outcome = co_await std::move(replying);
    co_return command_result::ThreadReplied{std::move(c.room), std::move(c.thread_root),
                                            std::move(outcome), std::move(c.transaction_id)};
}

// Sends every change of the user search's status to the window, the latest last; a status
// the window could not take is lost with the loop's result flag lowered.
asio::awaitable<void> forward_user_search(Loop& loop, std::shared_ptr<SearchPublisher> publisher) {
    auto changes = publisher->subscribe(co_await asio::this_coro::executor);
    for (;;) {
        auto next = changes.next();
        auto status = co_await std::move(next);
        if (!status)
            co_return;
        // The offer of all servers is read when the status is sent, not when it was published.
        auto sending = send_command_event(
            loop.in.results, loop.in.stop,
            command_result::UserResults{std::move(status->status),
                                        loop.user_search ? loop.user_search->all_servers_offered
                                                         : std::uint8_t{0}});
        const ReplySent sent = co_await std::move(sending);
        // Both `stopped` and `closed` count as a loss here, unlike in run_one(), where only a
        // failed action does. The task then goes on to the next status.
        if (sent != ReplySent::sent)
            loop.ok = false;
    }
}

asio::awaitable<void> run_one(Loop& loop, Command command) {
    // Each overload takes its command by value, so the command moves into the serving coroutine's
    // frame. std::visit needs one return type, so every overload returns the same awaitable, and a
    // command type without an overload doesn't compile.
    auto serving = std::visit([&loop](auto& c) { return serve(loop, std::move(c)); }, command);
    Reply reply = co_await std::move(serving);
    if (!reply)
        co_return;
    // A failed message action the window never hears of is work lost: it would wait for it.
    const bool action_failed = std::holds_alternative<command_result::ActionOutcome>(*reply) &&
                               !std::get<command_result::ActionOutcome>(*reply).outcome;
    // Moves the reply away, which is why `action_failed` is worked out first.
    auto sending = send_command_event(loop.in.results, loop.in.stop, std::move(*reply));
    const ReplySent sent = co_await std::move(sending);
    if (action_failed && sent != ReplySent::sent)
        loop.ok = false;
}

} // namespace

asio::awaitable<ReplySent> send_command_event(ChannelSender<CommandResult>& results,
                                              WorkerFlag stop, CommandResult result) {
    // Two layers again: no value means the stop flag came first and gives `stopped`; otherwise the
    // bool from send() tells `sent` from `closed`.
    auto sending = until_stopped(std::move(stop), results.send(std::move(result)));
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return ReplySent::stopped;
    co_return *sent ? ReplySent::sent : ReplySent::closed;
}

asio::awaitable<bool> command_loop(CommandLoopInputs inputs) {
    Loop loop{inputs};
    loop.user_search = new_user_search(inputs.client);
    std::optional<JoinHandle<void>> forwarder;
    // Started only with a user search, so forward_user_search() finds one in the Loop.
    if (loop.user_search)
        forwarder = spawn_task(co_await asio::this_coro::executor,
                               forward_user_search(loop, loop.user_search->publisher));
    for (;;) {
        auto receiving = recv_command(inputs.commands, inputs.stop);
        CommandStep step = co_await std::move(receiving);
        if (auto* command = std::get_if<Command>(&step)) {
            auto running = run_one(loop, std::move(*command));
            co_await std::move(running);
            continue;
        }
        if (std::holds_alternative<EndOfCommands>(step))
            break;
    }
    // After the stop the channel is closed, so the window's later commands fail at once and are
    // answered by the window itself, and what it queued before is still run (each reply
    // discarded, as the flag is set) rather than dropped unseen.
    if (inputs.stop.is_set()) {
        // Closing comes first: recv() then ends once the queue is empty, where an open channel
        // would keep it waiting for further commands.
        inputs.commands.close();
        for (;;) {
            auto receiving = inputs.commands.recv();
            auto queued = co_await std::move(receiving);
            if (!queued)
                break;
            // With the stop set, a queued FocusEvent returns at its first check without a request.
            // A queued MessageAction still runs, and if it fails, its reply ends as `stopped` and
            // the loop returns false.
            auto running = run_one(loop, std::move(*queued));
            co_await std::move(running);
        }
    }
    // Only asks the running search to end; it isn't awaited here.
    if (loop.user_search && loop.user_search->running)
        loop.user_search->running->cancel();
    if (forwarder) {
        // Joined, not just cancelled: the forwarder uses `loop` and may still lower `ok`, so it
        // must have ended before `ok` is read and the frame goes away.
        auto ending = forwarder->cancel_and_join();
        (void)co_await std::move(ending);
    }
    co_return loop.ok;
}

} // namespace pomeli::engine
