// The draft's edits under the size cap, its undo history and compositions, the UTF-16
// offsets the platform speaks, taking a draft for sending, and the attachment handed to the
// outbox.
#include "dezazo-rurodir/src/composer/composer_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli {
namespace {

// A draft with one state on each history stack, so a test can tell whether a call cleared, kept or
// added to them. The size is read before the text is moved away.
ComposerBuffer draft_with_history(std::string text) {
    ComposerBuffer buffer;
    buffer.undo.push_back(ComposerSnapshot{"", {}});
    buffer.redo.push_back(ComposerSnapshot{"x", {1, 1}});
    buffer.selection = ComposerRange{text.size(), text.size()};
    buffer.text = std::move(text);
    return buffer;
}

// "a", U+1F600, "b": 6 bytes, 4 UTF-16 units.
constexpr std::string_view a_grin_b = "a\U0001F600b";

// The same with empty histories. Selections are byte offsets, so a caret at the end equals
// text.size(), whatever characters the text holds.
ComposerBuffer draft_at_end(std::string text) {
    ComposerBuffer buffer;
    buffer.selection = ComposerRange{text.size(), text.size()};
    buffer.text = std::move(text);
    return buffer;
}

// Runs accepted and refused edits through one table. A refusal must leave the whole buffer equal
// to its copy, histories and selection included.
TEST(ReplaceComposerRange, AppliesOrRefusesWithoutAnyChange) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<ComposerRange> range;
        std::string replacement;
        std::optional<std::string> want; // none: refused
    };
    // Leaves room for one byte, so "y" fits and "yz" does not.
    const std::string almost_full(composer_text_cap - 1, 'x');
    // The cap applies to the resulting size: a full draft that swaps two bytes for two stays at
    // the cap and is accepted. In "a", grin, "b" the character boundaries are bytes 0, 1, 5 and 6,
    // so ends at 2 or 3 are refused while 1 to 5 is a whole character.
    const Case cases[] = {
        {"lands exactly on the cap", almost_full, std::nullopt, "y", almost_full + "y"},
        {"one byte past the cap", almost_full, std::nullopt, "yz", std::nullopt},
        {"a replacement at the cap that frees as much as it adds",
         std::string(composer_text_cap, 'x'), ComposerRange{0, 2}, "ab",
         "ab" + std::string(composer_text_cap - 2, 'x')},
        {"empty replacement deletes", "ciao", ComposerRange{1, 3}, "", "co"},
        {"start after end", "ciao", ComposerRange{3, 1}, "", std::nullopt},
        {"end past the text", "ciao", ComposerRange{2, 5}, "", std::nullopt},
        {"start inside a multi-byte character", std::string(a_grin_b), ComposerRange{2, 5}, "",
         std::nullopt},
        {"end inside a multi-byte character", std::string(a_grin_b), ComposerRange{1, 3}, "",
         std::nullopt},
        {"a whole multi-byte character", std::string(a_grin_b), ComposerRange{1, 5}, "-", "a-b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComposerBuffer buffer = draft_at_end(c.text);
        // Something to lose: an accepted edit must clear it and a refused one must keep it.
        buffer.redo.push_back(ComposerSnapshot{"later", {}});
        const ComposerBuffer before = buffer;
        EXPECT_EQ(replace_composer_range(buffer, c.range, c.replacement), c.want.has_value());
        if (!c.want) {
            EXPECT_EQ(buffer, before);
            continue;
        }
        EXPECT_EQ(buffer.text, *c.want);
        // The caret lands after the inserted bytes. Replacing bytes 1 to 5 with "-" puts it at 1 +
        // 1 = 2; with no range the start is the end of the draft, where the selection stood.
        const std::uint64_t caret =
            (c.range ? c.range->start : c.text.size()) + c.replacement.size();
        EXPECT_EQ(buffer.selection, (ComposerRange{caret, caret}));
        ASSERT_EQ(buffer.undo.size(), 1u);
        // The undo state pairs the old text with the old selection, so undoing also puts the caret
        // back.
        EXPECT_EQ(buffer.undo.back(), (ComposerSnapshot{c.text, before.selection}));
        EXPECT_TRUE(buffer.redo.empty());
    }
}

TEST(ReplaceComposerRange, WithoutARangeTakesTheCompositionThenTheSelection) {
    ComposerBuffer buffer = draft_at_end("abcdef");
    buffer.selection = ComposerRange{0, 1};
    // Differs from the selection on purpose. The composition wins, so "ef" becomes "X" and the old
    // selection of "a" is ignored; the caret then sits at byte 5, which is where "Y" goes.
    buffer.marked_range = ComposerRange{4, 6};
    ASSERT_TRUE(replace_composer_range(buffer, std::nullopt, "X"));
    EXPECT_EQ(buffer.text, "abcdX");
    EXPECT_FALSE(buffer.marked_range);
    ASSERT_TRUE(replace_composer_range(buffer, std::nullopt, "Y"));
    EXPECT_EQ(buffer.text, "abcdXY");
}

TEST(UndoComposer, KeepsTheLast32StatesAndAnEditAfterUndoForgetsRedo) {
    ComposerBuffer buffer;
    for (int i = 0; i < 33; ++i)
        ASSERT_TRUE(replace_composer_range(buffer, std::nullopt, "a"));
    // Thirty-three edits save the drafts of 0 to 32 letters, and the cap drops the empty one.
    EXPECT_EQ(buffer.undo.size(), composer_undo_cap);
    for (int i = 0; i < 33; ++i)
        undo_composer(buffer);
    // The empty draft before the first edit is the state that fell out.
    EXPECT_EQ(buffer.text, "a");
    // The 33rd undo found nothing left and pushed nothing, so redo holds as many states as were
    // undone.
    EXPECT_EQ(buffer.redo.size(), composer_undo_cap);

    // Two steps forward from "a" give "aaa". The edit after that starts a new branch, so the redo
    // below it changes nothing and one undo returns to "aaa".
    redo_composer(buffer);
    redo_composer(buffer);
    EXPECT_EQ(buffer.text, "aaa");
    EXPECT_EQ(buffer.selection, (ComposerRange{3, 3}));
    ASSERT_TRUE(replace_composer_range(buffer, std::nullopt, "b"));
    EXPECT_TRUE(buffer.redo.empty());
    redo_composer(buffer);
    EXPECT_EQ(buffer.text, "aaab");
    undo_composer(buffer);
    EXPECT_EQ(buffer.text, "aaa");
}

TEST(UndoComposer, EmptyHistoriesDoNothing) {
    ComposerBuffer buffer = draft_at_end("ciao");
    const ComposerBuffer before = buffer;
    undo_composer(buffer);
    redo_composer(buffer);
    EXPECT_EQ(buffer, before);
}

// Follows a composition from its first letter to the commit. Four replacements must leave a single
// undo state, the draft as it was before the first.
TEST(Composition, IsOneUndoStepWithTheEditThatStartedIt) {
    ComposerBuffer buffer = draft_at_end("x");
    buffer.redo.push_back(ComposerSnapshot{"later", {}});
    // An input method composes "ni", shows "你", then commits it.
    replace_and_mark_composer_range(buffer, std::nullopt, "n", std::nullopt);
    EXPECT_EQ(buffer.marked_range, (ComposerRange{1, 2}));
    EXPECT_TRUE(buffer.redo.empty());
    // With no range given, the marked text itself is replaced, so "ni" takes the place of "n" and
    // the mark grows from one byte to two.
    replace_and_mark_composer_range(buffer, std::nullopt, "ni", std::nullopt);
    EXPECT_EQ(buffer.marked_range, (ComposerRange{1, 3}));
    // The character is one UTF-16 unit but three bytes, so the mark becomes 1 to 4. The selection
    // is passed backwards, from unit 1 to unit 0, and comes out in ascending order over the same
    // bytes.
    replace_and_mark_composer_range(buffer, std::nullopt, "\u4F60", Utf16Range{1, 0});
    EXPECT_EQ(buffer.text, "x\u4F60");
    EXPECT_EQ(buffer.marked_range, (ComposerRange{1, 4}));
    EXPECT_EQ(buffer.selection, (ComposerRange{1, 4}));
    // Committing is an ordinary replacement with the same text: it ends the composition, puts the
    // caret after it and adds no undo state.
    ASSERT_TRUE(replace_composer_range(buffer, std::nullopt, "\u4F60"));
    EXPECT_FALSE(buffer.marked_range);
    EXPECT_EQ(buffer.selection, (ComposerRange{4, 4}));
    ASSERT_EQ(buffer.undo.size(), 1u);
    undo_composer(buffer);
    EXPECT_EQ(buffer.text, "x");
}

TEST(Composition, SelectionInsideTheReplacementCountsUtf16Units) {
    ComposerBuffer buffer = draft_at_end("x");
    // Units 1 to 3 of the grin's surrogate pair and "b": the start falls inside the pair.
    replace_and_mark_composer_range(buffer, std::nullopt, a_grin_b, Utf16Range{4, 2});
    // Unit offsets count from the start of the replacement. Unit 4 is its end at byte 6, and unit
    // 2 falls back to the grin's first byte, 1; the ends are put in order and shifted by the one
    // byte of "x", giving 2 to 7.
    EXPECT_EQ(buffer.selection, (ComposerRange{1 + 1, 1 + 6}));
}

TEST(Composition, EmptyReplacementDeletesAndEndsIt) {
    ComposerBuffer buffer = draft_at_end("abc");
    buffer.marked_range = ComposerRange{1, 3};
    replace_and_mark_composer_range(buffer, std::nullopt, "", std::nullopt);
    EXPECT_EQ(buffer.text, "a");
    EXPECT_FALSE(buffer.marked_range);
    EXPECT_EQ(buffer.selection, (ComposerRange{1, 1}));
}

TEST(Composition, ARefusedReplacementLeavesItRunning) {
    ComposerBuffer buffer = draft_at_end(std::string(composer_text_cap, 'x'));
    buffer.marked_range = ComposerRange{0, 1};
    const ComposerBuffer before = buffer;
    // Trading one byte for two would pass the cap by one. The mark, the selection and the
    // histories stay as they were, and the requested selection is not applied either.
    replace_and_mark_composer_range(buffer, std::nullopt, "yy", Utf16Range{0, 1});
    EXPECT_EQ(buffer, before);
}

TEST(Composition, UndoAndRedoEndIt) {
    ComposerBuffer buffer;
    ASSERT_TRUE(replace_composer_range(buffer, std::nullopt, "a"));
    replace_and_mark_composer_range(buffer, std::nullopt, "b", std::nullopt);
    // Removes the composed "b" in one step and drops the mark, which would otherwise point past
    // the shorter text.
    undo_composer(buffer);
    EXPECT_FALSE(buffer.marked_range);
    EXPECT_EQ(buffer.text, "a");
    select_composer_range(buffer, 1, 1);
    // An explicit range overrides the caret at 1, so "c" goes to the front. Redo later brings the
    // text back as "ca" but not as a running composition.
    replace_and_mark_composer_range(buffer, ComposerRange{0, 0}, "c", std::nullopt);
    ASSERT_TRUE(buffer.marked_range);
    undo_composer(buffer);
    redo_composer(buffer);
    EXPECT_EQ(buffer.text, "ca");
    EXPECT_FALSE(buffer.marked_range);
}

// The buffer starts with its selection at 0 to 0, so that value in the table means the call was
// ignored. The text is 6 bytes long: 6 is a valid caret and 7 is past the end.
TEST(SelectComposerRange, IgnoresInvertedAndMidCharacterRanges) {
    struct Case {
        const char* name;
        std::uint64_t start;
        std::uint64_t end;
        ComposerRange want;
    };
    const Case cases[] = {
        {"the emoji", 1, 5, {1, 5}},    {"a cursor at the end", 6, 6, {6, 6}},
        {"inverted", 5, 1, {0, 0}},     {"inside the emoji", 1, 3, {0, 0}},
        {"past the end", 0, 7, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComposerBuffer buffer;
        buffer.text = a_grin_b;
        select_composer_range(buffer, c.start, c.end);
        EXPECT_EQ(buffer.selection, c.want);
    }
}

TEST(Utf16Offsets, MapToByteOffsetsOfTheCharacterTheyFallIn) {
    // Indexed by UTF-16 unit. The grin takes units 1 and 2, so both give its first byte, 1; unit 3
    // is "b" at byte 5, unit 4 is the end at byte 6, and unit 5 is clamped to it.
    const std::uint64_t bytes_for_units[] = {0, 1, 1, 5, 6, 6};
    for (std::uint64_t units = 0; units < std::size(bytes_for_units); ++units) {
        SCOPED_TRACE(units);
        EXPECT_EQ(utf16_to_byte_range(a_grin_b, Utf16Range{units, units}).start,
                  bytes_for_units[units]);
    }
    // Each end on its own: a backwards range stays backwards.
    EXPECT_EQ(utf16_to_byte_range(a_grin_b, Utf16Range{4, 1}), (ComposerRange{6, 1}));
    // Offsets past the end of an empty text clamp to 0 instead of failing.
    EXPECT_EQ(utf16_to_byte_range("", Utf16Range{3, 9}), (ComposerRange{0, 0}));

    // Byte 5 follows "a" with one unit and the grin with two, hence unit 3.
    EXPECT_EQ(byte_to_utf16_range(a_grin_b, ComposerRange{5, 5}), (Utf16Range{3, 3}));
    EXPECT_EQ(byte_to_utf16_range(a_grin_b, ComposerRange{1, 6}), (Utf16Range{1, 4}));
    // Two- and three-byte characters are one unit each.
    EXPECT_EQ(byte_to_utf16_range("\u00E8\u4F60", ComposerRange{2, 5}), (Utf16Range{1, 2}));
}

// Passing false asks for the draft itself. It comes back untrimmed, or not at all when it is
// blank, locked or being composed.
TEST(TakeComposerText, TakesTheDraftAsTypedOrLeavesTheBufferAlone) {
    struct Case {
        const char* name;
        std::string text;
        bool locked;
        bool composing;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"word with a space each side kept whole", " ciao ", false, false, " ciao "},
        {"spaces and line breaks only", "  \n\t \n", false, false, std::nullopt},
        {"no-break and ideographic spaces only", "\u00A0\u3000", false, false, std::nullopt},
        {"empty draft", "", false, false, std::nullopt},
        {"locked while a reply is on its way", "ciao", true, false, std::nullopt},
        {"a composition runs", "ciao", false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComposerBuffer buffer = draft_with_history(c.text);
        buffer.locked = c.locked;
        if (c.composing)
            buffer.marked_range = ComposerRange{0, c.text.size()};
        // Copied after the lock and the mark are set, so the comparison also shows that a refusal
        // clears neither.
        const ComposerBuffer before = buffer;
        EXPECT_EQ(take_composer_text(buffer, false), c.want);
        if (c.want) {
            ComposerBuffer emptied;
            // Equal to a fresh buffer, so the seeded undo and redo states are gone as well and a
            // taken draft cannot be undone back into the composer.
            EXPECT_EQ(buffer, emptied);
        } else {
            EXPECT_EQ(buffer, before);
        }
    }
}

TEST(TakeComposerText, NewlineGoesAtTheSelectionUnderTheCap) {
    ComposerBuffer buffer = draft_with_history("ab");
    buffer.selection = ComposerRange{1, 2};
    // Passing true inserts a line break and yields no text to send. It replaces the selected "b",
    // leaving "a\n" with the caret at 2, and its undo state joins the seeded one.
    EXPECT_EQ(take_composer_text(buffer, true), std::nullopt);
    EXPECT_EQ(buffer.text, "a\n");
    EXPECT_EQ(buffer.selection, (ComposerRange{2, 2}));
    ASSERT_EQ(buffer.undo.size(), 2u);
    EXPECT_EQ(buffer.undo.back(), (ComposerSnapshot{"ab", {1, 2}}));
    EXPECT_TRUE(buffer.redo.empty());

    ComposerBuffer full;
    full.text = std::string(composer_text_cap, 'a');
    // An empty selection frees no bytes, so the line break would exceed the cap and is refused.
    full.selection = ComposerRange{3, 3};
    const ComposerBuffer before = full;
    EXPECT_EQ(take_composer_text(full, true), std::nullopt);
    EXPECT_EQ(full, before);

    // One byte below the cap takes the line break and lands exactly on it.
    ComposerBuffer almost;
    almost.text = std::string(composer_text_cap - 1, 'a');
    (void)take_composer_text(almost, true);
    EXPECT_EQ(almost.text.size(), composer_text_cap);
    // The selection was left at its default 0 to 0, so the line break goes to the front and not to
    // the end.
    EXPECT_EQ(almost.text.front(), '\n');
}

TEST(TakeComposerText, NewlineDropsTheOldestOfAFullUndoHistory) {
    ComposerBuffer buffer;
    // Numbered states show which one is dropped: "0" falls out, "1" becomes the oldest, and the
    // newest is the empty draft from before the line break.
    for (std::size_t i = 0; i < composer_undo_cap; ++i)
        buffer.undo.push_back(ComposerSnapshot{std::to_string(i), {}});
    (void)take_composer_text(buffer, true);
    ASSERT_EQ(buffer.undo.size(), composer_undo_cap);
    EXPECT_EQ(buffer.undo.front().text, "1");
    EXPECT_EQ(buffer.undo.back().text, "");
}

TEST(OutboxAttachment, OnlyAVoiceNoteCarriesWaveformAndDuration) {
    const auto file = outbox_attachment(ComposerAttachment{"a.pdf", {1, 2}, std::nullopt});
    EXPECT_EQ(file.file_name, "a.pdf");
    EXPECT_EQ(file.bytes, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_FALSE(file.waveform);

    // The clip's levels become the waveform and its 2500 the duration in milliseconds. The plain
    // file above has no clip, so its waveform stays unset.
    const auto voice = outbox_attachment(
        ComposerAttachment{"nota-vocale.wav", {3}, VoiceClip{{0.5f, 1.0f}, 2500}});
    ASSERT_TRUE(voice.waveform);
    EXPECT_EQ(*voice.waveform, (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(voice.duration_ms, 2500u);
}

} // namespace
} // namespace pomeli
