// The rail's model: its entries, the edit panel's cursor, moves, drops and show/hide with what
// they save, the keys that open and close the panel, and the labels and badges it paints.
#include "dezazo-rurodir/src/room_list/rail_view.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// Checks the rail's model by calling its functions directly, with no window or key events. The
// edit tests start from a sidebar with spaces A, B and C, pass rail state, sidebar, account and
// directory in one context, and then compare the resulting rows, often along with the layout read
// back from disk. Edits reach the caller's state through that context, so the tables of edits
// build a new Fixture for each case, while the focus table reuses one and sets the focus again
// each time. Panel keys, labels and badges are plain functions from input to result.
constexpr AccountId account = 3;

// A room list with the spaces A, B and C (in that order from the engine) and one room.
Sidebar three_spaces() {
    Sidebar sidebar = new_sidebar(account);
    for (std::string id : {"A", "B", "C"}) {
        RoomSummary space = testrooms::joined_room(account, id, "Spazio " + id);
        space.is_space = true;
        apply_room_updated(sidebar, std::move(space));
    }
    // A plain room, not marked as a space, so it must not turn up among the rows; the expected
    // lists name only A, B and C.
    apply_room_updated(sidebar, testrooms::joined_room(account, "!r:x", "Stanza"));
    return sidebar;
}

// Lists the edit panel's rows in order, with "-" after a hidden one, so {"A", "B-", "C"} means B
// is hidden but keeps its place. The entry for all conversations has no key and is skipped, which
// makes index 0 the first space.
std::vector<std::string> rows_of(const RailViewState& rail, const Sidebar& sidebar) {
    std::vector<std::string> rows;
    for (const auto& entry : rail_entries(rail, sidebar, account))
        if (entry.choice.key)
            rows.push_back(entry.choice.key->room_id + (entry.hidden ? "-" : ""));
    return rows;
}

// Holds what a context needs, with a directory of its own, so layouts saved by one case are not
// read by the next. The temp member is declared first because config is built from its path, and
// it is destroyed last.
struct Fixture {
    Fixture() { config = temp.path() / "config"; }
    RailContext context() { return RailContext{rail, sidebar, account, config}; }
    // Reads the file again instead of looking at the state in memory, so a change that was applied
    // but not written is noticed.
    RailLayouts saved() const { return load_rail_layouts(*config); }

    pomeli::testing::TempDir temp;
    std::optional<std::filesystem::path> config;
    RailViewState rail;
    Sidebar sidebar = three_spaces();
};

// Slots are the gaps around the rows: three rows have slots 0 to 3, and slot n lies above row n. A
// on slot 3 ends at index 2, since taking it out moves B and C up. Slots 1 and 2 both border B, so
// either leaves it in place.
TEST(RailEdit, DropsOnSlotsMoveTheRowAndAlwaysSave) {
    struct Case {
        std::string_view name;
        std::size_t row;
        std::size_t slot;
        std::vector<std::string> want;
        std::vector<std::string> saved_order;
    };
    const Case cases[] = {
        {"A on the end slot", 0, 3, {"B", "C", "A"}, {"B", "C", "A"}},
        {"C on slot 0", 2, 0, {"C", "A", "B"}, {"C", "A", "B"}},
        {"B on its own slot", 1, 1, {"A", "B", "C"}, {}},
        {"B on the slot below it", 1, 2, {"A", "B", "C"}, {}},
        {"a slot past the end is the end slot", 0, 9, {"B", "C", "A"}, {"B", "C", "A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        drop_rail_entry(f.context(), c.row, c.slot);
        EXPECT_EQ(rows_of(f.rail, f.sidebar), c.want);
        // Even a drop that changes nothing stores and saves the account's layout.
        const RailLayouts saved = f.saved();
        // Stops here if the account has no entry, because at() on the next line would throw.
        ASSERT_TRUE(saved.contains(account));
        // A drop in place leaves the saved order empty: the engine's order is not written down
        // until a row really moves.
        EXPECT_EQ(saved.at(account).order, c.saved_order);
    }
    Fixture f;
    // The rows are 0 to 2, so 3 is one past the last. Unlike a drop in place, this stores no entry
    // for the account at all.
    drop_rail_entry(f.context(), 3, 0);
    EXPECT_TRUE(f.saved().empty()) << "a stale row index changes nothing";
}

// Plain arrows move only the cursor; with shift or alt they move the row, and the cursor goes
// along with it. Both stop at the ends. A cursor of 7 over three rows is taken as 2, so shift+up
// swaps C with B and leaves the cursor at 1.
TEST(RailEdit, KeysMoveTheCursorAndTheRowUnderIt) {
    struct Case {
        std::string_view name;
        std::size_t cursor;
        std::string_view key;
        bool shift;
        bool alt;
        std::vector<std::string> want;
        std::size_t cursor_after;
    };
    const Case cases[] = {
        {"down moves the cursor", 0, "down", false, false, {"A", "B", "C"}, 1},
        {"down on the last row stays", 2, "down", false, false, {"A", "B", "C"}, 2},
        {"up on the first row stays", 0, "up", false, false, {"A", "B", "C"}, 0},
        {"shift+up on the first row moves nothing", 0, "up", true, false, {"A", "B", "C"}, 0},
        {"shift+down moves the row down", 0, "down", true, false, {"B", "A", "C"}, 1},
        {"alt+up moves the row up", 2, "up", false, true, {"A", "C", "B"}, 1},
        {"a cursor past the rows acts on the last", 7, "up", true, false, {"A", "C", "B"}, 1},
        {"enter hides the row", 1, "enter", false, false, {"A", "B-", "C"}, 1},
        {"shift+space hides the row", 2, "space", true, false, {"A", "B", "C-"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.rail.edit_cursor = c.cursor;
        // True means the key was taken, even when nothing could move, as with up on the first row.
        // The last argument marks a key that is being held down.
        EXPECT_TRUE(rail_edit_key(f.context(), c.key, c.shift, c.alt, false));
        EXPECT_EQ(rows_of(f.rail, f.sidebar), c.want);
        EXPECT_EQ(f.rail.edit_cursor, c.cursor_after);
    }
    Fixture f;
    EXPECT_TRUE(rail_edit_key(f.context(), "enter", false, false, true));
    EXPECT_EQ(rows_of(f.rail, f.sidebar), (std::vector<std::string>{"A", "B", "C"}))
        << "a held enter does not toggle again";
    // Enter with alt is not a toggle and is left to others, as is a key the panel does not know.
    EXPECT_FALSE(rail_edit_key(f.context(), "enter", false, true, false));
    EXPECT_FALSE(rail_edit_key(f.context(), "x", false, false, false));
}

TEST(RailEdit, WithoutSpacesTheKeysDoNothing) {
    Fixture f;
    // Replaces the sidebar before a context is made from the fixture, leaving no rows for an index
    // to point at.
    f.sidebar = new_sidebar(account);
    for (std::string_view key : {"down", "up", "enter"})
        rail_edit_key(f.context(), key, key == "up", false, false);
    // Only "up" is sent with shift, so the loop tries a cursor step, a row move and a toggle. None
    // may push the cursor off 0 or create a layout for the account.
    EXPECT_EQ(f.rail.edit_cursor, 0u);
    EXPECT_TRUE(f.rail.rail_layouts.empty());
}

TEST(RailEdit, FirstEditsOfAnAccountWithoutALayout) {
    // The first move names every space in its new order; a first toggle writes no order.
    Fixture moved;
    // The last argument is the distance to move: row 2 by -2 lands at 0, which gives C, A, B.
    edit_rail_layout(moved.context(), 2, RailEdit::move, -2);
    EXPECT_EQ(moved.saved().at(account), (RailLayout{{"C", "A", "B"}, {}}));
    Fixture toggled;
    edit_rail_layout(toggled.context(), 1, RailEdit::toggle, 0);
    EXPECT_EQ(toggled.saved().at(account), (RailLayout{{}, {"B"}}));
    // The account id becomes the JSON key as text, and the empty order is still written out.
    EXPECT_EQ(serialize_rail_layouts(toggled.saved()), R"({"3":{"order":[],"hidden":["B"]}})");
}

TEST(RailEdit, HidingTheFilteringSpaceShowsAllRoomsAndShowingItDoesNotFilterAgain) {
    Fixture f;
    ASSERT_TRUE(set_space_filter(f.sidebar, RoomKey{"B", account}));
    edit_rail_layout(f.context(), 1, RailEdit::toggle, 0);
    EXPECT_FALSE(f.sidebar.space_filter);
    // A hidden space keeps its row, so index 1 is still B and the same call shows it again.
    edit_rail_layout(f.context(), 1, RailEdit::toggle, 0);
    EXPECT_FALSE(f.sidebar.space_filter);
    EXPECT_EQ(rows_of(f.rail, f.sidebar), (std::vector<std::string>{"A", "B", "C"}));
    // Hiding another space keeps the filter.
    ASSERT_TRUE(set_space_filter(f.sidebar, RoomKey{"B", account}));
    edit_rail_layout(f.context(), 0, RailEdit::toggle, 0);
    EXPECT_EQ(f.sidebar.space_filter, (RoomKey{"B", account}));
}

TEST(RailEdit, UnknownDirectoriesKeepTheEditInMemoryOnly) {
    RailViewState rail;
    Sidebar sidebar = three_spaces();
    // With no directory there is nowhere to save, so the edit must show in the rail state alone.
    const std::optional<std::filesystem::path> none;
    edit_rail_layout(RailContext{rail, sidebar, account, none}, 0, RailEdit::toggle, 0);
    EXPECT_EQ(rows_of(rail, sidebar), (std::vector<std::string>{"A-", "B", "C"}));
}

// No key at all stands for the entry of all conversations, which comes first. Moves skip the
// hidden B, so tab from A goes to C. When tab leaves the rail at either end, the focus stays on
// the entry it left.
TEST(RailFocus, CursorKeysOverTheVisibleEntriesAndActivation) {
    Fixture f;
    edit_rail_layout(f.context(), 1, RailEdit::toggle, 0); // B hidden
    const auto visible = visible_rail_entries(f.rail, f.sidebar, account);
    ASSERT_EQ(visible.size(), 3u); // all, A, C
    struct Case {
        std::string_view name;
        std::optional<RoomKey> from;
        std::string_view key;
        bool shift;
        RailCursorKey want;
        std::optional<RoomKey> to;
    };
    const RoomKey a{"A", account};
    const RoomKey c{"C", account};
    const Case cases[] = {
        {"down from all", std::nullopt, "down", false, RailCursorKey::moved, a},
        {"up from all stays", std::nullopt, "up", false, RailCursorKey::moved, std::nullopt},
        {"end", std::nullopt, "end", false, RailCursorKey::moved, c},
        {"home", c, "home", false, RailCursorKey::moved, std::nullopt},
        {"down at the last stays", c, "down", false, RailCursorKey::moved, c},
        {"tab moves on", a, "tab", false, RailCursorKey::moved, c},
        {"tab at the last leaves", c, "tab", false, RailCursorKey::leave_forward, c},
        {"shift+tab at the first leaves", std::nullopt, "tab", true, RailCursorKey::leave_backward,
         std::nullopt},
        {"a hidden focused entry counts as the first", RoomKey{"B", account}, "down", false,
         RailCursorKey::moved, a},
        {"other keys are not the rail's", a, "left", false, RailCursorKey::not_mine, a},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Set for each case because the call below changes it.
        f.rail.focused = k.from;
        EXPECT_EQ(rail_cursor_key(f.rail, visible, k.key, k.shift), k.want);
        EXPECT_EQ(f.rail.focused, k.to);
    }

    f.rail.focused = c;
    // Activation goes by the focused entry: a space becomes the filter, and the first entry clears
    // it.
    EXPECT_TRUE(activate_rail_entry(f.context()));
    EXPECT_EQ(f.sidebar.space_filter, c);
    f.rail.focused = RoomKey{"B", account}; // hidden since: all conversations instead
    EXPECT_TRUE(activate_rail_entry(f.context()));
    EXPECT_FALSE(f.sidebar.space_filter);
}

TEST(RailEditOpenKey, WhereTheFocusGoesAndWhetherThePanelStaysOpen) {
    using S = RailEditFocus;
    using T = RailFocusTarget;
    struct Case {
        std::string_view name;
        S situation;
        bool open;
        std::string_view key;
        bool shift;
        // Where the focus goes and whether the panel is open afterwards; empty when the key is not
        // handled in that situation.
        std::optional<std::pair<T, bool>> want;
    };
    const Case cases[] = {
        {"button tab", S::edit_button, false, "tab", false, {{T::main_key_target, false}}},
        {"button shift+tab", S::edit_button, true, "tab", true, {{T::rail, true}}},
        {"button enter opens", S::edit_button, false, "enter", false, {{T::edit_panel, true}}},
        {"button space closes", S::edit_button, true, "space", false, {{T::edit_button, false}}},
        {"button escape", S::edit_button, false, "escape", false, {{T::edit_button, false}}},
        {"button other key", S::edit_button, true, "down", false, std::nullopt},
        {"panel escape", S::edit_panel, true, "escape", false, {{T::edit_button, false}}},
        {"panel tab stays", S::edit_panel, true, "tab", true, {{T::edit_panel, true}}},
        {"main target escape closes",
         S::main_key_target,
         true,
         "escape",
         false,
         {{T::edit_button, false}}},
        {"main target escape, panel closed", S::main_key_target, false, "escape", false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = rail_edit_open_key(c.situation, c.open, c.key, c.shift);
        // Both must be present or both empty before either is read; when both are empty there is
        // nothing more to compare.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->target, c.want->first);
            EXPECT_EQ(got->edit_open, c.want->second);
        }
    }
}

TEST(RailPainting, ShortLabelsAndBadges) {
    struct Label {
        std::string_view label;
        std::string_view want;
    };
    // Two spaces of one prefix must still be told apart: a long label takes a second line, and
    // one too long for that shows its end, where such names differ.
    const Label labels[] = {
        {"abcdefghij", "abcdefghij"},
        {"abcdefghijk", "abcdefghij\nk"},
        {"\u4F60\u597D\u4E16\u754C\u4F60\u597D", "\u4F60\u597D\u4E16\u754C\u4F60\n\u597D"},
        {"Casa mia bella", "Casa mia\nbella"},
        {"perf100 space 1", "perf100\nspace 1"},
        {"perf100 space 2", "perf100\nspace 2"},
        {"perf100-space-alpha-1", "perf100-sp\n\u2026e-alpha-1"},
        {"perf100-space-alpha-2", "perf100-sp\n\u2026e-alpha-2"},
        {"Squadra di progetto numero 12", "Squadra di\n\u2026numero 12"},
        {"         xx", "xx"},
        {"", ""},
    };
    for (const auto& l : labels) {
        SCOPED_TRACE(l.label);
        // A line holds ten columns and a Chinese character takes two, so five fit. Breaks fall at
        // a space where one is in reach. For "perf100-space-alpha-1" the first line takes ten
        // characters and eleven remain, so the second shows an ellipsis and the last nine.
        EXPECT_EQ(rail_short_label(l.label), l.want);
    }
    struct Badge {
        std::uint64_t unread;
        std::string_view want;
    };
    // Counts are exact up to 99, and zero gives no text.
    const Badge badges[] = {{0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {5000, "99+"}};
    for (const auto& b : badges) {
        SCOPED_TRACE(b.unread);
        EXPECT_EQ(rail_badge_text(b.unread), b.want);
    }
}

} // namespace
} // namespace pomeli
