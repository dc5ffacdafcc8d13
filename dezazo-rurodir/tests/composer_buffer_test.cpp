// Taking a draft for sending, and the attachment the composer hands to the outbox.
#include "dezazo-rurodir/src/composer/composer_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pomeli {
namespace {

ComposerBuffer draft_with_history(std::string text) {
    ComposerBuffer buffer;
    buffer.undo.push_back(ComposerSnapshot{"", {}});
    buffer.redo.push_back(ComposerSnapshot{"x", {1, 1}});
    buffer.selection = ComposerRange{text.size(), text.size()};
    buffer.text = std::move(text);
    return buffer;
}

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
        const ComposerBuffer before = buffer;
        EXPECT_EQ(take_composer_text(buffer, false), c.want);
        if (c.want) {
            ComposerBuffer emptied;
            EXPECT_EQ(buffer, emptied);
        } else {
            EXPECT_EQ(buffer, before);
        }
    }
}

TEST(TakeComposerText, NewlineGoesAtTheSelectionUnderTheCap) {
    ComposerBuffer buffer = draft_with_history("ab");
    buffer.selection = ComposerRange{1, 2};
    EXPECT_EQ(take_composer_text(buffer, true), std::nullopt);
    EXPECT_EQ(buffer.text, "a\n");
    EXPECT_EQ(buffer.selection, (ComposerRange{2, 2}));
    ASSERT_EQ(buffer.undo.size(), 2u);
    EXPECT_EQ(buffer.undo.back(), (ComposerSnapshot{"ab", {1, 2}}));
    EXPECT_TRUE(buffer.redo.empty());

    ComposerBuffer full;
    full.text = std::string(composer_text_cap, 'a');
    full.selection = ComposerRange{3, 3};
    const ComposerBuffer before = full;
    EXPECT_EQ(take_composer_text(full, true), std::nullopt);
    EXPECT_EQ(full, before);

    // One byte below the cap takes the line break and lands exactly on it.
    ComposerBuffer almost;
    almost.text = std::string(composer_text_cap - 1, 'a');
    (void)take_composer_text(almost, true);
    EXPECT_EQ(almost.text.size(), composer_text_cap);
    EXPECT_EQ(almost.text.front(), '\n');
}

TEST(TakeComposerText, NewlineDropsTheOldestOfAFullUndoHistory) {
    ComposerBuffer buffer;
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

    const auto voice = outbox_attachment(
        ComposerAttachment{"nota-vocale.wav", {3}, VoiceClip{{0.5f, 1.0f}, 2500}});
    ASSERT_TRUE(voice.waveform);
    EXPECT_EQ(*voice.waveform, (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(voice.duration_ms, 2500u);
}

} // namespace
} // namespace pomeli
