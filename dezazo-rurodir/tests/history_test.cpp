// Rows from history items, pages without duplicates, live updates, echo merges, the filters
// and the row lookups.
#include "dezazo-rurodir/src/timeline/history.hpp"

#include "dezazo-rurodir/tests/support/timeline_rows.hpp"
#include "testing/italian_locale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace pomeli {
namespace {

using namespace testrows;

// Keeps just the ID string, so a local row and an event row with the same string would compare
// equal. Tests that depend on the kind of identity compare it with event_id or local_id instead.
std::vector<std::string> ids(const std::vector<TimelineRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row.identity.id);
    return out;
}

// Rows carry a clock time such as "01:30" in their meta line, so the zone has to be fixed for the
// expected strings to hold on every machine. Each change of TZ is followed by tzset, because the C
// library goes on using the zone it read before until it is told to read the variable again.
class UtcZone : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

using HistoryRows = UtcZone;

TEST(MediaLabels, SizesAndDurations) {
    struct SizeCase {
        std::uint64_t bytes;
        const char* want;
    };
    // The values sit on both sides of each change of unit. Kilobytes are cut, not rounded: 1048575
    // / 1024 is 1023.999 and still reads "1023 KB", while one byte more moves to megabytes with
    // one decimal. The last value is 10 MB plus 104858 bytes, just over a tenth of a megabyte,
    // hence "10.1 MB".
    const SizeCase sizes[] = {{0, "0 B"},
                              {1023, "1023 B"},
                              {1024, "1 KB"},
                              {1048575, "1023 KB"},
                              {1048576, "1.0 MB"},
                              {1572864, "1.5 MB"},
                              {10 * 1048576ull + 104858, "10.1 MB"}};
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(size_label(c.bytes), c.want);
    }
    // Italian writes decimals with a comma. The same table is run again under that locale to pin
    // that the labels keep their point, "1.5 MB" and not "1,5 MB".
    const testing::ItalianLocale italian;
    // Stops the test here, since without the locale the second pass would merely repeat the first
    // and prove nothing.
    ASSERT_TRUE(italian.set()) << "scripts/install-deps generates it_IT.UTF-8";
    for (const auto& c : sizes) {
        SCOPED_TRACE(std::string("under it_IT: ") + c.want);
        EXPECT_EQ(size_label(c.bytes), c.want);
    }
    struct DurationCase {
        std::uint64_t ms;
        const char* want;
    };
    // Milliseconds are cut to whole seconds: 59999 gives 0:59, and 61500 is 61 seconds, so 1:01.
    // There is no hours field, so 3600000 stays at 60:00.
    const DurationCase durations[] = {
        {0, "0:00"}, {59999, "0:59"}, {61500, "1:01"}, {3600000, "60:00"}};
    for (const auto& c : durations) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(duration_label(c.ms), c.want);
    }
}

TEST_F(HistoryRows, ItemBecomesAConfirmedServerRow) {
    auto history = empty_history();
    // 90 * 60'000 ms is ninety minutes after the epoch, which in the fixture's UTC zone is the
    // 01:30 expected below.
    auto source = item("$e", 90 * 60'000, "ciao");
    // A duration of 61500 ms and a size of 2048 bytes, which must come out as the labels "1:01"
    // and "2 KB".
    source.media = engine::MediaDetails{61500, 2048, std::nullopt};
    source.heading_ranges = {TextRange{0, 2, engine::TextRangeKind::bold}};
    const TimelineRow row = history_item_row(history, source);
    EXPECT_EQ(row.identity, event_id("$e"));
    EXPECT_EQ(row.meta_line, "01:30");
    EXPECT_EQ(row.server_time, 90u * 60'000);
    ASSERT_TRUE(row.sender);
    EXPECT_EQ(row.sender->display_name, "Anna");
    ASSERT_TRUE(row.media_labels);
    EXPECT_EQ(row.media_labels->duration, "1:01");
    EXPECT_EQ(row.media_labels->size, "2 KB");
    EXPECT_EQ(row.text_ranges.size(), 1u);
    EXPECT_TRUE(row.confirmed);
    EXPECT_EQ(row.delivery_state, DeliveryState::on_server);
    EXPECT_FALSE(row.transaction_id);

    // The same item marked as the user's own: its row must then carry no sender, although the item
    // itself is otherwise unchanged.
    source.is_own = true;
    EXPECT_FALSE(history_item_row(history, source).sender);
}

TEST_F(HistoryRows, PagesNeverAddAnEventTwice) {
    auto history = empty_history();
    EXPECT_EQ(apply_history_page(history, {item("$b", 2), item("$c", 3)}, true), 2u);
    // Both IDs are already in the history, so the page adds nothing. The return value counts rows
    // that were added, not items that were received.
    EXPECT_EQ(apply_history_page(history, {item("$b", 2), item("$c", 3)}, true), 0u);
    // Older rows go before, in page order; an event repeated inside the page counts once.
    EXPECT_EQ(apply_history_page(history, {item("$a0", 0), item("$a", 1), item("$a", 1)}, false),
              2u);
    EXPECT_EQ(ids(history.rows), (std::vector<std::string>{"$a0", "$a", "$b", "$c"}));
}

TEST_F(HistoryRows, PageCountsOnlyRowsTheFiltersLeaveVisible) {
    auto history = empty_history();
    history.hide_deleted = true;
    history.hide_status = true;
    // A deleted message that still heads a thread, here with two replies, stays visible with
    // hide_deleted on. Of the four items only "$a" and "$t" count, so the call returns 2.
    auto threaded = redacted_item("$t", 4);
    threaded.thread = ThreadSummary{std::nullopt, 2, 0};
    EXPECT_EQ(
        apply_history_page(
            history, {item("$a", 1), redacted_item("$r", 2), status_item("$s", 3), threaded}, true),
        2u);
    EXPECT_EQ(ids(history.rows), (std::vector<std::string>{"$a", "$t"}));
    // Filtered rows are set aside in page order and not dropped, which is what lets a later
    // restore bring them back without another page.
    EXPECT_EQ(ids(history.hidden_rows), (std::vector<std::string>{"$r", "$s"}));
    // A hidden row is still present: the next page does not add it again.
    EXPECT_EQ(apply_history_page(history, {redacted_item("$r", 2)}, true), 0u);
}

TEST_F(HistoryRows, FiltersRestoreRowsByServerTime) {
    auto history = empty_history();
    history.hide_deleted = true;
    apply_history_page(history, {item("$a", 10), redacted_item("$r", 20), item("$b", 30)}, true);
    ASSERT_EQ(ids(history.rows), (std::vector<std::string>{"$a", "$b"}));
    history.hide_deleted = false;
    // Clearing the flag is a plain assignment and moves no row. The restore does that: "$r" at
    // time 20 goes in before "$b" at 30, the first visible row that is later.
    restore_hidden_rows(history);
    EXPECT_EQ(ids(history.rows), (std::vector<std::string>{"$a", "$r", "$b"}));
    EXPECT_TRUE(history.hidden_rows.empty());
}

TEST_F(HistoryRows, RestoredRowsKeepEqualTimesBeforeThemAndUnknownTimesGoLast) {
    auto history = empty_history();
    history.hide_status = true;
    apply_history_page(
        history, {item("$a", 10), status_item("$s", 10), status_item("$z", 0), item("$b", 20)},
        true);
    history.hide_status = false;
    // "$s" ties with "$a" at 10 and goes after it, before "$b" at 20. "$z" has time 0, which means
    // unknown and not earliest, so it goes to the end.
    restore_hidden_rows(history);
    EXPECT_EQ(ids(history.rows), (std::vector<std::string>{"$a", "$s", "$b", "$z"}));
}

// The placing rule applied one row at a time, as a reference for the merged restore.
std::vector<std::string> restored_one_by_one(std::vector<TimelineRow> visible,
                                             const std::vector<TimelineRow>& restored) {
    // Rows go in one after another in their hidden order, into a list that already holds the ones
    // placed before. Two restored rows with the same time therefore keep their order.
    for (const auto& row : restored) {
        auto at = visible.end();
        // A row of unknown time skips the search and keeps the end position.
        if (row.server_time != 0)
            at = std::find_if(visible.begin(), visible.end(), [&](const TimelineRow& r) {
                // The search stops at the first row that is strictly later, so equal times stay in
                // front of the restored row. A visible row of unknown time stops it as well: with
                // visible times 3, 0, 5, a row at 4 lands before the 0 and never reaches the 5.
                return r.server_time == 0 || r.server_time > row.server_time;
            });
        // Inserting can invalidate every iterator into the vector, which is why the position is
        // looked up afresh for each row.
        visible.insert(at, row);
    }
    return ids(visible);
}

TEST_F(HistoryRows, RestoreMatchesPlacingRowsOneByOne) {
    // A fixed seed gives the same sequence on each run with the same C library, so a failing round
    // named by the trace can be reproduced.
    std::srand(7);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        auto history = empty_history();
        std::vector<TimelineRow> visible;
        std::vector<TimelineRow> hidden;
        // From 0 to 29 rows, so empty lists and lists with nothing hidden or nothing visible are
        // covered too.
        const int count = std::rand() % 30;
        for (int i = 0; i < count; ++i) {
            // Few distinct times, unknown ones and rows out of order, so ties and stops occur.
            const auto time = static_cast<std::uint64_t>(std::rand() % 6);
            TimelineRow row = history_item_row(history, item("$" + std::to_string(i), time));
            // The flag decides which list the row starts in, and about a third of the rows go to
            // the hidden one. It is set on the finished row, so the items themselves can stay
            // plain.
            row.status_event = std::rand() % 3 == 0;
            (row.status_event ? hidden : visible).push_back(row);
        }
        // The expected order is worked out from copies before the history is filled, so the
        // restore under test cannot influence it.
        const auto want = restored_one_by_one(visible, hidden);
        history.rows = visible;
        history.hidden_rows = hidden;
        restore_hidden_rows(history);
        EXPECT_EQ(ids(history.rows), want);
        EXPECT_TRUE(history.hidden_rows.empty());
    }
}

TEST_F(HistoryRows, LiveUpdateTakesTheServerTimeAndKeepsTheEditMark) {
    auto history = empty_history();
    apply_history_page(history, {item("$e", 0)}, true);
    // Stands in for a row that was edited while its time was unknown: "--:--" in the place of the
    // clock, then the edit mark.
    history.rows[0].meta_line = "--:-- · modificato";
    // Time 0 counts as unknown, so the live item may supply it: 75 minutes reads 01:15. The clock
    // part alone is replaced and the mark behind it has to survive.
    EXPECT_TRUE(apply_live_rows(history, {item("$e", 75 * 60'000)}));
    EXPECT_EQ(history.rows[0].meta_line, "01:15 · modificato");
    EXPECT_EQ(history.rows[0].server_time, 75u * 60'000);
    // A row whose time is known keeps it.
    EXPECT_FALSE(apply_live_rows(history, {item("$e", 99 * 60'000)}));
    // The later time of 99 minutes is ignored, and since nothing else differed the call above
    // reported no change.
    EXPECT_EQ(history.rows[0].server_time, 75u * 60'000);
}

TEST_F(HistoryRows, LiveUpdateChangesContentAndThreadInPlaceAndAppendsNewItems) {
    auto history = empty_history();
    auto threaded = item("$a", 1, "prima");
    threaded.thread = ThreadSummary{std::nullopt, 1, 0};
    apply_history_page(history, {threaded, item("$b", 2)}, true);

    // An item equal to what the row already shows must return false, so that a caller can tell a
    // real change from a repeat.
    EXPECT_FALSE(apply_live_rows(history, {threaded}));

    auto edited = threaded;
    edited.text = "dopo";
    // The thread summary holds the replier, the number of replies and the number of unread ones,
    // here raised from 1 and 0 to 2 and 1.
    edited.thread = ThreadSummary{std::nullopt, 2, 1};
    EXPECT_TRUE(apply_live_rows(history, {edited, item("$c", 3)}));
    EXPECT_EQ(history.rows[0].text, "dopo");
    EXPECT_EQ(history.rows[0].thread_summary->replies, 2u);
    EXPECT_EQ(ids(history.rows), (std::vector<std::string>{"$a", "$b", "$c"}));

    // An item without a summary removes the one on the row. A missing thread is taken as news, not
    // as a field left unsaid.
    auto unthreaded = edited;
    unthreaded.thread.reset();
    EXPECT_TRUE(apply_live_rows(history, {unthreaded}));
    EXPECT_FALSE(history.rows[0].thread_summary);

    // With no filter on, a deleted message keeps its row and is just marked. The next test covers
    // the same update with hide_deleted set.
    auto redacted = unthreaded;
    redacted.is_redacted = true;
    EXPECT_TRUE(apply_live_rows(history, {redacted}));
    EXPECT_TRUE(history.rows[0].redacted);
}

TEST_F(HistoryRows, LiveRedactionIsHiddenAtOnceByTheFilter) {
    auto history = empty_history();
    history.hide_deleted = true;
    apply_history_page(history, {item("$a", 1), item("$b", 2)}, true);
    // The update itself moves the row into hidden_rows, with no separate call to apply the filter,
    // and it counts as a change.
    EXPECT_TRUE(apply_live_rows(history, {redacted_item("$a", 1)}));
    EXPECT_EQ(ids(history.rows), (std::vector<std::string>{"$b"}));
    EXPECT_EQ(ids(history.hidden_rows), (std::vector<std::string>{"$a"}));
}

TEST_F(HistoryRows, EchoesBecomeLocalRowsThenConfirmedRows) {
    auto history = empty_history();
    apply_history_page(history, {item("$a", 1)}, true);
    merge_local_echoes(history, {pending_echo("t1", "ciao")});
    ASSERT_EQ(history.rows.size(), 2u);
    // Refers into history.rows, so it must not be read after the next merge, which may replace or
    // move the rows.
    const TimelineRow& local = history.rows[1];
    EXPECT_EQ(local.identity, local_id("t1"));
    EXPECT_EQ(local.meta_line, "locale");
    EXPECT_EQ(local.delivery_state, DeliveryState::pending);
    EXPECT_TRUE(local.own_message);
    EXPECT_FALSE(local.confirmed);

    // The answer names the event, and the row changes identity in place. The returned pairs of old
    // and new identity let a caller that remembered local_id("t1") follow it to event_id("$t1").
    const auto replaced = merge_local_echoes(history, {sent_echo("t1", "$t1", "ciao")});
    ASSERT_EQ(history.rows.size(), 2u);
    EXPECT_EQ(history.rows[1].identity, event_id("$t1"));
    // Known to the server but without a server time yet, so the meta line shows this text where a
    // clock would be.
    EXPECT_EQ(history.rows[1].meta_line, "ACK server");
    EXPECT_TRUE(history.rows[1].confirmed);
    EXPECT_EQ(replaced, (std::vector<RowReplacement>{{local_id("t1"), event_id("$t1")}}));
}

TEST_F(HistoryRows, ServerCopyTakesThePlaceOfTheLocalRow) {
    auto history = empty_history();
    merge_local_echoes(history, {pending_echo("t1", "ciao")});
    apply_live_rows(history, {item("$t1", 5, "ciao dal server")});
    // Nothing ties the two rows together yet: the server's item came without a transaction ID and
    // the echo does not know its event ID.
    ASSERT_EQ(history.rows.size(), 2u);

    // The sent echo knows both IDs. The local row goes, the server's row takes over the
    // transaction ID, and the replacement is reported as it would be for a row changed in place.
    const auto replaced = merge_local_echoes(history, {sent_echo("t1", "$t1", "ciao")});
    ASSERT_EQ(history.rows.size(), 1u);
    const TimelineRow& row = history.rows[0];
    EXPECT_EQ(row.identity, event_id("$t1"));
    EXPECT_EQ(row.transaction_id, "t1");
    EXPECT_EQ(row.delivery_state, DeliveryState::on_server);
    // Already confirmed by the server, so its own text stays.
    EXPECT_EQ(row.text, "ciao dal server");
    EXPECT_EQ(replaced, (std::vector<RowReplacement>{{local_id("t1"), event_id("$t1")}}));
}

// The outbox keeps every message the window sent: merged again and again beside the newer
// ones, each stays the one row of its server copy.
TEST_F(HistoryRows, MessagesSentLongAgoStayOneRowEachBesideNewerOnes) {
    auto history = empty_history();
    std::vector<domain::LocalEcho> echoes;
    // Each round goes through the state with two rows: the echo is pending, the server's copy
    // arrives, and only then does the answer tie them. The whole list is merged each time, so by
    // round five the first message has been merged ten times.
    for (int k = 1; k <= 5; ++k) {
        const std::string txn = "t" + std::to_string(k);
        echoes.push_back(pending_echo(txn, "messaggio " + std::to_string(k)));
        merge_local_echoes(history, echoes);
        apply_live_rows(history, {item("$" + txn, static_cast<std::uint64_t>(k), "dal server")});
        echoes.back() = sent_echo(txn, "$" + txn, "messaggio " + std::to_string(k));
        merge_local_echoes(history, echoes);
    }
    // One still out, and one whose server copy came before its answer: the server's rows stand
    // in the server's order, the one still out after them.
    echoes.push_back(pending_echo("t6", "in coda"));
    echoes.push_back(pending_echo("t7", "in arrivo"));
    merge_local_echoes(history, echoes);
    apply_live_rows(history, {item("$t7", 7, "in arrivo")});
    echoes.back() = sent_echo("t7", "$t7", "in arrivo");
    merge_local_echoes(history, echoes);
    // A copy of all rows, not just of their IDs, so that the repeated merge is checked for changes
    // in any compared field.
    const auto merged = history.rows;
    merge_local_echoes(history, echoes);
    EXPECT_EQ(history.rows, merged) << "merging the same echoes again changes nothing";

    // Pairs each identity with its transaction ID, since a row that lost its transaction would
    // still look right by ID alone.
    std::vector<std::pair<RowIdentity, std::optional<std::string>>> shown;
    for (const TimelineRow& row : history.rows)
        shown.emplace_back(row.identity, row.transaction_id);
    const std::vector<std::pair<RowIdentity, std::optional<std::string>>> want = {
        {event_id("$t1"), "t1"}, {event_id("$t2"), "t2"}, {event_id("$t3"), "t3"},
        {event_id("$t4"), "t4"}, {event_id("$t5"), "t5"}, {event_id("$t7"), "t7"},
        {local_id("t6"), "t6"}};
    EXPECT_EQ(shown, want);
}

// An answer that never came leaves the echo pending or failed while the server's copy, named by
// its transaction, arrives: in either order the message is one row, the server's.
TEST_F(HistoryRows, AnEchoWhoseAnswerWasLostAndItsServerCopyAreOneRow) {
    auto failed = pending_echo("t1", "ciao");
    failed.state = domain::EchoState::failed;
    auto copy = item("$t1", 5, "ciao");
    copy.is_own = true;
    // The transaction ID on the server's copy is the one link here, because an echo without an
    // answer has no event ID to match.
    copy.transaction_id = "t1";
    struct Case {
        const char* name;
        bool copy_first;
        domain::LocalEcho echo;
    };
    const Case cases[] = {
        {"failed echo, then the copy", false, failed},
        {"the copy, then the failed echo", true, failed},
        {"pending echo, then the copy", false, pending_echo("t1", "ciao")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto history = empty_history();
        if (c.copy_first)
            apply_live_rows(history, {copy});
        merge_local_echoes(history, {c.echo});
        if (!c.copy_first)
            apply_live_rows(history, {copy});
        // The echo is still in the outbox after its copy arrived, so it is merged once more. It
        // must neither bring back a local row nor turn the server's row to failed or pending.
        merge_local_echoes(history, {c.echo});
        ASSERT_EQ(history.rows.size(), 1u);
        EXPECT_EQ(history.rows[0].identity, event_id("$t1"));
        EXPECT_EQ(history.rows[0].delivery_state, DeliveryState::on_server);
    }
}

TEST_F(HistoryRows, VanishedEchoesLeaveButDeliveredRowsStay) {
    auto history = empty_history();
    auto failed = pending_echo("t2", "no");
    failed.state = domain::EchoState::failed;
    merge_local_echoes(history, {pending_echo("t1"), failed});
    merge_local_echoes(history, {sent_echo("t1", "$t1"), failed});
    ASSERT_EQ(history.rows.size(), 2u);
    EXPECT_EQ(history.rows[1].delivery_state, DeliveryState::failed);
    // With an empty echo list the failed local row "t2" has nothing left to stand for and leaves.
    // "$t1" was confirmed by the server, so it no longer depends on its echo.
    merge_local_echoes(history, {});
    EXPECT_EQ(ids(history.rows), (std::vector<std::string>{"$t1"}));
}

// What the user sees of a row: its ID, its meta line, the attachment it offers to save and
// the transaction ID that ties it to its echo.
std::string shown(const TimelineRow& row) {
    std::string out = row.identity.id + " " + row.meta_line;
    // Both the name and the size must be known for the attachment to be listed, so a row that has
    // just one of them prints without the bracket.
    if (row.attachment_file_name && row.attachment_size)
        out += " [" + *row.attachment_file_name + "]";
    if (row.transaction_id)
        out += " txn=" + *row.transaction_id;
    return out;
}

engine::HistoryRow own_item(const std::string& event_id, std::uint64_t time_ms) {
    auto row = item(event_id, time_ms, "ciao");
    row.is_own = true;
    return row;
}

// An own message with both attachment fields set, so that shown() prints "[foto.pdf]" once the
// server's row is in place.
engine::HistoryRow own_file(const std::string& event_id, std::uint64_t time_ms) {
    auto row = item(event_id, time_ms, "foto.pdf");
    row.is_own = true;
    row.attachment_name = "foto.pdf";
    row.attachment_size = 2048;
    return row;
}

TEST_F(HistoryRows, AConfirmedMessageShowsOnceInTheServersOrderWithTheServersRow) {
    // One call on the history. A merge reads echoes and the two page kinds read page; the other
    // list stays empty, which the default initialisers allow.
    struct Step {
        enum class Kind { merge, older_page, live_page } kind;
        std::vector<domain::LocalEcho> echoes{};
        std::vector<engine::HistoryRow> page{};
    };
    const auto merge = [](std::vector<domain::LocalEcho> echoes) {
        return Step{Step::Kind::merge, std::move(echoes)};
    };
    const auto older = [](std::vector<engine::HistoryRow> page) {
        return Step{Step::Kind::older_page, {}, std::move(page)};
    };
    const auto live = [](std::vector<engine::HistoryRow> page) {
        return Step{Step::Kind::live_page, {}, std::move(page)};
    };
    // One minute in milliseconds, so an item at 5 * min reads 00:05 in the expected lines.
    constexpr std::uint64_t min = 60000;
    auto failed = pending_echo("t3", "no");
    failed.state = domain::EchoState::failed;
    auto deleted = own_item("$e", 5 * min);
    deleted.is_redacted = true;
    // The expected strings have the format of shown(). The filter flag comes last with a default,
    // so just the case that needs it has to name it.
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
        std::vector<std::string> want;
        bool hide_deleted = false;
    };
    // In the reopened cases the echo is already sent and no local row came before it. Nothing
    // shows for it until a page holds its event, and "txn=" appears only if a merge follows that
    // page. Where the echo was pending first, its row exists, so it shows "ACK server" and hands
    // its transaction ID to the server's copy without another merge.
    const Case cases[] = {
        {"confirmed, then a refresh brings the event",
         {older({item("$a", 1 * min)}), merge({pending_echo("t1")}), merge({sent_echo("t1", "$e")}),
          live({own_item("$e", 5 * min), item("$b", 6 * min)})},
         {"$a 00:01", "$e 00:05 txn=t1", "$b 00:06"}},
        {"the refresh brings the event before the confirmation",
         {older({item("$a", 1 * min)}), merge({pending_echo("t1")}),
          live({own_item("$e", 5 * min), item("$b", 6 * min)}), merge({sent_echo("t1", "$e")})},
         {"$a 00:01", "$e 00:05 txn=t1", "$b 00:06"}},
        {"the room reopened: the first page holds it among newer messages of others",
         {merge({sent_echo("t1", "$e")}),
          older({item("$a", 1 * min), own_item("$e", 5 * min), item("$b", 6 * min),
                 item("$c", 7 * min)}),
          merge({sent_echo("t1", "$e")})},
         {"$a 00:01", "$e 00:05 txn=t1", "$b 00:06", "$c 00:07"}},
        {"sent before the first page came, which holds it",
         {merge({pending_echo("t1")}), merge({sent_echo("t1", "$e")}),
          older({item("$a", 1 * min), own_item("$e", 5 * min), item("$b", 6 * min)})},
         {"$a 00:01", "$e 00:05 txn=t1", "$b 00:06"}},
        {"confirmed, its event in no page yet",
         {older({item("$a", 1 * min)}), merge({pending_echo("t1")}), merge({sent_echo("t1", "$e")}),
          live({item("$b", 6 * min)})},
         {"$a 00:01", "$e ACK server txn=t1", "$b 00:06"}},
        {"the room reopened: the first page does not reach back to it",
         {merge({sent_echo("t1", "$e")}), older({item("$b", 6 * min)}),
          merge({sent_echo("t1", "$e")})},
         {"$b 00:06"}},
        {"pending and failed messages stay at the end",
         {merge({sent_echo("t1", "$e"), pending_echo("t2"), failed}),
          older({own_item("$e", 5 * min), item("$b", 6 * min)}),
          merge({sent_echo("t1", "$e"), pending_echo("t2"), failed})},
         {"$e 00:05 txn=t1", "$b 00:06", "t2 locale txn=t2", "t3 locale txn=t3"}},
        {"the copy of a confirmed message keeps its row's place above a pending one",
         {older({item("$a", 1 * min)}), merge({pending_echo("t1")}),
          merge({sent_echo("t1", "$e"), pending_echo("t2")}), live({own_item("$e", 5 * min)})},
         {"$a 00:01", "$e 00:05 txn=t1", "t2 locale txn=t2"}},
        {"copies come in the order sent, each where its message stood",
         {older({item("$a", 1 * min)}),
          merge({pending_echo("t1"), pending_echo("t2"), pending_echo("t3")}),
          merge({sent_echo("t1", "$e"), sent_echo("t2", "$f"), pending_echo("t3")}),
          live({own_item("$e", 5 * min)}), live({own_item("$f", 6 * min)})},
         {"$a 00:01", "$e 00:05 txn=t1", "$f 00:06 txn=t2", "t3 locale txn=t3"}},
        {"a message of another comes above the pending and failed ones",
         {older({item("$a", 1 * min)}), merge({pending_echo("t2"), failed}),
          live({item("$b", 6 * min)})},
         {"$a 00:01", "$b 00:06", "t2 locale txn=t2", "t3 locale txn=t3"}},
        {"a sent file offers its attachment",
         {older({item("$a", 1 * min)}), merge({pending_echo("t1", "foto.pdf")}),
          merge({sent_echo("t1", "$f", "foto.pdf")}), live({own_file("$f", 5 * min)})},
         {"$a 00:01", "$f 00:05 [foto.pdf] txn=t1"}},
        {"the room reopened on a sent file",
         {merge({sent_echo("t1", "$f", "foto.pdf")}),
          older({own_file("$f", 5 * min), item("$b", 6 * min)})},
         {"$f 00:05 [foto.pdf]", "$b 00:06"}},
        {"a deleted message hidden by the filter does not come back",
         {older({item("$a", 1 * min), deleted}), merge({sent_echo("t1", "$e")})},
         {"$a 00:01"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto history = empty_history();
        // Set before the first step, because pages and merges sort rows into visible and hidden as
        // they are applied.
        history.hide_deleted = c.hide_deleted;
        // The return values are left alone here: what counts is the final list of rows, whichever
        // order the same news arrived in.
        for (const auto& step : c.steps) {
            switch (step.kind) {
            case Step::Kind::merge:
                merge_local_echoes(history, step.echoes);
                break;
            case Step::Kind::older_page:
                apply_history_page(history, step.page, false);
                break;
            case Step::Kind::live_page:
                apply_live_rows(history, step.page);
                break;
            }
        }
        std::vector<std::string> got;
        for (const auto& row : history.rows)
            got.push_back(shown(row));
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(HistoryRows, EchoesOfOtherRoomsOrWithoutTransactionAreIgnored) {
    auto history = empty_history();
    auto other_room = pending_echo("t1");
    // The room is the same but the account differs, and that is enough for the echo to belong
    // elsewhere.
    other_room.key_room.account_id = 8;
    auto untracked = pending_echo("t2");
    // A local row takes its identity from the transaction ID, so an echo without one could not be
    // found again on the next merge.
    untracked.transaction_id.reset();
    merge_local_echoes(history, {other_room, untracked});
    EXPECT_TRUE(history.rows.empty());
}

TEST_F(HistoryRows, Lookups) {
    auto history = empty_history();
    apply_history_page(history, {item("$a", 1), status_item("$s", 2)}, true);
    merge_local_echoes(history, {pending_echo("t1")});
    EXPECT_EQ(find_row(history.rows, "$s")->identity.id, "$s");
    // The local row "t1" is in the list, yet the lookup by string finds event rows and not local
    // ones.
    EXPECT_EQ(find_row(history.rows, "t1"), nullptr);
    // The newest delivered row that is not a status event.
    EXPECT_EQ(latest_confirmed_row(history.rows, std::nullopt), event_id("$a"));
    // The second argument is where the search starts going back. From the status event "$s" it
    // steps to "$a"; from "$a" it returns "$a" itself, so the start is included.
    EXPECT_EQ(latest_confirmed_row(history.rows, event_id("$s")), event_id("$a"));
    EXPECT_EQ(latest_confirmed_row(history.rows, event_id("$a")), event_id("$a"));
    EXPECT_FALSE(latest_confirmed_row({}, std::nullopt));
}

TEST_F(HistoryRows, ThreadUnreadReset) {
    auto history = empty_history();
    auto root = item("$root", 1);
    root.thread = ThreadSummary{std::nullopt, 3, 2};
    apply_history_page(history, {root, item("$plain", 2)}, true);
    // True means the count really changed, here from 2 to 0. The second call finds 0 already and
    // returns false, as do a row without a thread and an ID that is not in the list.
    EXPECT_TRUE(reset_thread_unread(history.rows, "$root"));
    EXPECT_EQ(history.rows[0].thread_summary->unread, 0u);
    EXPECT_FALSE(reset_thread_unread(history.rows, "$root"));
    EXPECT_FALSE(reset_thread_unread(history.rows, "$plain"));
    EXPECT_FALSE(reset_thread_unread(history.rows, "$missing"));
}

TEST(ThreadSummaryText, LinesInitialsAndAvatar) {
    struct Case {
        const char* name;
        std::uint32_t replies;
        std::uint32_t unread;
        std::optional<RowSender> replier;
        const char* line;
        const char* initials;
    };
    // Initials are the first two characters in upper case, from the display name or, without one,
    // from the user ID with its leading @ signs removed, so "@@zoe:x" gives "ZO". Two characters
    // are taken before the case change: "ße" becomes "SSE", three letters long. The unread part is
    // left out at 0, and both counts have their own singular.
    const Case cases[] = {
        {"one reply", 1, 0, RowSender{"@bob:x", "bob", std::nullopt}, "1 risposta", "BO"},
        {"none takes the plural", 0, 0, std::nullopt, "0 risposte", ""},
        {"one unread", 2, 1, RowSender{"@bob:x", std::nullopt, std::nullopt},
         "2 risposte · 1 non letta", "BO"},
        {"several unread", 3, 2, RowSender{"@@zoe:x", std::nullopt, std::nullopt},
         "3 risposte · 2 non lette", "ZO"},
        {"full case mapping", 1, 0, RowSender{"@x:y", "ßeta", std::nullopt}, "1 risposta", "SSE"},
        {"accented", 1, 0, RowSender{"@x:y", "élodie", std::nullopt}, "1 risposta", "ÉL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The summary is the one field filled in, so the text cannot depend on the rest of the
        // row.
        TimelineRow row;
        row.thread_summary = ThreadSummary{c.replier, c.replies, c.unread};
        const auto text = thread_summary_text(row);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->line, c.line);
        EXPECT_EQ(text->initials, c.initials);
    }
    TimelineRow row;
    // A row without a thread summary yields no text at all, unlike a thread with no replies, which
    // still reads "0 risposte".
    EXPECT_FALSE(thread_summary_text(row));
    row.thread_summary = ThreadSummary{RowSender{"@a:b", std::nullopt, "mxc://b/c"}, 1, 0};
    // The avatar address is passed on exactly as the replier carries it.
    EXPECT_EQ(thread_summary_text(row)->avatar, "mxc://b/c");
}

} // namespace
} // namespace pomeli
