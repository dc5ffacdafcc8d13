// The thread panel's state: its status line, the page requests it makes (older replies only at
// the top and not too often), and the pages it takes or drops.
#include "dezazo-rurodir/src/timeline/thread_panel.hpp"

#include "dezazo-rurodir/src/timeline/history.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace pomeli {
namespace {

using namespace std::chrono_literals;
using engine::command_result::ThreadOpened;

const domain::RoomKey room{"!r:example.org", 3};
const std::chrono::steady_clock::time_point t0{};

engine::HistoryRow reply(std::string id, std::string text, bool own = false) {
    engine::HistoryRow row;
    row.event_id = std::move(id);
    row.text = std::move(text);
    row.is_own = own;
    row.sender = {"@bruno:example.org", "Bruno", std::nullopt};
    return row;
}

ThreadOpened page(std::vector<engine::HistoryRow> rows, bool start = false) {
    engine::ThreadPage p;
    p.rows.rows = std::move(rows);
    p.rows.reached_start = start;
    return ThreadOpened{room, "$root", std::move(p)};
}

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
    Offer answer = Offer::accepted;
    std::vector<engine::command::OpenThread> sent;
    std::function<Offer(engine::Command)> send() {
        return [this](engine::Command c) {
            sent.push_back(std::get<engine::command::OpenThread>(c));
            return answer;
        };
    }
};

TEST(ThreadPanel, OpensOnTheRootRowAndAsksForItsFirstPage) {
    ThreadPanel panel = panel_for(2);
    EXPECT_EQ(panel.root.body, "Immagine");
    EXPECT_EQ(panel.root.sender, "Anna");
    Channel channel;
    thread_panel_pass(panel, true, t0, channel.send());
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0].thread_root, "$root");
    EXPECT_EQ(channel.sent[0].limit, 25u);
    EXPECT_EQ(thread_status_text(panel), "Caricamento…");
    thread_panel_pass(panel, true, t0, channel.send());
    EXPECT_EQ(channel.sent.size(), 1u) << "one request in flight";
}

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

TEST(ThreadPanel, TheReceiptFollowsWhetherTheWindowIsActive) {
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active);
        ThreadPanel panel = panel_for(1);
        Channel channel;
        thread_panel_pass(panel, active, t0, channel.send());
        ASSERT_EQ(channel.sent.size(), 1u);
        EXPECT_EQ(channel.sent[0].receipt,
                  active ? engine::ThreadReceipt::private_receipt : engine::ThreadReceipt::none);
        EXPECT_EQ(panel.receipt_pending, active);
    }
}

TEST(ThreadPanel, AClosedChannelFailsTheLoadAndABusyOneTriesAgain) {
    ThreadPanel panel = panel_for(1);
    Channel channel;
    channel.answer = Offer::busy;
    thread_panel_pass(panel, false, t0, channel.send());
    EXPECT_TRUE(panel.load_requested);
    channel.answer = Offer::closed;
    thread_panel_pass(panel, false, t0, channel.send());
    EXPECT_TRUE(panel.load_failed);
    EXPECT_FALSE(panel.load_requested);
    EXPECT_EQ(thread_status_text(panel), "Impossibile caricare · riprova più tardi");
}

TEST(ThreadPanel, PagesReplaceTheRowsAndAnswersOfOtherThreadsAreDropped) {
    ThreadPanel panel = panel_for(1);
    Channel channel;
    thread_panel_pass(panel, false, t0, channel.send());
    ThreadOpened other = page({reply("$x", "altro")});
    other.thread_root = "$other";
    EXPECT_FALSE(apply_thread_page(panel, other, t0));
    ThreadOpened elsewhere = page({reply("$x", "altro")});
    elsewhere.room.account_id = 4;
    EXPECT_FALSE(apply_thread_page(panel, elsewhere, t0));
    EXPECT_TRUE(panel.in_flight);

    auto first = page({reply("$1", "uno"), reply("$2", "io", true)});
    first.outcome->root = reply("$root", "domanda");
    first.outcome->root->thread = engine::ThreadInfo{std::nullopt, 4, 0};
    EXPECT_TRUE(apply_thread_page(panel, first, t0));
    EXPECT_FALSE(panel.in_flight);
    EXPECT_EQ(panel.root.body, "domanda");
    EXPECT_EQ(panel.reply_count, 4u);
    ASSERT_EQ(panel.rows.size(), 2u);
    EXPECT_EQ(panel.rows[1].sender, "Tu");
    EXPECT_EQ(panel.rows[0].event_id, "$1");

    EXPECT_TRUE(apply_thread_page(
        panel, ThreadOpened{room, "$root", std::unexpected(engine::OperationFailure::other)}, t0));
    EXPECT_TRUE(panel.load_failed);
    EXPECT_EQ(panel.rows.size(), 2u) << "a failure keeps what was shown";
}

TEST(ThreadPanel, OlderRepliesAreAskedForAtTheTopAtMostOnceEveryFewTenthsOfASecond) {
    ThreadPanel panel = panel_for(40);
    Channel channel;
    thread_panel_pass(panel, false, t0, channel.send());
    std::vector<engine::HistoryRow> rows;
    for (int i = 0; i < 25; ++i)
        rows.push_back(reply("$" + std::to_string(i), "r"));
    apply_thread_page(panel, page(rows), t0);
    panel.scroll_offset = 0;
    thread_panel_pass(panel, false, t0 + 300ms, channel.send());
    EXPECT_EQ(channel.sent.size(), 1u) << "too soon after the page";
    panel.scroll_offset = 50;
    thread_panel_pass(panel, false, t0 + 500ms, channel.send());
    EXPECT_EQ(channel.sent.size(), 1u) << "not at the top";
    panel.scroll_offset = 1;
    thread_panel_pass(panel, false, t0 + 500ms, channel.send());
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_EQ(channel.sent[1].limit, 50u);
    thread_panel_pass(panel, false, t0 + 600ms, channel.send());
    EXPECT_EQ(channel.sent.size(), 2u);

    // The older page brought nothing new: the top asks no more.
    apply_thread_page(panel, page(rows), t0 + 700ms);
    EXPECT_TRUE(panel.no_older);
    thread_panel_pass(panel, false, t0 + 2s, channel.send());
    EXPECT_EQ(channel.sent.size(), 2u);
}

TEST(ThreadPanel, AllRepliesLoadedAsksForNoOlderOnes) {
    ThreadPanel panel = panel_for(2);
    Channel channel;
    thread_panel_pass(panel, false, t0, channel.send());
    apply_thread_page(panel, page({reply("$1", "a"), reply("$2", "b")}), t0);
    thread_panel_pass(panel, false, t0 + 1s, channel.send());
    EXPECT_EQ(channel.sent.size(), 1u);
}

TEST(ThreadPanel, RispondiMakesTheRowTheReplyTarget) {
    ThreadPanel panel = panel_for(1);
    choose_thread_reply_target(panel, ThreadRow{"Bruno", "una\n  riga   e l'altra", "10:00", "$1"});
    ASSERT_TRUE(panel.reply_target);
    EXPECT_EQ(panel.reply_target->first, "$1");
    EXPECT_EQ(panel.reply_target->second, "Bruno: una riga e l'altra");
}

} // namespace
} // namespace pomeli
