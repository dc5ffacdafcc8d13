// The thread panel's state: its status line, the page requests it makes (older replies only at
// the top and not too often), the pages it takes or drops, and the user's outgoing replies from
// their submission until the thread shows them.
#include "dezazo-rurodir/src/timeline/thread_panel.hpp"

#include "dezazo-rurodir/src/timeline/history.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pomeli {
namespace {

using namespace std::chrono_literals;
using engine::command_result::ThreadOpened;
using engine::command_result::ThreadReplied;

// Both parts of the key count when an answer is matched to the panel: the same room id under
// account 4 or 9 is another thread's answer in the tests below.
const domain::RoomKey room{"!r:example.org", 3};
// The panel's functions are handed the time instead of reading a clock, so the tests move by
// adding to t0 and do not sleep.
const std::chrono::steady_clock::time_point t0{};

// The sender is Bruno even when own is true; the panel goes by is_own and then shows "Tu" in place
// of the name.
engine::HistoryRow reply(std::string id, std::string text, bool own = false) {
    engine::HistoryRow row;
    row.event_id = std::move(id);
    row.text = std::move(text);
    row.is_own = own;
    row.sender = {"@bruno:example.org", "Bruno", std::nullopt};
    return row;
}

// A successful answer for the panel that panel_for() opens. A start of false leaves open whether
// older replies exist; failures are built apart, with std::unexpected as the outcome.
ThreadOpened page(std::vector<engine::HistoryRow> rows, bool start = false) {
    engine::ThreadPage p;
    p.rows.rows = std::move(rows);
    p.rows.reached_start = start;
    return ThreadOpened{room, "$root", std::move(p)};
}

// The replies argument is the count the root's summary claims, not the number of rows loaded. A
// panel for 40 that holds 25 rows therefore has older ones to ask for. The panel comes back with
// its first load already requested, so the next pass sends it.
ThreadPanel panel_for(std::uint32_t replies) {
    TimelineRow root;
    root.identity = {RowKind::event, "$root", room.room_id, room.account_id};
    root.text = std::string(image_placeholder_text);
    root.sender = RowSender{"@anna:example.org", "Anna", std::nullopt};
    root.thread_summary = ThreadSummary{std::nullopt, replies, 0};
    return open_thread_panel(room, root);
}

// Records what the pass offers and answers as told.
struct Channel {
    // Can be changed between two passes, to let the same request meet a busy channel first and a
    // closed one after.
    Offer answer = Offer::accepted;
    std::vector<engine::command::OpenThread> sent;
    // The function holds a pointer to this Channel, which must outlive it. A command is recorded
    // whatever the answer, so sent counts offers and not acceptances, and std::get throws if the
    // pass offers another kind of command.
    std::function<Offer(engine::Command)> send() {
        return [this](engine::Command c) {
            sent.push_back(std::get<engine::command::OpenThread>(c));
            return answer;
        };
    }
};

// The root row alone fills the panel's head before a page has come. The second pass, at the same
// instant, shows that an accepted request blocks the next until its answer is applied.
TEST(ThreadPanel, OpensOnTheRootRowAndAsksForItsFirstPage) {
    ThreadPanel panel = panel_for(2);
    EXPECT_EQ(panel.root.body, "Immagine");
    EXPECT_EQ(panel.root.sender, "Anna");
    Channel channel;
    thread_panel_pass(panel, true, true, t0, channel.send());
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0].thread_root, "$root");
    EXPECT_EQ(channel.sent[0].limit, 25u);
    EXPECT_EQ(thread_status_text(panel), "Caricamento…");
    thread_panel_pass(panel, true, true, t0, channel.send());
    EXPECT_EQ(channel.sent.size(), 1u) << "one request in flight";
}

// A failure wins over loading, and loading is announced just while there are no rows: replies
// already on screen are not covered by a status line during a reload. The flags are set by hand,
// so no request is needed to reach each combination.
TEST(ThreadPanel, StatusLine) {
    struct Case {
        std::string_view name;
        bool in_flight;
        bool failed;
        bool rows;
        std::string_view want;
    };
    const Case cases[] = {
        {"loading", true, false, false, "Caricamento…"},
        {"loading with replies", true, false, true, ""},
        {"failed while loading", true, true, false, "Impossibile caricare · riprova più tardi"},
        {"idle", false, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPanel panel = panel_for(1);
        panel.in_flight = c.in_flight;
        panel.load_failed = c.failed;
        if (c.rows)
            panel.rows.push_back({"Bruno", "ciao", "10:00", "$1"});
        EXPECT_EQ(thread_status_text(panel), c.want);
    }
}

// An active window decides whether there is a receipt, and the setting decides which kind. With
// the setting off, an active window still marks the thread as read, by a private receipt; an
// inactive one sends none under either setting.
TEST(ThreadPanel, TheReceiptFollowsWhetherTheWindowIsActiveAndTheReadReceiptsSetting) {
    using enum engine::ThreadReceipt;
    struct Case {
        bool active;
        bool public_receipts;
        engine::ThreadReceipt want;
    };
    const Case cases[] = {
        {true, true, public_receipt},
        {true, false, private_receipt},
        {false, true, none},
        {false, false, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "active " << c.active << ", public " << c.public_receipts);
        ThreadPanel panel = panel_for(1);
        Channel channel;
        thread_panel_pass(panel, c.active, c.public_receipts, t0, channel.send());
        ASSERT_EQ(channel.sent.size(), 1u);
        EXPECT_EQ(channel.sent[0].receipt, c.want);
        // Pending with a private receipt as well as with a public one, since both tell that the
        // thread was read.
        EXPECT_EQ(panel.receipt_pending, c.active);
    }
}

// A failed load must not be retried on each pass, or an active window would send requests without
// end. The passes here move through the triggers in turn: time alone, the window becoming active,
// then activity in the room.
TEST(ThreadPanel, AFailedPageIsAskedForAgainOnlyOnAFreshTrigger) {
    ThreadPanel panel = panel_for(1);
    Channel channel;
    const auto failure =
        ThreadOpened{room, "$root", std::unexpected(engine::OperationFailure::other)};
    thread_panel_pass(panel, true, true, t0, channel.send());
    ASSERT_EQ(channel.sent.size(), 1u);
    for (int i = 0; i < 10; ++i)
        thread_panel_pass(panel, true, true, t0, channel.send());
    EXPECT_EQ(channel.sent.size(), 1u) << "one request in flight";
    ASSERT_TRUE(apply_thread_page(panel, failure, t0));
    // These passes cover about 1.6 seconds at 16 ms each. Neither the number of passes nor the
    // time gone by counts as a trigger.
    for (int i = 0; i < 100; ++i)
        thread_panel_pass(panel, true, true, t0 + i * 16ms, channel.send());
    EXPECT_EQ(channel.sent.size(), 1u) << "an active window alone asks no more";

    // The window activated again asks once.
    thread_panel_pass(panel, false, true, t0 + 2s, channel.send());
    // The pass before this one told the panel that the window was inactive; what counts is the
    // change from inactive to active, not the state itself.
    thread_panel_pass(panel, true, true, t0 + 2s, channel.send());
    ASSERT_EQ(channel.sent.size(), 2u);
    ASSERT_TRUE(apply_thread_page(panel, failure, t0 + 2s));
    // The window stayed active, so this second failure is left alone like the first.
    thread_panel_pass(panel, true, true, t0 + 3s, channel.send());
    EXPECT_EQ(channel.sent.size(), 2u);

    // So does activity in the thread's room, and not another room's.
    EXPECT_FALSE(thread_panel_room_activity(panel, {"!altro:example.org", 3}));
    thread_panel_pass(panel, true, true, t0 + 4s, channel.send());
    EXPECT_EQ(channel.sent.size(), 2u);
    EXPECT_TRUE(thread_panel_room_activity(panel, room));
    // Activity in the room asks again although the window did not change in between.
    thread_panel_pass(panel, true, true, t0 + 4s, channel.send());
    ASSERT_EQ(channel.sent.size(), 3u);
    // No page has arrived yet, so the thread still counts as unread and the third request carries
    // the receipt again.
    EXPECT_EQ(channel.sent[2].receipt, engine::ThreadReceipt::public_receipt);

    // Once read, an active window asks nothing, but activity still reloads the thread.
    ASSERT_TRUE(apply_thread_page(panel, page({reply("$1", "uno")}, true), t0 + 4s));
    EXPECT_TRUE(panel.read);
    thread_panel_pass(panel, true, true, t0 + 5s, channel.send());
    EXPECT_EQ(channel.sent.size(), 3u);
    EXPECT_TRUE(thread_panel_room_activity(panel, room));
    thread_panel_pass(panel, true, true, t0 + 5s, channel.send());
    EXPECT_EQ(channel.sent.size(), 4u);
}

// The window is inactive throughout, so no request here can come from reading the thread; the
// second and third stem from the scroll position.
TEST(ThreadPanel, AFailedOlderPageWaitsForTheUserToScrollToTheTopAgain) {
    ThreadPanel panel = panel_for(40);
    Channel channel;
    thread_panel_pass(panel, false, true, t0, channel.send());
    std::vector<engine::HistoryRow> rows;
    for (int i = 0; i < 25; ++i)
        rows.push_back(reply("$" + std::to_string(i), "r"));
    apply_thread_page(panel, page(rows), t0);
    // With 25 of 40 replies loaded, the top asks for older ones. A whole second has passed since
    // the page, which keeps the time limit between older requests out of this test.
    panel.scroll_offset = 0;
    thread_panel_pass(panel, false, true, t0 + 1s, channel.send());
    ASSERT_EQ(channel.sent.size(), 2u);
    apply_thread_page(panel,
                      ThreadOpened{room, "$root", std::unexpected(engine::OperationFailure::other)},
                      t0 + 1s);
    for (int i = 0; i < 100; ++i)
        thread_panel_pass(panel, false, true, t0 + 2s + i * 16ms, channel.send());
    EXPECT_EQ(channel.sent.size(), 2u) << "still at the top is no new scroll";
    // A pass has to see the panel away from the top before the top counts as reached anew, hence
    // one pass at 80 and another at 0.
    panel.scroll_offset = 80;
    thread_panel_pass(panel, false, true, t0 + 4s, channel.send());
    panel.scroll_offset = 0;
    thread_panel_pass(panel, false, true, t0 + 4s, channel.send());
    ASSERT_EQ(channel.sent.size(), 3u);
    // The limit grows by 25 with each older request, the failed one included: 25, then 50, then
    // 75.
    EXPECT_EQ(channel.sent[2].limit, 75u);
}

// Busy keeps load_requested, so the next pass offers the load again, here without any time in
// between. Closed gives the load up: the request is cleared and the status line reports the
// failure, as for a page that failed.
TEST(ThreadPanel, AClosedChannelFailsTheLoadAndABusyOneTriesAgain) {
    ThreadPanel panel = panel_for(1);
    Channel channel;
    channel.answer = Offer::busy;
    thread_panel_pass(panel, false, true, t0, channel.send());
    EXPECT_TRUE(panel.load_requested);
    channel.answer = Offer::closed;
    thread_panel_pass(panel, false, true, t0, channel.send());
    EXPECT_TRUE(panel.load_failed);
    EXPECT_FALSE(panel.load_requested);
    EXPECT_EQ(thread_status_text(panel), "Impossibile caricare · riprova più tardi");
}

TEST(ThreadPanel, PagesReplaceTheRowsAndAnswersOfOtherThreadsAreDropped) {
    ThreadPanel panel = panel_for(1);
    Channel channel;
    // Puts a request in flight, so that the dropped answers below can be seen to leave it waiting.
    thread_panel_pass(panel, false, true, t0, channel.send());
    ThreadOpened other = page({reply("$x", "altro")});
    other.thread_root = "$other";
    EXPECT_FALSE(apply_thread_page(panel, other, t0));
    ThreadOpened elsewhere = page({reply("$x", "altro")});
    // The same room id and the same root, but account 4 where the panel belongs to account 3.
    elsewhere.room.account_id = 4;
    EXPECT_FALSE(apply_thread_page(panel, elsewhere, t0));
    // Clearing this for a foreign answer would let a second request out while the panel's own is
    // still unanswered.
    EXPECT_TRUE(panel.in_flight);

    auto first = page({reply("$1", "uno"), reply("$2", "io", true)});
    // A page may carry the root as well. It then replaces what the panel was opened with: the body
    // changes from "Immagine" to "domanda" and the count from 1 to 4, although the page holds just
    // two rows.
    first.outcome->root = reply("$root", "domanda");
    first.outcome->root->thread = engine::ThreadInfo{std::nullopt, 4, 0};
    EXPECT_TRUE(apply_thread_page(panel, first, t0));
    EXPECT_FALSE(panel.in_flight);
    EXPECT_EQ(panel.root.body, "domanda");
    EXPECT_EQ(panel.reply_count, 4u);
    ASSERT_EQ(panel.rows.size(), 2u);
    EXPECT_EQ(panel.rows[1].sender, "Tu");
    EXPECT_EQ(panel.rows[0].event_id, "$1");

    // Nothing is in flight any more, yet the answer is applied, since it names the panel's room
    // and root.
    EXPECT_TRUE(apply_thread_page(
        panel, ThreadOpened{room, "$root", std::unexpected(engine::OperationFailure::other)}, t0));
    EXPECT_TRUE(panel.load_failed);
    EXPECT_EQ(panel.rows.size(), 2u) << "a failure keeps what was shown";
}

// An older request needs four things at once: the panel at its top, some time since the last page,
// nothing in flight, and older replies still to be had. Each part of the test takes one of them
// away.
TEST(ThreadPanel, OlderRepliesAreAskedForAtTheTopAtMostOnceEveryFewTenthsOfASecond) {
    ThreadPanel panel = panel_for(40);
    Channel channel;
    thread_panel_pass(panel, false, true, t0, channel.send());
    std::vector<engine::HistoryRow> rows;
    for (int i = 0; i < 25; ++i)
        rows.push_back(reply("$" + std::to_string(i), "r"));
    apply_thread_page(panel, page(rows), t0);
    panel.scroll_offset = 0;
    // The wait lies between 300 ms, refused here, and 500 ms, accepted below at the top.
    thread_panel_pass(panel, false, true, t0 + 300ms, channel.send());
    EXPECT_EQ(channel.sent.size(), 1u) << "too soon after the page";
    panel.scroll_offset = 50;
    thread_panel_pass(panel, false, true, t0 + 500ms, channel.send());
    EXPECT_EQ(channel.sent.size(), 1u) << "not at the top";
    // An offset of 1 still counts as the top, so a small remainder of a scroll does not hold the
    // request back.
    panel.scroll_offset = 1;
    thread_panel_pass(panel, false, true, t0 + 500ms, channel.send());
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_EQ(channel.sent[1].limit, 50u);
    // The time since the page would allow another request, but the one for 50 is still unanswered.
    thread_panel_pass(panel, false, true, t0 + 600ms, channel.send());
    EXPECT_EQ(channel.sent.size(), 2u);

    // The older page brought nothing new: the top asks no more.
    apply_thread_page(panel, page(rows), t0 + 700ms);
    EXPECT_TRUE(panel.no_older);
    thread_panel_pass(panel, false, true, t0 + 2s, channel.send());
    EXPECT_EQ(channel.sent.size(), 2u);
}

// The summary counts two replies and both are loaded. The page leaves reached_start false, so that
// flag is not what stops the request.
TEST(ThreadPanel, AllRepliesLoadedAsksForNoOlderOnes) {
    ThreadPanel panel = panel_for(2);
    Channel channel;
    thread_panel_pass(panel, false, true, t0, channel.send());
    apply_thread_page(panel, page({reply("$1", "a"), reply("$2", "b")}), t0);
    thread_panel_pass(panel, false, true, t0 + 1s, channel.send());
    EXPECT_EQ(channel.sent.size(), 1u);
}

// The pair holds the event id to answer and a label for one line: sender, colon and body, with
// each run of spaces and line breaks made into a single space.
TEST(ThreadPanel, RispondiMakesTheRowTheReplyTarget) {
    ThreadPanel panel = panel_for(1);
    choose_thread_reply_target(panel, ThreadRow{"Bruno", "una\n  riga   e l'altra", "10:00", "$1"});
    ASSERT_TRUE(panel.reply_target);
    EXPECT_EQ(panel.reply_target->first, "$1");
    EXPECT_EQ(panel.reply_target->second, "Bruno: una riga e l'altra");
}

using State = ThreadReplyState;

// Just the states in list order, so a table row can compare the whole list, including which
// replies have left it.
std::vector<State> states(const ThreadPanel& panel) {
    std::vector<State> out;
    for (const auto& reply : panel.outgoing)
        out.push_back(reply.state);
    return out;
}

// Each case builds a list in its start states, lets one event happen and compares the states after
// it. The replies are named by position: index 0 has text "r0", transaction id "txn0" and, if it
// was sent, event id "$sent0".
TEST(ThreadPanelOutgoing, StateMachine) {
    enum class Event : std::uint8_t {
        hand_over,
        confirmed,
        refused,
        answer_for_other_thread,
        answer_for_other_account,
        answer_for_other_reply,
        retry_first,
        retry_second,
        page_showing_it,
        page_without_it_soon,
        page_without_it_late,
    };
    struct Case {
        std::string_view name;
        std::vector<State> start;
        Event event;
        std::vector<State> want;
        // With hand_over: the index of the reply sent, none for no command. With an answer:
        // whether it was applied.
        std::optional<std::size_t> sent_or_applied;
    };
    using enum State;
    const Case cases[] = {
        {"the oldest queued reply goes", {queued, queued}, Event::hand_over, {sending, queued}, 0},
        {"one reply on its way at a time",
         {sending, queued},
         Event::hand_over,
         {sending, queued},
         std::nullopt},
        {"a failed reply waits for its click",
         {failed, queued},
         Event::hand_over,
         {failed, sending},
         1},
        {"nothing queued, nothing sent",
         {failed, sent},
         Event::hand_over,
         {failed, sent},
         std::nullopt},
        {"a confirmation marks the reply on its way",
         {sent, sending, queued},
         Event::confirmed,
         {sent, sent, queued},
         1},
        {"a failure too", {sending}, Event::refused, {failed}, 1},
        {"an answer with no reply on its way is dropped",
         {queued},
         Event::confirmed,
         {queued},
         std::nullopt},
        {"an answer for another thread is dropped",
         {sending},
         Event::answer_for_other_thread,
         {sending},
         std::nullopt},
        {"an answer for another account is dropped",
         {sending},
         Event::answer_for_other_account,
         {sending},
         std::nullopt},
        // As after the panel was closed and opened again while an earlier reply was on its way.
        {"the answer of another reply is dropped",
         {sending},
         Event::answer_for_other_reply,
         {sending},
         std::nullopt},
        {"a click queues a failed reply again",
         {sent, failed},
         Event::retry_second,
         {sent, queued},
         1},
        {"a click on a reply on its way does nothing",
         {sending},
         Event::retry_first,
         {sending},
         std::nullopt},
        {"a click past the list does nothing",
         {failed},
         Event::retry_second,
         {failed},
         std::nullopt},
        {"the page showing a sent reply takes it away",
         {sent, failed, sending},
         Event::page_showing_it,
         {failed, sending},
         std::nullopt},
        {"a sent reply the page does not show stays a while",
         {sent},
         Event::page_without_it_soon,
         {sent},
         std::nullopt},
        {"and goes after ten seconds", {sent}, Event::page_without_it_late, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPanel panel = panel_for(3);
        // A panel opens with its first load requested. Clearing that lets the check in answer tell
        // whether an applied answer set it anew.
        panel.load_requested = false;
        for (std::size_t i = 0; i < c.start.size(); ++i) {
            OutgoingThreadReply reply{.text = "r" + std::to_string(i),
                                      .transaction_id = "txn" + std::to_string(i),
                                      .state = c.start[i]};
            // A sent reply has an event id, by which a page is found to show it, and a time of
            // confirmation, from which its ten seconds run. The other states have neither here.
            if (reply.state == sent) {
                reply.event_id = "$sent" + std::to_string(i);
                reply.confirmed_at = t0;
            }
            panel.outgoing.push_back(reply);
        }
        // An answer is matched by transaction id. With no reply being sent, "none" stays and
        // equals no id in the list, so the answer must be dropped.
        std::string on_its_way = "none";
        for (std::size_t i = 0; i < c.start.size(); ++i)
            if (c.start[i] == sending)
                on_its_way = panel.outgoing[i].transaction_id;
        // Without a txn the answer is for the reply being sent, so a case that changes the room or
        // the root differs in that alone. The outcome is the new event id or a failure; both count
        // as applied.
        const auto answer = [&](domain::RoomKey key, std::string root,
                                engine::OrCode<std::string> outcome,
                                std::optional<std::string> txn = std::nullopt) {
            const bool applied =
                apply_thread_reply(panel,
                                   ThreadReplied{std::move(key), std::move(root),
                                                 std::move(outcome), txn.value_or(on_its_way)},
                                   t0);
            EXPECT_EQ(applied, c.sent_or_applied.has_value());
            EXPECT_EQ(panel.load_requested, applied) << "an applied answer reads the thread again";
        };
        domain::RoomKey other_account = room;
        other_account.account_id = 9;
        const auto refusal = std::unexpected(engine::OperationFailure::other);
        switch (c.event) {
        case Event::hand_over: {
            // Taking the command also moves its reply from queued to sending, which is what keeps
            // a second one from going out before the answer. The caller therefore has to hand the
            // command over.
            const auto command = next_thread_reply(panel);
            ASSERT_EQ(command.has_value(), c.sent_or_applied.has_value());
            if (command) {
                EXPECT_EQ(command->transaction_id,
                          panel.outgoing[*c.sent_or_applied].transaction_id);
            }
            break;
        }
        case Event::confirmed:
            answer(room, "$root", std::string("$new"));
            break;
        case Event::refused:
            answer(room, "$root", refusal);
            break;
        case Event::answer_for_other_thread:
            answer(room, "$other", std::string("$new"));
            break;
        case Event::answer_for_other_account:
            answer(other_account, "$root", std::string("$new"));
            break;
        case Event::answer_for_other_reply:
            // Room and root match here; the transaction id alone shows that the answer belongs to
            // another reply.
            answer(room, "$root", std::string("$earlier"), "txn-of-an-earlier-panel");
            break;
        case Event::retry_first:
        case Event::retry_second:
            // Index 1 is past the end in the case with a single failed reply, and must be refused
            // without touching the list.
            EXPECT_EQ(retry_thread_reply(panel, c.event == Event::retry_first ? 0 : 1),
                      c.sent_or_applied.has_value());
            break;
        case Event::page_showing_it:
            // The row "$sent0" has the event id given above to the sent reply at index 0. That
            // reply leaves the list, so the thread does not show it twice, while the failed and
            // the sending one stay.
            apply_thread_page(panel, page({reply("$1", "a"), reply("$sent0", "r0", true)}),
                              t0 + 20s);
            break;
        case Event::page_without_it_soon:
            // Nine and eleven seconds after the confirmation at t0 lie on either side of the ten a
            // sent reply is kept. Until then a page read too early does not make the user's
            // message vanish.
            apply_thread_page(panel, page({reply("$1", "a")}), t0 + 9s);
            break;
        case Event::page_without_it_late:
            apply_thread_page(panel, page({reply("$1", "a")}), t0 + 11s);
            break;
        }
        EXPECT_EQ(states(panel), c.want);
        // The event id from the answer has to be kept, as later pages are compared with it, and
        // the confirmation takes the time passed in.
        if (c.event == Event::confirmed && c.sent_or_applied) {
            EXPECT_EQ(panel.outgoing[*c.sent_or_applied].event_id, "$new");
            EXPECT_EQ(panel.outgoing[*c.sent_or_applied].confirmed_at, t0);
        }
    }
}

// The target moves from the panel into the first reply at submission, so it stays with that reply
// while it waits and is not given to the next one. Submitting also asks the view to scroll down to
// the new row.
TEST(ThreadPanelOutgoing, ASubmittedReplyAnswersTheReplyTargetWhichItUsesUp) {
    ThreadPanel panel = panel_for(1);
    choose_thread_reply_target(panel, ThreadRow{"Bruno", "Io", "10:00", "$1"});
    submit_thread_reply(panel, "Anch'io");
    EXPECT_FALSE(panel.reply_target);
    EXPECT_TRUE(panel.scroll_to_bottom);
    submit_thread_reply(panel, "E porto il pranzo");
    // Both replies are queued; the one submitted first goes first.
    const auto command = next_thread_reply(panel);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->room, room);
    EXPECT_EQ(command->thread_root, "$root");
    EXPECT_EQ(command->text, "Anch'io");
    EXPECT_EQ(command->reply_to, "$1");
    ASSERT_EQ(panel.outgoing.size(), 2u);
    EXPECT_FALSE(panel.outgoing[1].in_reply_to) << "the target went with the first reply";
    EXPECT_EQ(thread_outgoing_status(panel.outgoing[0]), "Invio…");
    EXPECT_EQ(thread_outgoing_status(panel.outgoing[1]), "Invio…") << "queued looks the same";
}

// A failure does not tell whether the message arrived before the answer was lost. Keeping the id
// lets a repeat be recognised as the same message, while two submissions of equal text get
// different ids and remain two messages.
TEST(ThreadPanelOutgoing, EveryRetryGoesUnderTheTransactionIdMadeAtTheSubmission) {
    ThreadPanel panel = panel_for(1);
    submit_thread_reply(panel, "Forse");
    submit_thread_reply(panel, "Forse");
    const std::string made = panel.outgoing[0].transaction_id;
    EXPECT_EQ(made.size(), 32u);
    EXPECT_NE(panel.outgoing[1].transaction_id, made) << "the same text twice is two messages";
    const ThreadReplied lost{room, "$root", std::unexpected(engine::OperationFailure::other),
                             made};
    // Each round sends, fails and queues the first reply again. It goes ahead of the second, which
    // has been queued all along, because the choice goes by place in the list and not by time of
    // queueing.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto command = next_thread_reply(panel);
        ASSERT_TRUE(command);
        EXPECT_EQ(command->transaction_id, made);
        ASSERT_TRUE(apply_thread_reply(panel, lost, t0));
        EXPECT_EQ(thread_outgoing_status(panel.outgoing[0]), "Non inviato · tocca per riprovare");
        ASSERT_TRUE(retry_thread_reply(panel, 0));
    }
}

} // namespace
} // namespace pomeli
