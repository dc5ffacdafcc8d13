// The text selection: placing, extending, key moves by whole characters, and generations.
#include "dezazo-rurodir/src/timeline/selection.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// The two identities differ in the event id alone, so a comparison that skips the id would take
// them for the same row.
const RowIdentity row_a{RowKind::event, "$a", "!r:x", 1};
const RowIdentity row_b{RowKind::event, "$b", "!r:x", 1};
// "è" and "€" are two and three bytes.
constexpr std::string_view text = "caffè €!";

TEST(TextSelection, NewAndClearedSelectionsTakeFreshGenerations) {
    auto selection = new_selection();
    EXPECT_EQ(selection.owner.kind, RowKind::none);
    const auto first = selection.generation;
    // Clearing takes a new, larger generation instead of resetting it, so a number remembered from
    // before the clear no longer matches.
    clear_selection(selection);
    EXPECT_GT(selection.generation, first);
}

// Offsets are bytes: "caff" takes 0 to 3, "è" 4 and 5, the space 6, "€" 7 to 9 and "!" 10, so the
// length is 11. Offset 5 would split "è" and moves back to 4, while 99 is cut to 11.
TEST(TextSelection, SetSnapsToTheCharacterStartAndClamps) {
    auto selection = new_selection();
    set_selection(selection, row_a, text, 5); // inside "è"
    EXPECT_EQ(selection.anchor, 4u);
    EXPECT_EQ(selection.head, 4u);
    set_selection(selection, row_a, text, 99);
    EXPECT_EQ(selection.head, text.size());
}

// A selection is bound to both the row and the text it was made over. If either differs there is
// no range, so old offsets are not applied to a text that has changed.
TEST(TextSelection, BelongsOnlyToTheSameRowAndText) {
    auto selection = new_selection();
    set_selection(selection, row_a, text, 0);
    extend_selection(selection, row_a, text, 4);
    EXPECT_EQ(selected_range(selection, row_a, text),
              (std::pair<std::uint64_t, std::uint64_t>{0, 4}));
    EXPECT_FALSE(selected_range(selection, row_b, text));
    EXPECT_FALSE(selected_range(selection, row_a, "other text"));
    // Extending from another row changes nothing.
    extend_selection(selection, row_b, text, 1);
    EXPECT_EQ(selection.head, 4u);
}

TEST(TextSelection, ExtendTakesAGenerationOnlyWhenTheRangeCollapses) {
    auto selection = new_selection();
    set_selection(selection, row_a, text, 2);
    const auto placed = selection.generation;
    extend_selection(selection, row_a, text, 6);
    EXPECT_EQ(selection.generation, placed);
    // Moving the head back to the anchor at 2 empties the range, and that is when a new generation
    // is taken; growing the range from 2 to 6 kept the old one.
    extend_selection(selection, row_a, text, 2);
    EXPECT_GT(selection.generation, placed);
}

TEST(TextSelection, KeysMoveByWholeCharacters) {
    struct Case {
        const char* name;
        std::uint64_t anchor;
        std::uint64_t head;
        std::string_view key;
        bool shift;
        bool handled;
        std::uint64_t want_anchor;
        std::uint64_t want_head;
        bool new_generation;
    };
    // A plain arrow on a range goes to the range's edge on that side instead of moving from the
    // head: 6 to 2, selected backwards, collapses to 2 on "left". Emptying a range takes a new
    // generation, while moving a bare caret or extending does not.
    const Case cases[] = {
        {"right over a two-byte character", 4, 4, "right", false, true, 6, 6, false},
        {"left back over it", 6, 6, "left", false, true, 4, 4, false},
        {"left over the three-byte euro", 10, 10, "left", false, true, 7, 7, false},
        {"left at the start stays", 0, 0, "left", false, true, 0, 0, false},
        {"right at the end stays", 11, 11, "right", false, true, 11, 11, false},
        {"shift right extends", 4, 4, "right", true, true, 4, 6, false},
        {"right collapses to the end", 2, 6, "right", false, true, 6, 6, true},
        {"left collapses to the start", 6, 2, "left", false, true, 2, 2, true},
        {"home", 5 - 1, 6, "home", true, true, 4, 0, false},
        {"end without shift moves both", 0, 0, "end", false, true, 11, 11, false},
        {"shift left back to the anchor collapses", 4, 6, "left", true, true, 4, 4, true},
        {"select all keeps the generation", 3, 3, "select-all", false, true, 0, 11, false},
        {"other keys are not handled", 3, 3, "up", false, false, 3, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto selection = new_selection();
        // This call binds the selection to the row and text, without which the key would be
        // refused. The two ends are then written directly, because set_selection places both at
        // the same offset.
        set_selection(selection, row_a, text, 0);
        selection.anchor = c.anchor;
        selection.head = c.head;
        // Read after the setup, so that the generation set_selection may have taken is not counted
        // as the key's doing.
        const auto before = selection.generation;
        EXPECT_EQ(select_key(selection, row_a, text, c.key, c.shift), c.handled);
        EXPECT_EQ(selection.anchor, c.want_anchor);
        EXPECT_EQ(selection.head, c.want_head);
        EXPECT_EQ(selection.generation != before, c.new_generation);
    }
}

TEST(TextSelection, KeysForAnotherRowAreNotHandled) {
    auto selection = new_selection();
    set_selection(selection, row_a, text, 0);
    // A selection bound to another row or to an earlier text leaves the key unhandled, the same
    // answer as for an unknown key.
    EXPECT_FALSE(select_key(selection, row_b, text, "end", false));
    EXPECT_FALSE(select_key(selection, row_a, "changed", "end", false));
}

} // namespace
} // namespace pomeli
