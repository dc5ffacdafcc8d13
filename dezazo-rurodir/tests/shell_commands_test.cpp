// The shell's commands over real engine channels: the order in which a pass sends them, the
// failures made here when the command channel closed, the armed leave, the automatic read
// marker, the answers the shell keeps for itself and the room list anchor.
#include "dezazo-rurodir/src/app/shell_commands.hpp"

#include "dezazo-rurodir/src/app/account_switch.hpp"

#include "dezazo-rurodir/src/room_list/room_list_anchor.hpp"

#include "dezazo-rurodir/tests/support/linked_shell.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace pomeli {
namespace {

namespace cmd = engine::command;
namespace res = engine::command_result;
namespace act = engine::message_action;
using engine::OperationFailure;

// The account behind every key and row the helpers below build. The background test uses account +
// 1 for its second account, so the two never mix.
constexpr AccountId account = 5;

RoomKey key(std::string id) {
    return RoomKey{std::move(id), account};
}

// The default room is the one the harness opens, so a test usually names only the event. Identity
// covers kind, event, room and account, which is why the background test writes its own out in
// full.
RowIdentity event_row(std::string id, std::string room = "!a:x") {
    return RowIdentity{RowKind::event, std::move(id), std::move(room), account};
}

// A signed-in shell with rooms "!a:x" (opened) and "!b:x", and the worker's ends of its command
// channel.
struct Harness : testshell::LinkedShell {
    // A capacity of 8 leaves room for all that one pass sends, three commands at most in these
    // tests. Tests about a full channel ask for 1.
    explicit Harness(std::uint64_t capacity = 8) : LinkedShell(account, capacity) {
        for (const char* id : {"!a:x", "!b:x"})
            apply_room_updated(shell.nav.sidebar, testrooms::joined_room(account, id, id));
        // The order counts: opening takes whatever room is selected, and the timeline is then
        // brought to the room that is open. Without the last step the shell would have no timeline
        // for "!a:x".
        select_room(shell.nav.sidebar, key("!a:x"));
        open_selected_room(shell.nav);
        sync_timeline(shell);
    }

    // One turn of the shell: it sends what is due on the command channel and applies the answers
    // waiting on the result channel. Tests queue something first, call this, then look at what
    // came out.
    bool pass() { return pump_pass(shell, {}); }

    // A thread of the opened room, its page already asked for.
    void open_thread() {
        ThreadPanel panel;
        panel.room = key("!a:x");
        panel.thread_root = "$root";
        // Cleared so that a queued reply is the work the next step finds. The answer to a sent
        // reply sets it again.
        panel.load_requested = false;
        shell.thread_panel = std::move(panel);
    }

    // Empties the channel without waiting, so the result is what the shell sent since the last
    // call, oldest first. Emptying matters in the tests with a capacity of 1: until this runs, the
    // next pass has no room to send.
    std::vector<engine::Command> sent() {
        std::vector<engine::Command> out;
        while (auto command = commands.try_recv())
            out.push_back(std::move(*command));
        return out;
    }

    // Actions open on a row of the open room with every permission granted.
    void open_actions(const std::string& event_id) {
        // Plays both sides of a lookup: it opens the actions on the row, then answers the request
        // by hand instead of through the worker. The key, cancel handle and number come from the
        // shell's own copy of the request, so the answer matches it. A failed assertion here ends
        // only this helper, and the calling test goes on.
        ChatState& chat = shell.active.chat;
        ASSERT_TRUE(open_event_actions(chat, event_row(event_id)));
        const auto& ticket = *chat.actions_request_copy;
        ASSERT_TRUE(apply_command_result(
            chat, res::FocusPage{ticket.key, ticket.cancel, ticket.number, event_id,
                                 res::ActionLookup{"testo", 1, 1, 1, 1}}));
        // The lookup is already answered, so the command still waiting for it is dropped. Left in
        // place, it would go out on a later pass and upset the counts of commands the tests make.
        chat.actions_send.reset();
    }
};

// A dialog waiting for the answer to request 0.
NewRoomDialog busy_dialog(NewRoomMode mode) {
    // Sets by hand what a dialog looks like while a request runs: busy, its fields locked and a
    // request number awaited. The closed channel test then checks that a failure undoes the busy
    // state and unlocks the fields.
    NewRoomDialog dialog = new_room_dialog(mode, 0);
    dialog.busy = true;
    dialog.awaiting = 0;
    dialog.fields_enabled = false;
    return dialog;
}

template <class T> bool holds(const engine::Command& command) {
    return std::holds_alternative<T>(command);
}

// Three sources compete for a pass: the open room's member list, the user search and the chat's
// own queue. The first two go whenever they are due, while the queue gives up one command per
// pass, so with four things waiting the first pass sends three and the second sends the last.
TEST(ShellCommands, FlushOrderMembersThenUserSearchThenOneQueuedCommand) {
    Harness h;
    h.shell.new_room = new_room_dialog(NewRoomMode::chat, 0);
    h.shell.new_room->lookup_text = "an";
    h.open_actions("$m");
    // The reply needs the answered lookup that open_actions left, with its permissions. It then
    // waits in the chat for a pass to send it.
    ASSERT_TRUE(queue_message_command(h.shell.active.chat, act::Reply{"ciao"}, "op"));
    // Opening the same row again asks for a new lookup, so the chat now has two commands waiting,
    // the reply and the lookup.
    ASSERT_TRUE(open_event_actions(h.shell.active.chat, event_row("$m")));

    h.pass();
    auto first = h.sent();
    ASSERT_EQ(first.size(), 3u);
    ASSERT_TRUE(holds<cmd::FetchMembers>(first[0]));
    EXPECT_EQ(std::get<cmd::FetchMembers>(first[0]).room, key("!a:x"));
    ASSERT_TRUE(holds<cmd::SearchUsers>(first[1]));
    EXPECT_EQ(std::get<cmd::SearchUsers>(first[1]).query, "an");
    EXPECT_TRUE(holds<cmd::MessageAction>(first[2])) << "the message action goes first";

    h.pass();
    auto second = h.sent();
    // Only the lookup is left. The shell remembers which room it fetched members for and which
    // text it searched, so neither is due again until it changes.
    ASSERT_EQ(second.size(), 1u) << "members and the same search go once";
    EXPECT_TRUE(holds<cmd::FocusEvent>(second[0]));

    // Both memories are made stale at once: the text goes from "an" to "ann" and the open room
    // from "!a:x" to "!b:x". The next pass sends both commands again, members still first.
    h.shell.new_room->lookup_text = "ann";
    select_room(h.shell.nav.sidebar, key("!b:x"));
    open_selected_room(h.shell.nav);
    h.pass();
    auto third = h.sent();
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(std::get<cmd::FetchMembers>(third[0]).room, key("!b:x"));
    EXPECT_EQ(std::get<cmd::SearchUsers>(third[1]).query, "ann");

    // An empty first search is not sent; after a search it clears the results.
    Harness fresh;
    fresh.shell.new_room = new_room_dialog(NewRoomMode::chat, 0);
    fresh.pass();
    EXPECT_EQ(fresh.sent().size(), 1u) << "only the member list";
    // The last text searched was "ann", so the empty text is a change and is sent. In the fresh
    // shell nothing had been searched, so the same empty text sent nothing.
    h.shell.new_room->lookup_text.clear();
    h.pass();
    auto cleared = h.sent();
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(std::get<cmd::SearchUsers>(cleared[0]).query, "");
}

// With one place in the channel, the member list takes it and the leave finds it full. The leave
// must stay in its slot and go out on a later pass, neither lost nor sent twice.
TEST(ShellCommands, AFullChannelKeepsTheCommandAndRetriesTheOthers) {
    Harness h(1);
    h.shell.active.pending_command = cmd::LeaveRoom{key("!a:x")};
    h.pass(); // FetchMembers fills the channel
    EXPECT_TRUE(h.shell.active.pending_command);
    // Reading the channel also frees its only place. The second pass has no member list to send,
    // so the leave gets that place.
    EXPECT_EQ(h.sent().size(), 1u);
    h.pass();
    EXPECT_FALSE(h.shell.active.pending_command);
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(holds<cmd::LeaveRoom>(sent[0]));
}

// When the worker is gone no answer will come back, so the shell has to produce the failure
// itself, in the form each kind of command expects. Each row queues one kind, the loop closes the
// channel, and a single pass must leave the failure where the user would see it.
TEST(ShellCommands, AClosedChannelAnswersEachKindHere) {
    struct Case {
        const char* name;
        // Runs on a fresh harness while the channel is still open. It leaves one command waiting,
        // either in the chat or in the shell's single slot.
        std::function<void(Harness&)> queue;
        // Runs after the pass that met the closed channel.
        std::function<void(const Harness&)> check;
    };
    const Case cases[] = {
        {"message action: failed, dropped",
         [](Harness& h) {
             h.open_actions("$m");
             ASSERT_TRUE(queue_message_command(h.shell.active.chat, act::Reply{"ciao"}, "op"));
         },
         [](const Harness& h) {
             EXPECT_EQ(h.shell.active.chat.message_status, 2);
             EXPECT_FALSE(h.shell.active.chat.pending_message);
         }},
        {"lookup: the actions show the failure",
         [](Harness& h) { ASSERT_TRUE(open_event_actions(h.shell.active.chat, event_row("$m"))); },
         [](const Harness& h) {
             EXPECT_EQ(h.shell.active.chat.actions_status, 2);
             EXPECT_FALSE(h.shell.active.chat.lookup);
         }},
        {"profile: failed for that user",
         [](Harness& h) { ASSERT_TRUE(request_profile(h.shell, "@bruno:x")); },
         [](const Harness& h) {
             EXPECT_EQ(h.shell.member_profile.kind, MemberProfile::Kind::failed);
             // The user id stays with the failure, so the profile view still knows whom it was
             // asked for.
             EXPECT_EQ(h.shell.member_profile.user_id, "@bruno:x");
         }},
        {"new chat: the dialog keeps the failure",
         [](Harness& h) {
             h.shell.new_room = busy_dialog(NewRoomMode::chat);
             // The dialog and the command are set up separately. The failure has to find its way
             // from the kind of the command back to the dialog that waits for it.
             h.shell.active.pending_command = cmd::OpenDirectChat{"@bruno:x"};
         },
         [](const Harness& h) {
             ASSERT_TRUE(h.shell.new_room);
             EXPECT_FALSE(h.shell.new_room->busy);
             // A closed channel reaches the dialog as not_found, and the directory search below
             // expects the same value.
             EXPECT_EQ(h.shell.new_room->error, OperationFailure::not_found);
             EXPECT_TRUE(h.shell.new_room->fields_enabled);
         }},
        {"directory search: the dialog keeps the failure",
         [](Harness& h) {
             h.shell.new_room = busy_dialog(NewRoomMode::join);
             h.shell.active.pending_command = cmd::SearchDirectory{"gita"};
         },
         [](const Harness& h) {
             EXPECT_FALSE(h.shell.new_room->busy);
             EXPECT_EQ(h.shell.new_room->error, OperationFailure::not_found);
             EXPECT_TRUE(h.shell.new_room->fields_enabled);
         }},
        {"thread reply: the reply fails",
         [](Harness& h) {
             h.open_thread();
             h.shell.thread_panel->outgoing.push_back({.text = "ciao", .transaction_id = "t"});
             ASSERT_TRUE(thread_panel_step(h.shell, false, {}));
             // The reply must have left the panel's list for the slot. Otherwise the pass would
             // have nothing to fail and the check would be about something else.
             ASSERT_TRUE(h.shell.active.pending_command);
         },
         [](const Harness& h) {
             // The failed reply stays in the list, marked, instead of vanishing with its text.
             ASSERT_EQ(h.shell.thread_panel->outgoing.size(), 1u);
             EXPECT_EQ(h.shell.thread_panel->outgoing[0].state, ThreadReplyState::failed);
         }},
        {"leave: the room shows the connection failure",
         [](Harness& h) { h.shell.active.pending_command = cmd::LeaveRoom{key("!b:x")}; },
         [](const Harness& h) {
             // The room being left is "!b:x" while "!a:x" is open, so the notice belongs to the
             // sidebar and does not depend on which room is open.
             ASSERT_TRUE(h.shell.nav.sidebar.room_notice);
             EXPECT_EQ(h.shell.nav.sidebar.room_notice->message, "Connessione non riuscita");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each row, because closing the channel cannot be undone and each kind
        // leaves its failure in the shell.
        Harness h;
        c.queue(h);
        // Replacing the receiving end destroys the old one, which closes the channel. It comes
        // after queue so that the setup ran on a live channel, and the shell learns of the closure
        // only when it tries to send.
        h.commands = {};
        h.pass();
        // The slot must be free again in every case. A command stuck there would block every later
        // one.
        EXPECT_FALSE(h.shell.active.pending_command);
        c.check(h);
    }
}

// Thread replies share the single slot with the shell's other commands and keep two rules: they
// never push out a command already waiting, and a second reply does not start until the first is
// answered. The test follows two replies, "primo" and "secondo", through queued, sending and sent.
TEST(ShellCommands, ThreadRepliesTakeTheCommandSlotInTurnOneAtATime) {
    Harness h;
    h.open_thread();
    ThreadPanel& panel = *h.shell.thread_panel;
    h.shell.active.pending_command = cmd::LeaveRoom{key("!b:x")};
    submit_thread_reply(panel, "primo");
    submit_thread_reply(panel, "secondo");
    thread_panel_step(h.shell, false, {});
    EXPECT_TRUE(holds<cmd::LeaveRoom>(*h.shell.active.pending_command)) << "the slot was taken";
    EXPECT_EQ(panel.outgoing[0].state, ThreadReplyState::queued);

    h.pass();
    // The pass sends the member list too, ahead of the slot's command, so the leave is the last
    // one and not the only one.
    EXPECT_TRUE(holds<cmd::LeaveRoom>(h.sent().back()));
    // The slot is free now, so this step moves the first reply into it and marks it as sending.
    EXPECT_TRUE(thread_panel_step(h.shell, false, {}));
    ASSERT_TRUE(holds<cmd::ReplyInThread>(*h.shell.active.pending_command));
    EXPECT_EQ(panel.outgoing[0].state, ThreadReplyState::sending);
    h.pass();
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& reply = std::get<cmd::ReplyInThread>(sent[0]);
    EXPECT_EQ(reply.text, "primo");
    // The same transaction id goes out with the command and stays on the panel's entry. The answer
    // carries it back, and that is how it finds the reply it belongs to.
    EXPECT_EQ(reply.transaction_id, panel.outgoing[0].transaction_id);
    // The slot is empty here, so only the first reply still being on its way holds the second
    // back.
    thread_panel_step(h.shell, false, {});
    EXPECT_FALSE(h.shell.active.pending_command) << "the second waits for the first's answer";

    // This answer takes the real route, through the result channel and the next pass, with the
    // room, the thread root and the transaction id of the first reply.
    ASSERT_TRUE(h.results.try_send(
        res::ThreadReplied{key("!a:x"), "$root", std::string("$e1"), reply.transaction_id}));
    EXPECT_TRUE(h.pass());
    EXPECT_EQ(panel.outgoing[0].state, ThreadReplyState::sent);
    EXPECT_EQ(panel.outgoing[0].event_id, "$e1");
    // A reply that arrived makes the panel want its page again.
    EXPECT_TRUE(panel.load_requested);
    // The page is wanted at this point, yet the slot goes to the second reply.
    thread_panel_step(h.shell, false, {});
    EXPECT_EQ(panel.outgoing[1].state, ThreadReplyState::sending);
    EXPECT_EQ(std::get<cmd::ReplyInThread>(*h.shell.active.pending_command).text, "secondo");

    // The answer to a panel the user closed finds nothing to change.
    h.shell.thread_panel.reset();
    EXPECT_FALSE(apply_thread_reply_result(
        h.shell, res::ThreadReplied{key("!a:x"), "$root", std::string("$e2")}));
}

// Having no channel differs from having a closed one. With no worker the step does nothing and the
// reply keeps waiting, while a closed channel makes it fail.
TEST(ShellCommands, WithoutAWorkerAThreadReplyStaysQueued) {
    Harness h;
    h.open_thread();
    submit_thread_reply(*h.shell.thread_panel, "ciao");
    h.shell.active.link.commands.reset();
    EXPECT_FALSE(thread_panel_step(h.shell, false, {}));
    EXPECT_FALSE(h.shell.active.pending_command);
    EXPECT_EQ(h.shell.thread_panel->outgoing[0].state, ThreadReplyState::queued);
}

// Leaving takes two presses for the same room: the first arms it, the second puts the command in
// the slot. The test also covers the second press when the slot is taken.
TEST(ShellCommands, ArmedLeaveWaitsForTheSecondPressAndAFreeSlot) {
    Harness h(1);
    // Opened only so that the confirmed leave can be seen to close it.
    h.shell.room_menu = RoomMenuRequest{key("!a:x"), {}};
    request_leave_room(h.shell, key("!a:x"));
    EXPECT_EQ(h.shell.armed_leave, key("!a:x"));
    EXPECT_FALSE(h.shell.active.pending_command);
    request_leave_room(h.shell, key("!b:x"));
    EXPECT_EQ(h.shell.armed_leave, key("!b:x")) << "another room is armed instead";

    // A full channel: the first leave stays pending, a second one is dropped, not queued.
    ASSERT_TRUE(h.shell.active.link.commands->requests.try_send(cmd::FetchMembers{key("!z:x")}));
    // Marks the open room's members as already fetched, which leaves the leave as the one command
    // the pass tries to send.
    h.shell.active.members_fetched_for = h.shell.nav.open_room;
    // "!b:x" was armed just above, so this is its second press: the command enters the slot and
    // nothing stays armed.
    request_leave_room(h.shell, key("!b:x"));
    ASSERT_TRUE(h.shell.active.pending_command);
    EXPECT_FALSE(h.shell.armed_leave);
    EXPECT_FALSE(h.shell.room_menu);
    h.pass();
    EXPECT_TRUE(h.shell.active.pending_command) << "the channel is full";
    request_leave_room(h.shell, key("!a:x"));
    // The first of these presses arms "!a:x". The second finds the slot still held by the leave of
    // "!b:x", so it must neither replace that command nor disarm the room, and the user can press
    // again later.
    request_leave_room(h.shell, key("!a:x"));
    EXPECT_EQ(h.shell.armed_leave, key("!a:x")) << "stays armed while a command waits";
    EXPECT_EQ(std::get<cmd::LeaveRoom>(*h.shell.active.pending_command).room, key("!b:x"));
}

// The marker goes out by itself only when all four conditions hold: the list is within 2 px of its
// end, the window is active, the marker is due and the slot is free. The first two rows pass, and
// each of the others breaks one condition.
TEST(ShellCommands, AutomaticReadMarkerFollowsTheEndOfTheRoom) {
    struct Case {
        const char* name;
        float distance;
        bool window_active;
        bool due;
        bool command_waits;
        bool queued;
    };
    const Case cases[] = {
        {"at the end", 0.0f, true, true, false, true},
        {"2 px from the end", 2.0f, true, true, false, true},
        {"3 px from the end", 3.0f, true, true, false, false},
        {"no window active", 0.0f, false, true, false, false},
        {"not due", 0.0f, true, false, false, false},
        {"a command waits", 0.0f, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_TRUE(h.shell.timeline);
        ListState& list = h.shell.timeline->list;
        // Ten rows of 100 px make 1000 px, and the view shows 300, so the end is reached with the
        // top at 700.
        list.splice(0, 0, 10);
        for (std::size_t i = 0; i < 10; ++i)
            list.set_item_height(i, 100.0f);
        list.set_viewport_height(300.0f);
        list.scroll_to(7, 0.0f);
        // Row 6 starts at 600, so the top lands at 700 less the wanted distance. For 2 px that is
        // 698, and the assertion below confirms the distance before the marker is tried.
        list.scroll_to(6, 100.0f - c.distance);
        ASSERT_FLOAT_EQ(list.distance_to_bottom(), c.distance);
        h.shell.mark_read_due = c.due;
        if (c.command_waits)
            h.shell.active.pending_command = cmd::FetchProfile{"@u:x"};
        EXPECT_EQ(auto_mark_read(h.shell, c.window_active), c.queued);
        // The due mark is cleared only when the command is really queued. A marker held back by
        // scrolling, an inactive window or a busy slot stays due and can go later.
        EXPECT_EQ(h.shell.mark_read_due, c.due && !c.queued);
        if (!c.queued)
            continue;
        const auto& mark = std::get<cmd::MarkRead>(*h.shell.active.pending_command);
        EXPECT_EQ(mark.room, key("!a:x"));
        EXPECT_EQ(mark.clear_unread, 1);
        EXPECT_EQ(mark.third, 1);
    }
}

TEST(ShellCommands, OpeningARoomMakesItsReadMarkerDueAndClosesTheActions) {
    Harness h;
    // Cleared first, so the true expected below can only come from opening "!b:x" and not from the
    // room the harness opened.
    h.shell.mark_read_due = false;
    h.open_actions("$m");
    select_room(h.shell.nav.sidebar, key("!b:x"));
    open_selected_room(h.shell.nav);
    sync_timeline(h.shell);
    EXPECT_TRUE(h.shell.mark_read_due);
    EXPECT_FALSE(h.shell.active.chat.action_target);
}

// An answer counts only while the shell is loading that same user. Late answers for someone else,
// and second answers for someone already loaded, change nothing and return false.
TEST(ShellCommands, ProfileAnswersApplyOnlyToTheMemberLoading) {
    Harness h;
    ASSERT_TRUE(request_profile(h.shell, "@bruno:x"));
    // No pass has run, so the first request still sits in the slot. The refusal must also leave
    // "@bruno:x" as the user being loaded.
    EXPECT_FALSE(request_profile(h.shell, "@carla:x")) << "one command waits at a time";
    EXPECT_EQ(h.shell.member_profile.kind, MemberProfile::Kind::loading);
    EXPECT_FALSE(apply_profile_result(
        h.shell, res::ProfileInfo{"@carla:x", engine::ProfileDetails{"@carla:x", "Carla", {}}}));
    EXPECT_TRUE(apply_profile_result(
        h.shell, res::ProfileInfo{"@bruno:x", engine::ProfileDetails{"@bruno:x", "Bruno", {}}}));
    EXPECT_EQ(h.shell.member_profile.kind, MemberProfile::Kind::loaded);
    EXPECT_EQ(h.shell.member_profile.profile->display_name, "Bruno");
    // This failure names the right user, but the profile is already loaded, so it must not replace
    // the good one.
    EXPECT_FALSE(apply_profile_result(
        h.shell, res::ProfileInfo{"@bruno:x", std::unexpected(OperationFailure::other)}));
}

// Drives one shell through a whole sequence, and each step starts from the state the last one
// left. Adding or moving a step changes which action is pending and whether a confirmation is
// held, so read the later checks with that in mind.
TEST(ShellCommands, ChatElementsDriveTheActions) {
    Harness h;
    ChatState& chat = h.shell.active.chat;
    ComposerBuffer composer;
    composer.text = "risposta";
    // Kept to show that a reply moves the generation on as well as taking the composer's text.
    const std::uint64_t generation = h.shell.nav.composer.send_generation;

    EXPECT_FALSE(run_chat_element(h.shell, "reply", composer)) << "no row's actions are open";
    h.open_actions("$m");
    EXPECT_TRUE(run_chat_element(h.shell, "reply", composer));
    EXPECT_EQ(composer.text, "");
    EXPECT_GT(h.shell.nav.composer.send_generation, generation);
    // A copy, because the pending action is replaced later while the answer must repeat this one
    // exactly.
    const auto reply = *chat.pending_message;
    EXPECT_EQ(reply.operation_id.size(), 32u);
    EXPECT_EQ(reply.action, engine::MessageActionKind{act::Reply{"risposta"}});
    EXPECT_FALSE(run_chat_element(h.shell, "react", composer)) << "one action at a time";
    // The answer frees the chat for its next action. Without it the steps below would be refused,
    // as "react" just was.
    ASSERT_TRUE(apply_command_result(chat, res::ActionOutcome{reply, std::string("$r")}));

    // Redaction: the confirmation is kept for a fresh lookup of the same row.
    EXPECT_TRUE(run_chat_element(h.shell, "redact", composer));
    EXPECT_EQ(h.shell.redaction_confirmation, event_row("$m"));
    EXPECT_FALSE(chat.lookup) << "looked up again";
    h.open_actions("$m");
    EXPECT_TRUE(run_chat_element(h.shell, "cancel-redact", composer));
    EXPECT_FALSE(h.shell.redaction_confirmation);
    // The element is handled, so the result is true, yet nothing is queued. The result alone does
    // not tell whether a deletion started.
    EXPECT_TRUE(run_chat_element(h.shell, "confirm-redact", composer));
    EXPECT_FALSE(chat.pending_message) << "nothing to confirm";

    EXPECT_TRUE(run_chat_element(h.shell, "redact", composer));
    // The confirmation held is for "$m" while the actions now show "$other", so confirming must
    // not delete either.
    h.open_actions("$other");
    EXPECT_TRUE(run_chat_element(h.shell, "confirm-redact", composer));
    EXPECT_FALSE(chat.pending_message) << "the confirmation was for another row";

    h.open_actions("$m");
    EXPECT_TRUE(run_chat_element(h.shell, "redact", composer));
    // A new lookup of the same row keeps the confirmation, which gives "confirm-redact" the
    // permissions it needs.
    h.open_actions("$m");
    EXPECT_TRUE(run_chat_element(h.shell, "confirm-redact", composer));
    ASSERT_TRUE(chat.pending_message);
    EXPECT_EQ(chat.pending_message->action, engine::MessageActionKind{act::Redaction{}});
    // A failed action stays pending, unlike one that succeeded, and that is what gives "retry"
    // something to send again.
    ASSERT_TRUE(apply_command_result(
        chat, res::ActionOutcome{*chat.pending_message, std::unexpected(OperationFailure::other)}));
    EXPECT_TRUE(run_chat_element(h.shell, "retry", composer));
    EXPECT_TRUE(chat.message_send);

    EXPECT_TRUE(run_chat_element(h.shell, "thread", composer));
    EXPECT_FALSE(chat.action_target);
    EXPECT_EQ(h.shell.timeline->thread_ask, "$m");
    EXPECT_FALSE(run_chat_element(h.shell, "thread", composer)) << "no target any more";

    h.open_actions("$m");
    EXPECT_TRUE(run_chat_element(h.shell, "redact", composer));
    EXPECT_TRUE(run_chat_element(h.shell, "close", composer));
    EXPECT_FALSE(chat.action_target);
    EXPECT_FALSE(h.shell.redaction_confirmation) << "the deletion question goes with them";
    // What is still pending is the redaction sent again by "retry". Closing drops the question and
    // the target but not that.
    EXPECT_TRUE(chat.pending_message) << "closing keeps the action on its way";
    EXPECT_FALSE(run_chat_element(h.shell, "unknown", composer));
}

// Accounts beside the open one keep their own chat and their own channel. The pass has to apply
// the answer to the chat it came for, and must not send that chat's action over the active
// account's channel.
TEST(ShellCommands, ABackgroundAccountTakesTheAnswerToItsAction) {
    Harness h;
    AccountState& other = h.shell.background[account + 1] =
        new_account_state(account + 1, {}, engine::new_worker_link());
    auto [commands_tx, commands_rx] = engine::make_channel<engine::Command>(8);
    auto [results_tx, results_rx] = engine::make_channel<engine::CommandResult>(8);
    // The ends are crossed: the shell gets the sender of commands and the receiver of results, and
    // the test keeps the other two. The command receiver is never read, but holding it keeps the
    // channel open.
    other.link.commands.emplace(engine::CommandPair{std::move(commands_tx), std::move(results_rx)});
    const RowIdentity target{RowKind::event, "$m", "!o:x", account + 1};
    ASSERT_TRUE(open_event_actions(other.chat, target));
    // Set directly, since the permissions are all this test needs for the reaction to be accepted.
    other.chat.lookup = res::ActionLookup{"testo", 1, 1, 1, 1};
    ASSERT_TRUE(queue_message_command(other.chat, act::Reaction{"+1"}, "op"));
    // A copy taken before the pass, which clears the pending action when it applies the answer.
    const cmd::MessageAction action = *other.chat.pending_message;

    ASSERT_TRUE(results_tx.try_send(res::ActionOutcome{action, std::string("$reaction")}));
    h.pass();
    EXPECT_FALSE(other.chat.pending_message);
    ASSERT_EQ(other.chat.outcomes.size(), 1u);
    EXPECT_TRUE(h.shell.active.chat.outcomes.empty());
    for (const auto& command : h.sent())
        EXPECT_FALSE(holds<cmd::MessageAction>(command)) << "the active account sends its own only";
}

// Switches 0 and 2 flip values kept in the account at once. Switch 1 concerns the open room and
// has to go to the worker, so it alone needs the command slot and is refused while the slot is
// taken.
TEST(ShellCommands, NotificationSwitches) {
    Harness h;
    h.shell.active.notify_on = 0;
    EXPECT_TRUE(toggle_notification_setting(h.shell, 0));
    EXPECT_EQ(h.shell.active.notify_on, 1);
    EXPECT_TRUE(toggle_notification_setting(h.shell, 2));
    EXPECT_EQ(h.shell.active.notify_flag, 1);
    EXPECT_TRUE(toggle_notification_setting(h.shell, 1));
    const auto& mode = std::get<cmd::SetNotificationMode>(*h.shell.active.pending_command);
    EXPECT_EQ(mode.room, key("!a:x"));
    EXPECT_EQ(mode.mute, 1);
    EXPECT_FALSE(toggle_notification_setting(h.shell, 1)) << "one command waits at a time";
}

// Each account's two switches are the user's choice: they come back at the next start, for
// the account in the window and the accounts beside it, and an account nobody chose for yet
// starts with both off.
TEST(ShellCommands, NotificationSwitchesSurviveARestart) {
    // Declared outside the block so that it outlives both shells: the second start reads what the
    // first one wrote there.
    testing::TempDir config;
    constexpr AccountId anna = 1;
    constexpr AccountId bob = 2;
    constexpr AccountId carla = 3;
    // Both starts use the same launch, with fresh account states each time, so any difference seen
    // after the second can only come from the folder.
    auto start = [&] {
        ShellLaunch launch;
        launch.has_account = true;
        launch.account_id = anna;
        launch.config_dir = config.path();
        launch.background[bob] = new_account_state(bob, {}, engine::new_worker_link());
        launch.background[carla] = new_account_state(carla, {}, engine::new_worker_link());
        return new_shell(launch, {});
    };
    {
        Shell shell = start();
        EXPECT_EQ(shell.active.notify_on, 0) << "a new account starts silent";
        EXPECT_EQ(shell.active.notify_flag, 0);
        EXPECT_TRUE(toggle_notification_setting(shell, 0));
        EXPECT_TRUE(toggle_notification_setting(shell, 2));
        // Bob is now the active account, so the next switch is his. Anna's two must stay as they
        // were set.
        ASSERT_EQ(switch_account(shell, bob), SwitchOutcome::switched);
        EXPECT_TRUE(toggle_notification_setting(shell, 2));
    }
    // The first shell ended with the block above, so nothing held in memory carries over.
    Shell shell = start();
    EXPECT_EQ(shell.active.notify_on, 1);
    EXPECT_EQ(shell.active.notify_flag, 1);
    EXPECT_EQ(shell.background.at(bob).notify_on, 0);
    // Bob chose this while active and gets it back as a background account, so the choice is
    // stored by account and not by place.
    EXPECT_EQ(shell.background.at(bob).notify_flag, 1);
    EXPECT_EQ(shell.background.at(carla).notify_on, 0);
    EXPECT_EQ(shell.background.at(carla).notify_flag, 0);
}

// The anchor remembers which room is at the top and turns that into a new offset when rooms above
// it come or go. Offsets are zero or negative and rows have equal height, so the room at the top
// is the offset divided by the row height, rounded down.
TEST(RoomListAnchor, TheTopRoomStaysAtTheTop) {
    constexpr float h = 40.0f;
    Sidebar sidebar = new_sidebar(account);
    for (const char* id : {"!a:x", "!b:x", "!c:x", "!d:x", "!e:x"})
        apply_room_updated(sidebar, testrooms::joined_room(account, id, id));
    refresh_visible_rooms(sidebar, "");
    ASSERT_EQ(sidebar.visible.size(), 5u);
    // The third visible room. An offset of -90 with 40 px rows is two full rows and 10 px, so
    // index 2 is at the top.
    const RoomKey top = sidebar.rooms[sidebar.visible[2]].key();

    struct Case {
        const char* name;
        float item_height;
        float offset;
        bool anchored;
    };
    // No anchor is taken at offset zero, with a row height of zero, which gives nothing to divide
    // by, or at -200, which is five full rows and so index 5 in a list that ends at 4.
    const Case captures[] = {
        {"at the top", h, 0.0f, false},
        {"not measured", 0.0f, -90.0f, false},
        {"past the rooms", h, -5.0f * h, false},
        {"inside the third room", h, -2.0f * h - 10.0f, true},
    };
    for (const auto& c : captures) {
        SCOPED_TRACE(c.name);
        const auto anchor = capture_room_list_anchor(sidebar, c.item_height, c.offset);
        EXPECT_EQ(anchor.has_value(), c.anchored);
        if (anchor) {
            EXPECT_EQ(anchor->key, top);
            EXPECT_EQ(anchor->index, 2u);
        }
    }

    // Three rooms arrive above it: the offset grows by three rows.
    const float offset = -2.0f * h - 10.0f;
    const auto anchor = *capture_room_list_anchor(sidebar, h, offset);
    Sidebar after = new_sidebar(account);
    for (const char* id : {"!0:x", "!1:x", "!2:x", "!a:x", "!b:x", "!c:x", "!d:x", "!e:x"})
        apply_room_updated(after, testrooms::joined_room(account, id, id));
    refresh_visible_rooms(after, "");
    const auto index =
        std::ranges::find_if(after.visible,
                             [&](std::size_t i) { return after.rooms[i].key() == top; }) -
        after.visible.begin();
    // The three new rooms sort ahead of the old ones, so the anchored room moves from index 2 to
    // 5.
    ASSERT_EQ(index, 5);
    // Three rows of 40 px are added to -90, which gives -210: five full rows and the same 10 px,
    // so the room keeps its exact place on the screen.
    EXPECT_FLOAT_EQ(restore_room_list_anchor(after, anchor, h, offset), offset - 3.0f * h);

    // The anchored room is gone: the offset stays.
    Sidebar gone = new_sidebar(account);
    // "!c:x", the anchored room, is left out. With nothing to look for, the offset must come back
    // unchanged instead of jumping.
    for (const char* id : {"!a:x", "!b:x", "!d:x", "!e:x"})
        apply_room_updated(gone, testrooms::joined_room(account, id, id));
    refresh_visible_rooms(gone, "");
    EXPECT_FLOAT_EQ(restore_room_list_anchor(gone, anchor, h, offset), offset);
}

} // namespace
} // namespace pomeli
