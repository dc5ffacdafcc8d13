// The timeline state: the list's splices and scroll arithmetic, following the end, anchoring
// on the top row, keeping by index, the filters, cache pruning and the queries.
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include "dezazo-rurodir/tests/support/timeline_rows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace pomeli {
namespace {

using namespace testrows;

// IDs count up from 0 and times from first_time, so with "$e" and 1000 the row "$e2" has time
// 1002. Tests below that send a new version of a row rely on this pairing.
std::vector<engine::HistoryRow> items(const std::string& prefix, std::size_t count,
                                      std::uint64_t first_time) {
    std::vector<engine::HistoryRow> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(item(prefix + std::to_string(i), first_time + i));
    return out;
}

// A timeline of n server rows, each measured 100 px high, in a 500 px viewport.
TimelineState measured_state(std::size_t n) {
    auto history = empty_history();
    apply_history_page(history, items("$e", n, 1000), true);
    auto state = new_timeline_state(std::move(history), true);
    // Heights and viewport together decide whether the view is at its end: n rows leave n * 100 -
    // 500 px to scroll, so five rows or fewer are at the end wherever they stand.
    state.list.set_viewport_height(500.0f);
    for (std::size_t i = 0; i < n; ++i)
        state.list.set_item_height(i, 100.0f);
    return state;
}

// Fills only the gaps. Heights already known stay as they are, as they would if only new rows were
// drawn.
void measure_all(TimelineState& state) {
    for (std::size_t i = 0; i < state.list.item_count(); ++i)
        if (!state.list.item_height(i))
            state.list.set_item_height(i, 100.0f);
}

TEST(ListState, StartsAtTheEndAndSplicesMoveTheTop) {
    // A top whose index equals the item count means the end of the list, not an item. That is why
    // a new list of 10 starts at 10.
    ListState list(10);
    EXPECT_EQ(list.logical_scroll_top(), (ListTop{10, 0.0f}));
    list.splice(10, 10, 2); // appended while at the end: still the end
    EXPECT_EQ(list.logical_scroll_top(), (ListTop{12, 0.0f}));

    // From here there are 12 items. The three splices make that 15, then 12 (four removed, one
    // added), then 10, which is the count checked below.
    list.scroll_to(5, 7.0f);
    list.splice(0, 0, 3); // before the top: shifts
    EXPECT_EQ(list.logical_scroll_top(), (ListTop{8, 7.0f}));
    list.splice(6, 10, 1); // over the top: its start, offset 0
    EXPECT_EQ(list.logical_scroll_top(), (ListTop{6, 0.0f}));
    list.splice(9, 11, 0); // after the top: unchanged
    EXPECT_EQ(list.logical_scroll_top(), (ListTop{6, 0.0f}));
    EXPECT_EQ(list.item_count(), 10u);
    EXPECT_EQ(list.scroll()->item_count, 10u);

    // An index past the last item is cut to the count and its offset is dropped, so the view lands
    // at the end.
    list.scroll_to(99, 5.0f);
    EXPECT_EQ(list.logical_scroll_top(), (ListTop{10, 0.0f}));
}

TEST(ListState, PixelArithmeticCountsMeasuredItemsOnly) {
    ListState list(4);
    list.set_viewport_height(150.0f);
    list.set_item_height(0, 100.0f);
    // Item 1 is never measured and counts as 0, as does item 3 with its refused height. The
    // content is 100 + 50 = 150 px, just the viewport's height, which leaves nothing to scroll.
    list.set_item_height(2, 50.0f);
    list.set_item_height(3, -4.0f); // ignored
    EXPECT_FLOAT_EQ(list.content_height(), 150.0f);
    EXPECT_FLOAT_EQ(list.max_offset(), 0.0f);
    // The offset is the measured height above item 2 plus 10, so 110. It isn't cut to the maximum
    // offset, which is 0 here.
    list.scroll_to(2, 10.0f);
    EXPECT_FLOAT_EQ(list.scroll_offset(), 110.0f);
    // Replacing an item with another drops its height, since the new one has to be measured
    // itself.
    list.splice(0, 1, 1);
    EXPECT_FALSE(list.item_height(0));
}

TEST(ListState, ADragFreezesTheContentHeight) {
    ListState list(3);
    list.set_viewport_height(100.0f);
    for (std::size_t i = 0; i < 3; ++i)
        list.set_item_height(i, 100.0f);
    list.scroll_to(1, 0.0f);
    // Before the drag there are 300 px of content in a 100 px viewport, so the maximum is 200 and
    // the top row starts at 100. Both stay frozen until end_drag; then the 50 px that row 0 gained
    // appear in each, as 250 and 150.
    list.begin_drag();
    list.set_item_height(0, 150.0f); // the row above grows while the thumb is held
    EXPECT_FLOAT_EQ(list.max_offset(), 200.0f);
    EXPECT_FLOAT_EQ(list.scroll_offset(), 100.0f);
    list.end_drag();
    EXPECT_FLOAT_EQ(list.max_offset(), 250.0f);
    EXPECT_FLOAT_EQ(list.scroll_offset(), 150.0f);
}

TEST(TimelineState, ConstructionByMode) {
    auto signed_in = new_timeline_state(empty_history(), true);
    EXPECT_EQ(signed_in.member_count, 0u);
    EXPECT_TRUE(signed_in.signed_in);
    EXPECT_EQ(signed_in.list.item_count(), 0u);
    EXPECT_EQ(signed_in.selection.owner.kind, RowKind::none);

    auto demo = measured_state(4);
    // The list and the row extents are both sized from the history's rows at construction, so they
    // agree from the start.
    EXPECT_EQ(demo.list.item_count(), 4u);
    EXPECT_EQ(demo.row_extents.heights->size(), 4u);
    auto offline = new_timeline_state(empty_history(), false);
    // Signed in, the member count starts at 0; otherwise it starts at 3. The selection generation
    // is higher in the state built later, so it runs on across timelines and doesn't restart with
    // each.
    EXPECT_EQ(offline.member_count, 3u);
    EXPECT_GT(offline.selection.generation, signed_in.selection.generation);
}

TEST(TimelineState, ProbeSwitchNeedsExactlyOne) {
    struct Case {
        const char* value;
        bool want;
    };
    const Case cases[] = {{"1", true},   {"true", false}, {"01", false},
                          {"1 ", false}, {"", false},     {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("DEZAZO_RURODIR_TIMELINE_PROBE", c.value, 1);
        else
            ::unsetenv("DEZAZO_RURODIR_TIMELINE_PROBE");
        // The variable has to be set before this call, because the switch is read while the state
        // is built. The match is exact: a trailing space or a leading zero leaves the probe off.
        EXPECT_EQ(new_timeline_state(empty_history(), true).probe, c.want);
    }
    ::unsetenv("DEZAZO_RURODIR_TIMELINE_PROBE");
}

TEST(TimelineLive, FollowsTheEndWithinTwoPixels) {
    struct Case {
        const char* name;
        ListTop top;
        bool follows;
    };
    // 20 rows of 100 px in 500 px: the end is 1500 px down, row 15 at offset 0.
    const Case cases[] = {
        {"at the end", {20, 0.0f}, true},
        {"exactly at the last scroll position", {15, 0.0f}, true},
        {"two pixels above", {14, 98.0f}, true},
        {"two and a half pixels above", {14, 97.5f}, false},
        {"far above", {3, 12.0f}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = measured_state(20);
        state.list.scroll_to(c.top.index, c.top.offset);
        // Time 5000 is later than the existing 1000 to 1019, so the row is appended as number 21.
        // A view that follows is moved to the end marker, index 21, even if it stood at row 15
        // before.
        timeline_apply_live(state, {item("$new", 5000)});
        EXPECT_EQ(state.list.item_count(), 21u);
        if (c.follows)
            EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{21, 0.0f}));
        else
            EXPECT_EQ(state.list.logical_scroll_top(), c.top);
        // Only the appended row is unmeasured: nothing existing changed.
        EXPECT_TRUE(state.list.item_height(0));
        // Index 20 is the new row. It has no height until it is measured, while the older rows
        // keep theirs.
        EXPECT_FALSE(state.list.item_height(20));
    }
}

TEST(TimelineLive, AChangedRowRemeasuresAllAndKeepsTheTop) {
    auto state = measured_state(20);
    state.list.scroll_to(4, 30.0f);
    // An event ID already in the history updates that row in place, so the count stays at 20. The
    // whole list loses its heights, row 0 included, and the scroll position has to be put back.
    auto edited = item("$e2", 1002, "testo modificato");
    timeline_apply_live(state, {edited});
    EXPECT_EQ(state.history.rows[2].text, "testo modificato");
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{4, 30.0f}));
    EXPECT_FALSE(state.list.item_height(0));
    EXPECT_EQ(state.list.item_count(), 20u);
}

TEST(TimelineLive, ARedactedRowLeavesTheListUnderTheFilter) {
    auto state = measured_state(10);
    timeline_refilter_deleted(state, true);
    // Switching the filter on can drop the heights, so they are filled in again to start from a
    // fully measured list.
    measure_all(state);
    state.list.scroll_to(4, 0.0f);
    timeline_apply_live(state, {redacted_item("$e2", 1002)});
    EXPECT_EQ(state.history.rows.size(), 9u);
    EXPECT_EQ(state.list.item_count(), 9u);
    // The position is kept by index, not by row: with "$e2" gone from above it, index 4 now holds
    // the row that was at 5.
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{4, 0.0f}));
}

TEST(TimelinePages, EmptyPagesChangeNothing) {
    auto state = measured_state(5);
    state.list.scroll_to(2, 5.0f);
    // An empty update must not even remeasure: row 0 still has its height after both calls, and
    // the view hasn't moved.
    timeline_apply_live(state, {});
    timeline_apply_page(state, {});
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{2, 5.0f}));
    EXPECT_TRUE(state.list.item_height(0));
}

TEST(TimelinePages, OlderPageKeepsTheTopRowInPlace) {
    auto state = measured_state(20);
    // Set directly on the history, since no row is deleted yet and there is nothing to filter
    // again.
    state.history.hide_deleted = true;
    state.list.scroll_to(10, 12.0f);
    const RowIdentity top_row = state.history.rows[10].identity;
    auto page = items("$old", 30, 1);
    for (std::size_t i : {3u, 8u, 15u, 22u}) // four the filter hides
        page[i].is_redacted = true;
    timeline_apply_page(state, page);
    EXPECT_EQ(state.history.rows.size(), 46u);
    EXPECT_EQ(state.list.item_count(), 46u);
    // Of the 30 older rows four are hidden, so 26 are added: 20 + 26 = 46 rows, and the top moves
    // from 10 to 36. Counting the page's full 30 would put the top at 40, on the wrong row.
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{36, 12.0f}));
    EXPECT_EQ(state.history.rows[36].identity, top_row);
}

TEST(TimelinePages, OlderPageAtTheEndStaysAtTheEnd) {
    auto state = measured_state(5);
    // The view begins at the end marker, index 5. Three rows added in front make it 8, which is
    // again the end.
    timeline_apply_page(state, items("$old", 3, 1));
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{8, 0.0f}));
}

TEST(TimelineEchoes, ForceBottomAlwaysEndsAtTheEnd) {
    auto state = measured_state(20);
    state.list.scroll_to(2, 0.0f);
    // With the last argument true the position in the middle is given up: the view goes from row 2
    // to the end of the 21 rows.
    timeline_merge_echoes(state, {pending_echo("t1")}, true);
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{21, 0.0f}));
}

TEST(TimelineEchoes, AnchorStaysOnItsRowAcrossAMerge) {
    auto state = measured_state(20);
    // Row 6 plus 40 px is 640 px down, far from the end at 1500, so the view doesn't follow the
    // new echo. It stays on its row.
    state.list.scroll_to(6, 40.0f);
    timeline_merge_echoes(state, {pending_echo("t1")}, false);
    EXPECT_EQ(state.list.item_count(), 21u);
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{6, 40.0f}));
}

// Twenty server rows followed by three echoes, all measured, with the view scrolled so that
// the middle echo is the top row.
TimelineState state_with_top_echo() {
    auto state = measured_state(20);
    timeline_merge_echoes(state, {pending_echo("t1"), pending_echo("t2"), pending_echo("t3")},
                          true);
    // The smaller viewport keeps the view off the end. The 23 rows hold 2300 px, so the end is at
    // 2200 and the chosen top at 2125. In a 500 px viewport the end would be at 1800, and the view
    // would count as being there.
    state.list.set_viewport_height(100.0f);
    measure_all(state);
    state.list.scroll_to(21, 25.0f);
    return state;
}

TEST(TimelineEchoes, AnEchoThatGotItsEventIdKeepsTheView) {
    auto state = state_with_top_echo();
    // The same echo now carries a server event ID, so its row's identity changes from a local ID
    // to "$t2". A lookup by the old identity alone would lose the row; the view still finds it at
    // 21.
    timeline_merge_echoes(state, {pending_echo("t1"), sent_echo("t2", "$t2"), pending_echo("t3")},
                          false);
    EXPECT_EQ(state.history.rows[21].identity, event_id("$t2"));
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{21, 25.0f}));
}

TEST(TimelineEchoes, AnEchoReplacedByTheServerCopyKeepsTheView) {
    auto state = state_with_top_echo();
    // The server's copy arrives through live history before the echo learns its event ID.
    timeline_apply_live(state, {item("$t2", 9000, "ciao")});
    measure_all(state);
    ASSERT_EQ(state.history.rows.size(), 24u);
    // The copy comes above the messages still pending; the view stays on the echo.
    ASSERT_EQ(state.history.rows[20].identity, event_id("$t2"));
    ASSERT_EQ(state.history.rows[22].identity, local_id("t2"));
    // With the copy at 20, the three echoes sit at 21 to 23, so the middle one is now at 22.
    // Scrolling there sets a known start for the merge.
    state.list.scroll_to(22, 25.0f);

    // The echo now names "$t2", which the history already holds, so its own row goes and 23
    // remain. The view passes from the echo at 22 to the server's copy at 20 and keeps its 25 px
    // offset.
    timeline_merge_echoes(state, {pending_echo("t1"), sent_echo("t2", "$t2"), pending_echo("t3")},
                          false);
    ASSERT_EQ(state.history.rows.size(), 23u);
    const auto top = state.list.logical_scroll_top();
    ASSERT_LT(top.index, state.history.rows.size());
    EXPECT_EQ(state.history.rows[top.index].identity, event_id("$t2"));
    EXPECT_EQ(top, (ListTop{20, 25.0f}));
}

TEST(TimelineEchoes, AVanishedTopEchoLeavesTheViewOnTheFirstRow) {
    auto state = state_with_top_echo();
    // "t2" is neither among the echoes nor known by an event ID, so there is no row left to hold
    // the view on, and it falls back to the start of the list.
    timeline_merge_echoes(state, {pending_echo("t1"), pending_echo("t3")}, false);
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{0, 0.0f}));
}

TEST(TimelineRefilter, SameValueDoesNothingAndASwitchKeepsTheIndex) {
    auto state = measured_state(10);
    // Marked on the row itself without filtering again, so the row stays visible until the filter
    // is switched.
    state.history.rows[2].redacted = true;
    state.list.scroll_to(5, 9.0f);
    // Both filters are already off, so these calls must leave the list alone; row 0 keeping its
    // height shows that they do.
    timeline_refilter_deleted(state, false);
    timeline_refilter_status(state, false);
    EXPECT_TRUE(state.list.item_height(0));

    const RowIdentity was_at_five = state.history.rows[5].identity;
    timeline_refilter_deleted(state, true);
    EXPECT_EQ(state.history.rows.size(), 9u);
    EXPECT_EQ(state.list.item_count(), 9u);
    // Unlike an older page, a filter switch keeps the index: position 5 with its 9 px now shows
    // the row that stood at 6, because the hidden row was above it.
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{5, 9.0f}));
    EXPECT_NE(state.history.rows[5].identity, was_at_five);

    // Hiding doesn't discard: switching the filter off brings "$e2" back at its old index.
    timeline_refilter_deleted(state, false);
    EXPECT_EQ(state.history.rows.size(), 10u);
    EXPECT_EQ(state.history.rows[2].identity.id, "$e2");
}

TEST(TimelineRows, MediaStateRemeasuresOnlyThatRow) {
    auto state = measured_state(5);
    timeline_set_media_state(state, "$e3", 2);
    EXPECT_EQ(state.save_states.at("$e3"), 2);
    EXPECT_FALSE(state.list.item_height(3));
    measure_all(state);
    // The "none" value removes the entry instead of storing it. The row is measured again in this
    // direction too, which the loop below shows by finding a height missing at 3 only.
    timeline_set_media_state(state, "$e3", media_state_none);
    EXPECT_FALSE(state.save_states.contains("$e3"));
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(state.list.item_height(i).has_value(), i != 3) << i;
}

TEST(TimelineRows, AvatarRowsAndRequests) {
    auto history = empty_history();
    auto a = item("$a", 1);
    a.sender.avatar_url = "mxc://x/z";
    auto b = item("$b", 2);
    b.sender.avatar_url = "mxc://x/a";
    auto c = item("$c", 3);
    c.sender.avatar_url = "mxc://x/z";
    apply_history_page(history, {a, b, c, item("$d", 4)}, true);
    auto state = new_timeline_state(std::move(history), true);
    measure_all(state);
    // The two rows that share an avatar yield one request, the row without an avatar yields none,
    // and the list comes out sorted by URL, not in row order.
    EXPECT_EQ(timeline_avatar_requests(state),
              (std::vector<std::string>{"mxc://x/a", "mxc://x/z"}));
    // Only rows 0 and 2 use this avatar, so only they lose their heights; row 1 has another and
    // keeps its own.
    timeline_avatar_rows(state, "mxc://x/z");
    EXPECT_FALSE(state.list.item_height(0));
    EXPECT_TRUE(state.list.item_height(1));
    EXPECT_FALSE(state.list.item_height(2));
}

TEST(TimelineRows, ThreadReadOnlyActsOnUnreadReplies) {
    auto history = empty_history();
    auto root = item("$root", 1);
    // Two replies, none of them unread, so the first timeline_thread_read has nothing to clear and
    // must not cause a new measurement.
    root.thread = ThreadSummary{std::nullopt, 2, 0};
    apply_history_page(history, {root, item("$b", 2)}, true);
    auto state = new_timeline_state(std::move(history), true);
    measure_all(state);
    state.list.scroll_to(1, 3.0f);
    timeline_thread_read(state, "$root");
    EXPECT_TRUE(state.list.item_height(0));
    // With unread replies the same call sets the count to 0 and drops the root row's height, while
    // the view stays at row 1 with its 3 px.
    state.history.rows[0].thread_summary->unread = 2;
    timeline_thread_read(state, "$root");
    EXPECT_EQ(state.history.rows[0].thread_summary->unread, 0u);
    EXPECT_FALSE(state.list.item_height(0));
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{1, 3.0f}));
}

TEST(TimelineRows, JumpToEitherEnd) {
    auto state = measured_state(5);
    timeline_jump(state, false);
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{0, 0.0f}));
    timeline_jump(state, true);
    // The end is the index after the last row, so 5 for five rows.
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{5, 0.0f}));
}

TEST(TimelineCaches, PruningDropsEntriesOfChangedOrMissingRows) {
    auto state = measured_state(3);
    const RowIdentity row0 = state.history.rows[0].identity;
    const RowIdentity gone = event_id("$gone");
    // The key is made of row, text and delivery state. Row 0 is set to pending below, so only the
    // first of these two entries still describes it and survives.
    state.pending_row_cache[{row0, "testo", DeliveryState::pending}] = {};
    state.pending_row_cache[{row0, "testo", DeliveryState::on_server}] = {};
    state.row_text_cache[{row0, "testo"}] = {"$e0", 1};
    state.row_text_cache[{row0, "old text"}] = {"$e0", 2};
    state.row_text_cache[{gone, "testo"}] = {"$gone", 3};
    state.history.rows[0].delivery_state = DeliveryState::pending;
    auto links = make_link_instances(row0, "testo", {LinkSpan{"https://a/", 0, 2}});
    state.link_instances[row0] = links;
    // An empty link list for a row that still exists. Pruning removes it as well, which leaves one
    // entry in the map.
    state.link_instances[event_id("$e1")] = {};
    // Target and confirmation both refer to a link of row 0, so they last as long as that row's
    // link instances do.
    state.interaction.link_target = links[0];
    state.interaction.link_confirmation = LinkConfirmation{links[0], 1};
    set_selection(state.selection, row0, "testo", 1);

    prune_row_caches(state);
    EXPECT_EQ(state.pending_row_cache.size(), 1u);
    EXPECT_EQ(state.row_text_cache.size(), 1u);
    EXPECT_TRUE(state.row_text_cache.contains({row0, "testo"}));
    EXPECT_EQ(state.link_instances.size(), 1u);
    EXPECT_TRUE(state.interaction.link_target);
    EXPECT_EQ(state.selection.owner, row0);

    // The row's text changes: its links, target, confirmation and cache entries go.
    state.history.rows[0].text = "nuovo";
    prune_row_caches(state);
    EXPECT_TRUE(state.pending_row_cache.empty());
    EXPECT_TRUE(state.row_text_cache.empty());
    EXPECT_TRUE(state.link_instances.empty());
    EXPECT_FALSE(state.interaction.link_target);
    EXPECT_FALSE(state.interaction.link_confirmation);
    // The selection still has its row; it stops applying by its text, not by pruning.
    EXPECT_EQ(state.selection.owner, row0);

    // Only the disappearance of the row itself clears the selection; the change of text before
    // didn't.
    state.history.rows.erase(state.history.rows.begin());
    prune_row_caches(state);
    EXPECT_EQ(state.selection.owner.kind, RowKind::none);
}

TEST(TimelineCaches, ClearingKeepsLinkBoxesAndTheMenu) {
    auto state = measured_state(2);
    const RowIdentity row0 = state.history.rows[0].identity;
    auto links = make_link_instances(row0, "testo", {LinkSpan{"https://a/", 0, 2}});
    state.link_instances[row0] = links;
    // The box is stored under the link's ID, apart from the link instances, so it can outlive them
    // when those are cleared.
    state.link_boxes[links[0].id] = Bounds{1, 2, 3, 4};
    state.interaction.link_menu = links[0];
    state.interaction.highlighted_link = links[0].id;
    state.interaction.link_target = links[0];
    state.interaction.drag_state = DragState{true, 9};
    set_selection(state.selection, row0, "testo", 1);
    const auto generation = state.selection.generation;

    clear_timeline_caches(state);
    EXPECT_TRUE(state.link_instances.empty());
    EXPECT_FALSE(state.interaction.highlighted_link);
    EXPECT_FALSE(state.interaction.link_target);
    EXPECT_FALSE(state.interaction.drag_state.active);
    EXPECT_EQ(state.selection.owner.kind, RowKind::none);
    // Clearing the selection also raises its generation, so a value read before the clearing can
    // be told from the new one.
    EXPECT_GT(state.selection.generation, generation);
    EXPECT_EQ(state.link_boxes.size(), 1u);
    EXPECT_TRUE(state.interaction.link_menu);
}

TEST(TimelineQueries, ThreadRootOfARow) {
    auto history = empty_history();
    auto root = item("$root", 1, "\xEF\xBF\xBCImmagine");
    root.thread = ThreadSummary{std::nullopt, 4, 0};
    auto reply = item("$reply", 2);
    reply.thread_root = "$root";
    auto own = item("$own", 3);
    own.is_own = true;
    apply_history_page(history, {root, reply, own}, true);
    auto state = new_timeline_state(std::move(history), true);

    // A reply leads to its root through thread_root, and the preview is taken from the root's row.
    // The three bytes in front of "Immagine" are U+FFFC in UTF-8, and the preview leaves them out.
    const auto info = thread_root_of_row(state, "$reply");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->root_id, "$root");
    EXPECT_EQ(info->preview.sender, "Anna");
    EXPECT_EQ(info->preview.text, "Immagine");
    EXPECT_EQ(info->preview.event_id, "$root");
    EXPECT_EQ(info->replies, 4u);

    // A row with no thread_root is its own root, and the user's own messages are signed "Tu". An
    // event ID that isn't in the timeline gives no result.
    EXPECT_EQ(thread_root_of_row(state, "$own")->preview.sender, "Tu");
    EXPECT_FALSE(thread_root_of_row(state, "$missing"));

    // With the root's row gone, the reply still yields a result, because it carries the root's ID
    // itself. Only the preview and the reply count are empty.
    state.history.rows.erase(state.history.rows.begin());
    const auto orphan = thread_root_of_row(state, "$reply");
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan->preview, ThreadRootPreview{});
    EXPECT_EQ(orphan->replies, 0u);
}

TEST(TimelineQueries, ActionTargetIsTheNewestDeliveredEvent) {
    auto state = measured_state(3);
    timeline_merge_echoes(state, {pending_echo("t1")}, true);
    // The pending echo is the last row, but it has no event on the server yet, so the search goes
    // on to "$e2".
    EXPECT_EQ(action_target_row(state), event_id("$e2"));
}

TEST(TimelineDemo, PrependAppendAndLocalRows) {
    auto history = empty_history();
    history.rows = {};
    auto state = new_timeline_state(std::move(history), false);
    timeline_demo_append(state);
    timeline_demo_append(state);
    measure_all(state);
    // The two rows hold 200 px, so with 50 px visible the end is at 150 and the view at 104. It is
    // too far from the end to follow, which the append after the prepend relies on.
    state.list.set_viewport_height(50.0f);
    state.list.scroll_to(1, 4.0f);
    timeline_demo_prepend(state);
    // The prepend adds 25 rows to the two, and the top moves by as many, from 1 to 26.
    EXPECT_EQ(state.list.item_count(), 27u);
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{26, 4.0f}));
    timeline_demo_append(state);
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{26, 4.0f}));
    // A message written locally brings the view to the end even though it stood higher up: 27
    // rows, one appended and this one make 29.
    timeline_append_local(state, "ciao");
    EXPECT_EQ(state.list.item_count(), 29u);
    EXPECT_EQ(state.list.logical_scroll_top(), (ListTop{29, 0.0f}));
    EXPECT_EQ(state.history.rows.back().identity.id, "demo-local-1");
}

} // namespace
} // namespace pomeli
