// The composer's model: drafts kept per room, its keys in the order the palette, the
// suggestions and the editor take them, tab stops and focus, the send step, the platform's
// text input and keeping the caret in view.
#include "dezazo-rurodir/src/composer/composer_view.hpp"

#include "dezazo-rurodir/src/composer/mentions.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace pomeli::composer_view {
namespace {

// The two keys differ in the room ID alone, so a draft that turns up in the wrong room shows the
// ID was not told apart.
const RoomKey room_a{"!a:example.org", 1};
const RoomKey room_b{"!b:example.org", 1};

// "ctrl+shift+z" and the like.
ComposerKey press(std::string_view chord) {
    // Takes one modifier off the front per turn: "ctrl+shift+z" sets control, then shift, and
    // leaves "z" as the name.
    ComposerKey key;
    while (true) {
        const std::size_t plus = chord.find('+');
        // A "+" in last place is the key itself, not a separator, so "ctrl++" means control with
        // the plus key.
        if (plus == std::string_view::npos || plus + 1 == chord.size())
            break;
        const std::string_view modifier = chord.substr(0, plus);
        if (modifier == "ctrl")
            key.control = true;
        else if (modifier == "alt")
            key.alt = true;
        else if (modifier == "shift")
            key.shift = true;
        chord.remove_prefix(plus + 1);
    }
    key.name = chord;
    return key;
}

// An online composer for room A whose editor holds the keyboard, with `text` typed as one
// edit and the caret at its end.
ComposerView typed(std::string_view text, bool online = true) {
    ComposerView view = create_composer_view(room_a, default_palette(), online);
    focus_composer(view);
    // An empty text is not pasted at all, so apart from its focus the view stays as it was
    // created.
    if (!text.empty())
        paste_composer_text(view, text);
    return view;
}

// Stands in for a recording; the composer only holds and drops it.
std::shared_ptr<VoiceRecording> fake_recording(const std::shared_ptr<int>& owner) {
    // Uses the aliasing constructor of shared_ptr: the result shares the owner's count but points
    // at the int as if it were a recording. It must never be dereferenced. A weak_ptr to the owner
    // then tells when the composer let go.
    return std::shared_ptr<VoiceRecording>(owner, reinterpret_cast<VoiceRecording*>(owner.get()));
}

// Lines of 20 px, characters 8 px wide (bytes, for the ASCII drafts these tests use).
class LineLayout final : public ComposerTextLayout {
  public:
    // `hit` is the index that index_for_point() gives for every point, so a test can choose one
    // that lies outside the text.
    explicit LineLayout(std::string text, std::uint64_t hit = 0)
        : text_(std::move(text)), hit_(hit) {}
    std::optional<ComposerPoint> position_for_index(std::uint64_t index) const override {
        if (index > text_.size())
            return std::nullopt;
        const std::string before = text_.substr(0, index);
        const auto line = static_cast<float>(std::ranges::count(before, '\n'));
        const std::size_t newline = before.rfind('\n');
        const auto column =
            static_cast<float>(newline == std::string::npos ? index : index - newline - 1);
        return ComposerPoint{column * 8, line * 20};
    }
    std::uint64_t index_for_point(ComposerPoint) const override { return hit_; }

  private:
    std::string text_;
    std::uint64_t hit_;
};

TEST(ComposerRooms, EachRoomKeepsItsDraftSelectionAndHistory) {
    ComposerView view = typed("ciao");
    // A second paste makes a second undo step, which the undo further down needs to show that the
    // history came back too.
    paste_composer_text(view, " a tutti");
    move_cursor(view, 2, false);
    // Selects bytes 2 to 4 with the caret at 4, so the parked state is more than a bare caret at
    // the end.
    move_cursor(view, 4, true);
    const ComposerBuffer a_before = view.buffer;

    reset_composer(view, room_b);
    EXPECT_EQ(view.room, room_b);
    // A room without a draft starts from an empty buffer, undo history included, and takes nothing
    // over from the room just left.
    EXPECT_EQ(view.buffer, ComposerBuffer{});
    paste_composer_text(view, "altro");

    reset_composer(view, room_a);
    EXPECT_EQ(view.buffer, a_before);
    EXPECT_EQ(view.cursor, 4u);
    // Takes back " a tutti" and nothing else, so the two edits are still separate steps after the
    // trip through the other room.
    undo_composer(view.buffer);
    EXPECT_EQ(view.buffer.text, "ciao");

    reset_composer(view, room_b);
    EXPECT_EQ(view.buffer.text, "altro");
    // The map holds the parked rooms only. The open room's draft lives in `view.buffer` and its
    // entry is removed on opening, so there are never two copies that could drift apart.
    EXPECT_EQ(view.drafts.count(room_a), 1u);
    EXPECT_EQ(view.drafts.count(room_b), 0u);
}

TEST(ComposerRooms, ARoomsOwnStateGoesEvenWhenTheSameRoomOpensAgain) {
    ComposerView view = typed("ciao");
    auto owner = std::make_shared<int>(0);
    view.recording = fake_recording(owner);
    const std::weak_ptr<int> recording = owner;
    // With the local pointer gone, the view holds the last reference, and `recording` expires
    // exactly when the reset drops it.
    owner.reset();
    // From here on each field gets a value it does not have after a reset, so one that the reset
    // forgets is noticed below.
    view.attachment = ComposerAttachment{"a.pdf", {1}, std::nullopt};
    view.members = {RoomMember{"@anna:example.org", "Anna", std::nullopt}};
    view.mentions = {Mention{"@anna:example.org", "@Anna"}};
    view.notice = notice_not_attachable;
    view.emoji_open = true;
    view.dragging = true;
    view.text_layout = std::make_shared<LineLayout>("ciao");
    view.editor_scroll.offset = -40;
    view.buffer.marked_range = ComposerRange{0, 4};

    reset_composer(view, room_a);
    EXPECT_EQ(view.buffer.text, "ciao");
    EXPECT_TRUE(view.buffer.marked_range) << "the same room keeps its composition";
    EXPECT_TRUE(recording.expired());
    EXPECT_FALSE(view.recording);
    EXPECT_FALSE(view.attachment);
    EXPECT_TRUE(view.members.empty());
    EXPECT_TRUE(view.mentions.empty());
    EXPECT_FALSE(view.notice);
    EXPECT_FALSE(view.emoji_open);
    EXPECT_FALSE(view.dragging);
    EXPECT_FALSE(view.text_layout);
    EXPECT_EQ(view.editor_scroll, EditorScroll{});

    // Parked, the composition ends: its input method talks to the other room's draft now.
    reset_composer(view, room_b);
    // The text typed in the composition survives the round trip; only its marking is lost.
    reset_composer(view, room_a);
    EXPECT_EQ(view.buffer.text, "ciao");
    EXPECT_FALSE(view.buffer.marked_range);
}

TEST(ComposerKeys, EditorKeysChangeTheDraftAndTheCaret) {
    // `anchor` is the fixed end of the selection and `cursor` the moving one. The wanted selection
    // has its smaller offset first, whichever way it was made.
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t anchor;
        std::uint64_t cursor;
        const char* key;
        bool handled;
        std::string want_text;
        ComposerRange want_selection;
    };
    // The emoji takes four bytes, so the draft is six long and the emoji covers bytes 1 to 5. A
    // caret anywhere between would split it.
    const std::string grin = "a\U0001F600b";
    // In "uno\ndue" the break is byte 3, so the first line ends at 3 and the second runs from 4 to
    // 7. An unhandled key must leave text and selection alone, since it goes on to someone else: a
    // letter, for one, comes back as text input.
    const Case cases[] = {
        {"backspace deletes the character before", "ciao", 4, 4, "backspace", true, "cia", {3, 3}},
        {"backspace deletes a whole emoji", grin, 5, 5, "backspace", true, "ab", {1, 1}},
        {"backspace deletes the selection", "ciao", 1, 3, "backspace", true, "co", {1, 1}},
        {"delete removes the character after", grin, 1, 1, "delete", true, "ab", {1, 1}},
        {"shift left extends from the caret", "ciao", 4, 4, "shift+left", true, "ciao", {3, 4}},
        {"left on a selection goes to its start", "ciao", 1, 3, "left", true, "ciao", {1, 1}},
        {"right on a selection goes to its end", "ciao", 3, 1, "right", true, "ciao", {3, 3}},
        {"left steps over an emoji", grin, 5, 5, "left", true, grin, {1, 1}},
        {"alt does not change left", "ciao", 2, 2, "alt+left", true, "ciao", {1, 1}},
        {"right stays at the end", "ciao", 4, 4, "right", true, "ciao", {4, 4}},
        {"home goes to the caret's line", "uno\ndue", 6, 6, "home", true, "uno\ndue", {4, 4}},
        {"end goes to the caret's line", "uno\ndue", 1, 1, "end", true, "uno\ndue", {3, 3}},
        {"shift end selects to the line's end",
         "uno\ndue",
         4,
         4,
         "shift+end",
         true,
         "uno\ndue",
         {4, 7}},
        {"control home goes to the draft's start",
         "uno\ndue",
         6,
         6,
         "ctrl+home",
         true,
         "uno\ndue",
         {0, 0}},
        {"control end goes to the draft's end",
         "uno\ndue",
         1,
         1,
         "ctrl+end",
         true,
         "uno\ndue",
         {7, 7}},
        {"control a selects all", "ciao", 2, 2, "ctrl+a", true, "ciao", {0, 4}},
        {"shift enter breaks the line", "ciao", 2, 2, "shift+enter", true, "ci\nao", {3, 3}},
        {"control x cuts", "ciao", 0, 2, "ctrl+x", true, "ao", {0, 0}},
        {"control left is no key of the editor", "ciao", 2, 2, "ctrl+left", false, "ciao", {2, 2}},
        {"control enter is no key of the editor",
         "ciao",
         2,
         2,
         "ctrl+enter",
         false,
         "ciao",
         {2, 2}},
        {"up is no key of the editor", "uno\ndue", 6, 6, "up", false, "uno\ndue", {6, 6}},
        {"a letter arrives as text input", "ciao", 4, 4, "q", false, "ciao", {4, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComposerView view = typed(c.text);
        // The first move drops any selection and sets the anchor, the second extends from it.
        // Equal offsets give a plain caret.
        move_cursor(view, c.anchor, false);
        move_cursor(view, c.cursor, true);
        const auto outcome = composer_key_down(view, press(c.key));
        EXPECT_EQ(outcome.handled, c.handled);
        // None of these keys may send, shift+enter included, which only breaks the line.
        EXPECT_FALSE(outcome.send);
        EXPECT_EQ(view.buffer.text, c.want_text);
        EXPECT_EQ(view.buffer.selection, c.want_selection);
    }
}

TEST(ComposerKeys, StepAndDeleteWholeVisibleCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t caret;
        const char* key;
        std::string want_text;
        ComposerRange want_selection;
    };
    // Four letters and a two-byte mark make six bytes. The accented letter starts at 3, so one key
    // has to cover three bytes.
    const std::string accented = "cafe\u0301";          // e and a combining acute
    // Two letters, then two code points of four bytes each: the emoji with its tone covers bytes 2
    // to 10.
    const std::string thumb = "ok\U0001F44D\U0001F3FD"; // thumbs up, medium skin tone
    // Three people of four bytes, tied by two joiners of three bytes, make 18 bytes that move and
    // go as one.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // Each flag is a pair of four-byte code points, so the only inner stop is 8. The four look
    // alike to a simple rule, and their pairing has to be counted from the start of the run, in
    // both directions.
    const std::string flags = "\U0001F1EE\U0001F1F9\U0001F1EB\U0001F1F7"; // Italy, France
    // Three code points of three bytes each, nine in all, drawn as a single syllable.
    const std::string jamo = "\u1100\u1161\u11A8"; // one Hangul syllable in jamo
    const Case cases[] = {
        {"backspace takes a letter with its mark", accented, 6, "backspace", "caf", {3, 3}},
        {"delete takes a letter with its mark", accented, 3, "delete", "caf", {3, 3}},
        {"left steps over a letter with its mark", accented, 6, "left", accented, {3, 3}},
        {"backspace takes an emoji with its skin tone", thumb, 10, "backspace", "ok", {2, 2}},
        {"shift left selects an emoji with its skin tone", thumb, 10, "shift+left", thumb, {2, 10}},
        {"backspace takes a whole family", "x" + family, 19, "backspace", "x", {1, 1}},
        {"right steps over a whole family", family + "x", 0, "right", family + "x", {18, 18}},
        {"delete takes a whole family", family + "x", 0, "delete", "x", {0, 0}},
        {"backspace takes one of two flags", flags, 16, "backspace", flags.substr(0, 8), {8, 8}},
        {"left steps over one of two flags", flags, 16, "left", flags, {8, 8}},
        {"right steps over one of two flags", flags, 0, "right", flags, {8, 8}},
        {"backspace takes a syllable made of jamo", "a" + jamo, 10, "backspace", "a", {1, 1}},
        {"right steps over a syllable made of jamo", jamo + "a", 0, "right", jamo + "a", {9, 9}},
        {"backspace takes one plain letter", "ciao", 3, "backspace", "cio", {2, 2}},
        {"delete takes one plain letter", "ciao", 1, "delete", "cao", {1, 1}},
        {"right steps one plain letter", "ciao", 1, "right", "ciao", {2, 2}},
        {"backspace takes a line break", "uno\ndue", 4, "backspace", "unodue", {3, 3}},
        {"backspace at the start takes nothing", thumb, 0, "backspace", thumb, {0, 0}},
        {"left at the start stays", flags, 0, "left", flags, {0, 0}},
        {"delete at the end takes nothing", flags, 16, "delete", flags, {16, 16}},
        {"right at the end stays", family, 18, "right", family, {18, 18}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComposerView view = typed(c.text);
        move_cursor(view, c.caret, false);
        EXPECT_TRUE(composer_key_down(view, press(c.key)).handled);
        EXPECT_EQ(view.buffer.text, c.want_text);
        EXPECT_EQ(view.buffer.selection, c.want_selection);
        // Shift+left leaves the caret at the start of what it selected: 2 for the selection 2 to
        // 10. In the other cases both ends are equal. The string_view makes this a comparison of
        // characters rather than of pointers.
        EXPECT_EQ(view.cursor, c.key == std::string_view("shift+left") ? c.want_selection.start
                                                                       : c.want_selection.end);
    }
}

TEST(ComposerKeys, AVisibleCharacterLongerThanAKeyReadsIsCutAtACharacterBoundary) {
    // A letter under a thousand three-byte combining marks, amid enough text that a key reads
    // only part of the draft: each key still moves or deletes, and leaves whole characters.
    std::string marks;
    for (int i = 0; i < 1000; ++i)
        marks += "\u20D7";
    // The marks take 3000 bytes and the whole draft 4201. The letter is byte 600, and its last
    // mark ends at 3601.
    const std::string text = std::string(600, 'x') + "a" + marks + std::string(600, 'y');
    const std::uint64_t letter = 600;
    const std::uint64_t after = letter + 1 + marks.size();
    for (const std::string_view key : {"left", "right", "backspace", "delete"}) {
        SCOPED_TRACE(key);
        ComposerView view = typed(text);
        // Backward keys start behind the last mark and forward keys before the letter, so each has
        // the whole long character ahead of it.
        const bool backward = key == "left" || key == "backspace";
        move_cursor(view, backward ? after : letter, false);
        EXPECT_TRUE(composer_key_down(view, press(key)).handled);
        // Where the cut falls is left open. It must not land inside a three-byte mark, which would
        // leave broken UTF-8 behind.
        EXPECT_TRUE(mx::is_valid_utf8(view.buffer.text));
        if (key == "left" || key == "right") {
            EXPECT_EQ(view.buffer.text, text);
            // The caret has to move at all; a key that found no boundary in the part it read must
            // not get stuck.
            EXPECT_NE(view.cursor, backward ? after : letter);
        } else {
            EXPECT_LT(view.buffer.text.size(), text.size());
        }
    }
}

TEST(ComposerKeys, DeletingAtAnEndIsStillAnEdit) {
    for (const char* key : {"backspace", "delete"}) {
        SCOPED_TRACE(key);
        ComposerView view = typed("ciao");
        undo_composer(view.buffer);
        redo_composer(view.buffer);
        move_cursor(view, std::string_view(key) == "backspace" ? 0 : 4, false);
        // Counted after the caret has been placed, so that the one step more below can come from
        // the key alone.
        const std::size_t steps = view.buffer.undo.size();
        EXPECT_TRUE(composer_key_down(view, press(key)).handled);
        EXPECT_EQ(view.buffer.text, "ciao");
        // The key removes nothing, but it is recorded like any edit, and the next undo takes back
        // this empty step first.
        EXPECT_EQ(view.buffer.undo.size(), steps + 1);
        EXPECT_TRUE(view.buffer.redo.empty());
    }
}

TEST(ComposerKeys, UndoRedoAndTheClipboard) {
    ComposerView view = typed("uno");
    paste_composer_text(view, " due");
    EXPECT_TRUE(composer_key_down(view, press("ctrl+z")).handled);
    EXPECT_EQ(view.buffer.text, "uno");
    EXPECT_TRUE(composer_key_down(view, press("ctrl+shift+z")).handled);
    EXPECT_EQ(view.buffer.text, "uno due");
    (void)composer_key_down(view, press("ctrl+z"));
    EXPECT_TRUE(composer_key_down(view, press("ctrl+y")).handled);
    EXPECT_EQ(view.buffer.text, "uno due");
    EXPECT_EQ(view.cursor, 7u);

    // Without a selection the key is still used up but hands out no text, so the caller has
    // nothing with which to overwrite the clipboard.
    const auto nothing_selected = composer_key_down(view, press("ctrl+c"));
    EXPECT_TRUE(nothing_selected.handled);
    EXPECT_FALSE(nothing_selected.copy);
    // Extends from 7 back to 4, which selects "due". Copying leaves that selection in place, and
    // the paste below replaces it.
    move_cursor(view, 4, true);
    EXPECT_EQ(composer_key_down(view, press("ctrl+c")).copy, "due");
    // The model never reads the clipboard. It only asks for a paste, and the caller then passes
    // the text to paste_composer_text(), as the test does next.
    const auto paste = composer_key_down(view, press("ctrl+v"));
    EXPECT_TRUE(paste.handled);
    EXPECT_TRUE(paste.paste);
    paste_composer_text(view, "tre");
    EXPECT_EQ(view.buffer.text, "uno tre");
}

TEST(ComposerKeys, AKeyFromAnOlderDrawingIsDropped) {
    ComposerView view = typed("ciao");
    // Stands for the generation a listener captured when it was drawn. The paste that follows
    // moves the generation on, so the capture is out of date.
    const auto drawn = capture_send_generation(view);
    paste_composer_text(view, "!");
    const ComposerBuffer before = view.buffer;
    // Had the old key been let through, it would have deleted the "!" that the drawing it belongs
    // to never showed.
    EXPECT_FALSE(composer_key_listener(view, drawn, press("backspace")).handled);
    EXPECT_EQ(view.buffer, before);
    EXPECT_TRUE(
        composer_key_listener(view, capture_send_generation(view), press("backspace")).handled);
    EXPECT_EQ(view.buffer.text, "ciao");
}

TEST(ComposerKeys, ComposingTakesNoEditorKeys) {
    ComposerView view = typed("ciao");
    // Marks "x" as text still being composed. Until that ends, keys belong to the input method, so
    // even enter and tab are passed on unhandled.
    replace_and_mark_text_in_range(view, std::nullopt, "x", std::nullopt);
    const ComposerBuffer before = view.buffer;
    for (const char* key : {"backspace", "left", "enter", "ctrl+z", "tab"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(composer_key_down(view, press(key)).handled);
        EXPECT_EQ(view.buffer, before);
    }
}

TEST(ComposerSendKey, OnlineKeepsTheDraftOfflineTakesIt) {
    // `want_send` is the text handed to the caller, if any, and `text_after` what then remains in
    // the draft.
    struct Case {
        const char* name;
        bool online;
        std::string text;
        bool attachment;
        std::optional<std::string> want_send;
        std::string text_after;
    };
    // Online, the draft stays until the window has really taken it, so a refused send loses
    // nothing; offline, this step takes the text itself. The text goes out untrimmed, and
    // blankness only decides whether there is anything to send. An attachment makes up for a blank
    // text online but not offline.
    const Case cases[] = {
        {"online keeps the draft for the window", true, " ciao ", false, " ciao ", " ciao "},
        {"offline gives the draft up", false, " ciao ", false, " ciao ", ""},
        {"a blank draft sends nothing", true, " \n ", false, std::nullopt, " \n "},
        {"an attachment goes with a blank caption", true, " ", true, " ", " "},
        {"offline ignores the attachment", false, "", true, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComposerView view = typed(c.text, c.online);
        if (c.attachment)
            view.attachment = ComposerAttachment{"a.pdf", {1}, std::nullopt};
        const auto generation = view.send_generation->generation;
        const auto outcome = composer_key_down(view, press("enter"));
        EXPECT_TRUE(outcome.handled);
        // Reduces the outcome to its text, so "nothing sent" and "wrong text" are caught by the
        // same comparison.
        EXPECT_EQ(outcome.send ? std::optional(outcome.send->text) : std::nullopt, c.want_send);
        EXPECT_EQ(view.buffer.text, c.text_after);
        // Enter moves the generation by one even when nothing is sent, so a listener drawn before
        // the key press is out of date either way.
        EXPECT_EQ(view.send_generation->generation, generation + 1);
    }
}

TEST(ComposerSendStep, MentionsGoOnlyWhenQueuedAndAnUntakenAttachmentComesBack) {
    ComposerView view = typed("ciao @Anna ");
    view.mentions = {Mention{"@anna:example.org", "@Anna"}};
    view.attachment = ComposerAttachment{"a.pdf", {1}, std::nullopt};
    std::vector<Mention> handed;

    // Plays a window that declines. It sees the attachment and the mentions but returns false,
    // after which the view must hold both again.
    const auto refuse = [&](ComposerBuffer&, std::optional<ComposerAttachment>& attachment,
                            std::vector<Mention>& mentions) {
        EXPECT_TRUE(attachment);
        // Copied, because the reference is good only during the call.
        handed = mentions;
        return false;
    };
    EXPECT_FALSE(send_composer_draft(view, refuse));
    EXPECT_EQ(handed, view.mentions);
    EXPECT_EQ(view.mentions.size(), 1u);
    EXPECT_TRUE(view.attachment);

    // Plays a window that accepts: emptying the attachment marks it as taken, and the result tells
    // whether the draft gave up any text.
    const auto queue = [](ComposerBuffer& draft, std::optional<ComposerAttachment>& attachment,
                          std::vector<Mention>&) {
        attachment.reset();
        return take_composer_text(draft, false).has_value();
    };
    EXPECT_TRUE(send_composer_draft(view, queue));
    // The callback left the mentions alone and was never given the caret, so clearing the one and
    // setting the other back to 0 is up to the send step.
    EXPECT_TRUE(view.mentions.empty());
    EXPECT_FALSE(view.attachment);
    EXPECT_EQ(view.buffer.text, "");
    EXPECT_EQ(view.cursor, 0u);
}

TEST(ComposerTabStops, FollowTheButtonsShownAndTheDraft) {
    using F = ComposerFocus;
    // This is also the order in which Tab visits them.
    const std::vector<F> all{F::editor, F::emoji_toggle, F::attach, F::record, F::submit};
    EXPECT_EQ(composer_tab_stops(typed("ciao")), all);
    // A blank draft cannot be sent, so the send button is no stop.
    EXPECT_EQ(composer_tab_stops(typed(" ")),
              (std::vector<F>{F::editor, F::emoji_toggle, F::attach, F::record}));
    // Offline, the emoji, attachment and recording buttons drop out, and a draft with text can
    // still be sent.
    EXPECT_EQ(composer_tab_stops(typed("ciao", false)), (std::vector<F>{F::editor, F::submit}));

    ComposerView recording = typed("ciao");
    const auto owner = std::make_shared<int>(0);
    recording.recording = fake_recording(owner);
    // A running recording takes away the same three stops as being offline.
    EXPECT_EQ(composer_tab_stops(recording), (std::vector<F>{F::editor, F::submit}));

    ComposerView composing = typed("ciao");
    replace_and_mark_text_in_range(composing, std::nullopt, "x", std::nullopt);
    // With "x" still being composed, the draft has text but is not ready to send, so the list ends
    // at the recording button.
    EXPECT_EQ(composer_tab_stops(composing).back(), F::record);
}

TEST(ComposerTabStops, TabWalksThemAndLeavesAtEitherEnd) {
    ComposerView view = typed("ciao");
    // On the first stop the key is left unhandled and the focus unchanged, so the surrounding
    // window can move on to whatever comes before the composer.
    EXPECT_FALSE(composer_key_down(view, press("shift+tab")).handled);
    EXPECT_EQ(view.focus, ComposerFocus::editor);
    for (ComposerFocus next : {ComposerFocus::emoji_toggle, ComposerFocus::attach,
                               ComposerFocus::record, ComposerFocus::submit}) {
        EXPECT_TRUE(composer_key_down(view, press("tab")).handled);
        EXPECT_EQ(view.focus, next);
    }
    EXPECT_TRUE(composer_focus_at_end(view));
    // The same at the other end: past the last stop, Tab belongs to the window again.
    EXPECT_FALSE(composer_key_down(view, press("tab")).handled);
    EXPECT_TRUE(composer_key_down(view, press("shift+tab")).handled);
    EXPECT_EQ(view.focus, ComposerFocus::record);
    // Keys on a button are the button's own.
    EXPECT_FALSE(composer_key_down(view, press("backspace")).handled);
    EXPECT_EQ(view.buffer.text, "ciao");
    // With control held, Tab is not part of this walk, even from a stop that has neighbours on
    // both sides.
    EXPECT_FALSE(composer_key_down(view, press("ctrl+tab")).handled);
}

TEST(ComposerFocusState, TheSendButtonLosesFocusOnceTheDraftChanges) {
    ComposerView view = typed("ciao");
    // Enters the composer from behind, as shift+tab from the next widget would; with text in the
    // draft the last stop is the send button.
    focus_composer_last(view);
    EXPECT_EQ(view.focus, ComposerFocus::submit);
    EXPECT_TRUE(composer_has_focus(view));
    paste_composer_text(view, "!");
    // The focus counts as lost as soon as the draft changes, before refresh_submit_focus() has
    // cleared the field. Enter on the button therefore cannot send a text other than the one it
    // was focused for.
    EXPECT_FALSE(composer_has_focus(view));
    refresh_submit_focus(view);
    EXPECT_FALSE(view.focus);
    EXPECT_FALSE(composer_has_focus(view));

    focus_composer(view);
    // The same edit with the editor focused, where a user who is typing must not lose the
    // keyboard.
    paste_composer_text(view, "!");
    refresh_submit_focus(view);
    EXPECT_EQ(view.focus, ComposerFocus::editor) << "only the send button's focus goes";
}

TEST(ComposerEmoji, PaletteKeysWrapAndEnterInserts) {
    ComposerView view = typed("ciao ");
    toggle_emoji_palette(view);
    ASSERT_TRUE(view.emoji_open);
    // The highlight starts at 0 of 32 entries, so one step back wraps to 31. Up and down move by a
    // single entry, just as left and right do, not by a row.
    EXPECT_TRUE(composer_key_down(view, press("up")).handled);
    EXPECT_EQ(view.emoji_selected, 31u);
    EXPECT_TRUE(composer_key_down(view, press("right")).handled);
    EXPECT_EQ(view.emoji_selected, 0u);
    (void)composer_key_down(view, press("left"));
    EXPECT_TRUE(composer_key_down(view, press("down")).handled);
    EXPECT_EQ(view.emoji_selected, 0u);
    (void)composer_key_down(view, press("down"));

    // Keys the palette does not use still edit the draft.
    EXPECT_TRUE(composer_key_down(view, press("backspace")).handled);
    EXPECT_EQ(view.buffer.text, "ciao");
    EXPECT_TRUE(view.emoji_open);

    EXPECT_TRUE(composer_key_down(view, press("enter")).handled);
    EXPECT_FALSE(view.emoji_open);
    EXPECT_EQ(view.buffer.text, "ciao\U0001F601");
    EXPECT_EQ(view.cursor, view.buffer.text.size());

    toggle_emoji_palette(view);
    // Opening the palette again starts at the first entry instead of the 1 it was closed on.
    EXPECT_EQ(view.emoji_selected, 0u);
    EXPECT_TRUE(composer_key_down(view, press("escape")).handled);
    EXPECT_FALSE(view.emoji_open);
    EXPECT_EQ(view.buffer.text, "ciao\U0001F601");
}

TEST(ComposerEmoji, APickInsertsAtTheSelectionAndFocusesTheEditor) {
    ComposerView view = typed("ciao");
    move_cursor(view, 0, false);
    move_cursor(view, 4, true);
    // Puts the focus on the toggle button, as after a click on it, to show that a pick brings it
    // back to the editor.
    view.focus = ComposerFocus::emoji_toggle;
    view.emoji_open = true;
    pick_emoji(view, 31);
    EXPECT_EQ(view.buffer.text, "\u2615");
    EXPECT_FALSE(view.emoji_open);
    EXPECT_EQ(view.focus, ComposerFocus::editor);

    const auto generation = view.send_generation->generation;
    // Entry 31 is the last, so 32 inserts nothing. The generation moves by one all the same.
    pick_emoji(view, 32);
    EXPECT_EQ(view.buffer.text, "\u2615");
    EXPECT_EQ(view.send_generation->generation, generation + 1);

    // The input method still owns the marked "x". An emoji inserted now would change text it is
    // working on, so the pick is dropped.
    replace_and_mark_text_in_range(view, std::nullopt, "x", std::nullopt);
    pick_emoji(view, 0);
    EXPECT_EQ(view.buffer.text, "\u2615x") << "no emoji into a running composition";
}

TEST(ComposerTextInput, AnswersInUtf16Offsets) {
    // The platform counts in UTF-16 units and the draft in bytes: the emoji is four bytes but two
    // units, so "b" is at byte 5 and unit 3.
    ComposerView view = typed("a\U0001F600b");
    move_cursor(view, 5, false);
    // Extends backwards from 5 to 1. The range is given in ascending order, units 1 to 3, and the
    // flag says that the caret is at its start.
    move_cursor(view, 1, true);
    EXPECT_EQ(selected_text_range(view), (SelectedTextRange{{1, 3}, true}));
    EXPECT_FALSE(marked_text_range(view));

    // Unit 2 falls between the two halves of the emoji. The start is moved back to 1 so that the
    // whole character is returned, and `adjusted` reports the range really used.
    const TextForRange inside = text_for_range(view, Utf16Range{2, 4});
    EXPECT_EQ(inside.text, "\U0001F600b");
    EXPECT_EQ(inside.adjusted, (Utf16Range{1, 4}));
    // A range that ends before it starts has no text, while an end past the draft, like the 99
    // below, is cut back to its length.
    EXPECT_FALSE(text_for_range(view, Utf16Range{3, 1}).text);
    EXPECT_EQ(text_for_range(view, Utf16Range{3, 99}).text, "b");

    // The second range is relative to the inserted text: "ni" goes in at unit 4, so its offset 2
    // puts the caret at 4 + 2 = 6.
    replace_and_mark_text_in_range(view, Utf16Range{4, 4}, "ni", Utf16Range{2, 2});
    EXPECT_EQ(marked_text_range(view), (Utf16Range{4, 6}));
    EXPECT_EQ(selected_text_range(view), (SelectedTextRange{{6, 6}, false}));
    // With no range given, the text replaces the marked "ni" and ends the composition, which is
    // how an input method commits its choice.
    replace_text_in_range(view, std::nullopt, "\u4F60");
    EXPECT_EQ(view.buffer.text, "a\U0001F600b\u4F60");
    EXPECT_FALSE(marked_text_range(view));

    replace_and_mark_text_in_range(view, std::nullopt, "x", std::nullopt);
    // Ends the composition but keeps its text, unlike a commit, which replaces it.
    unmark_text(view);
    EXPECT_FALSE(marked_text_range(view));
    EXPECT_EQ(view.buffer.text, "a\U0001F600b\u4F60x");
}

TEST(ComposerTextInput, ARefusedInputAtTheCapStillMovesTheGeneration) {
    // The draft is filled to exactly the cap, so a single further byte is refused and the buffer,
    // its undo history included, stays as it was.
    ComposerView view = typed(std::string(composer_text_cap, 'x'));
    const ComposerBuffer before = view.buffer;
    const auto generation = view.send_generation->generation;
    replace_text_in_range(view, std::nullopt, "y");
    EXPECT_EQ(view.buffer, before);
    EXPECT_EQ(view.send_generation->generation, generation + 1);
}

TEST(ComposerTextInput, PositionsComeFromTheLastLayout) {
    ComposerView view = typed("uno\ndue");
    // Before the first paint there is no layout to ask, so both questions have no answer rather
    // than a made-up one.
    EXPECT_FALSE(bounds_for_range(view, Utf16Range{5, 5}));
    EXPECT_FALSE(character_index_for_point(view, ComposerPoint{0, 0}));
    (void)reveal_cursor_after_paint(view, std::make_shared<LineLayout>("uno\ndue", 99));
    // Unit 5 is the second character of the second line, at (8, 20). The box is a caret 2 px wide
    // at the start of the range; its width does not follow the two characters, which would make
    // 16.
    EXPECT_EQ(bounds_for_range(view, Utf16Range{5, 7}), (ComposerBox{8, 20, 2, 20}));
    // The layout answers 99 for every point, and the result is cut back to the seven units of the
    // draft.
    EXPECT_EQ(character_index_for_point(view, ComposerPoint{500, 500}), 7u);
}

TEST(ComposerCaretReveal, ScrollsJustEnoughWithinTheRange) {
    // In EditorScroll the first number is the offset, negative once scrolled down, the second the
    // farthest it may go, and the last the visible height.
    struct Case {
        const char* name;
        std::uint64_t lines_before_caret;
        EditorScroll scroll;
        float want_offset;
        bool want_scrolled;
    };
    const Case cases[] = {
        {"caret visible", 1, {0, 100, 0, 60}, 0, false},
        {"caret below the area", 5, {0, 100, 0, 60}, -60, true},
        {"caret above the area", 0, {-40, 100, 40, 60}, 0, true},
        {"clamped to the largest offset", 9, {0, 30, 0, 60}, -30, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string(c.lines_before_caret, '\n') + "x";
        ComposerView view = typed(text);
        // Puts the caret behind the line breaks and before the "x", so its line number equals the
        // number of breaks.
        move_cursor(view, c.lines_before_caret, false);
        view.editor_scroll = c.scroll;
        EXPECT_EQ(reveal_cursor_after_paint(view, std::make_shared<LineLayout>(text)),
                  c.want_scrolled);
        EXPECT_EQ(view.editor_scroll.offset, c.want_offset);
        // The request is used up by this paint, and the layout is kept for the position queries
        // that come between paints.
        EXPECT_FALSE(view.scroll_to_cursor);
        EXPECT_TRUE(view.text_layout);
    }
    // Only when asked: a paint without a caret move keeps the scroll where the user left it.
    ComposerView view = typed(std::string(9, '\n'));
    (void)reveal_cursor_after_paint(view, std::make_shared<LineLayout>(view.buffer.text));
    view.editor_scroll = EditorScroll{0, 200, 0, 60};
    EXPECT_FALSE(reveal_cursor_after_paint(view, std::make_shared<LineLayout>(view.buffer.text)));
}

TEST(ComposerGeneration, StopsTheProgramRatherThanWrap) {
    ComposerView view = typed("");
    // One more step would wrap to 0, and a listener captured long ago could match the generation
    // again. EXPECT_DEATH runs the call in a child process, so this test survives the stop.
    view.send_generation->generation = std::numeric_limits<std::uint64_t>::max();
    EXPECT_DEATH(bump_send_generation(view), "Send generation exhausted");
}

TEST(ComposerGeneration, ListenersFindAComposerThatIsGone) {
    std::shared_ptr<SendGenerationCell> cell;
    {
        ComposerView view = typed("");
        // Sharing the cell keeps it alive after the composer, so a late listener can still read
        // `valid` instead of touching a view that is gone.
        cell = view.send_generation;
        // The cell goes along with the move and stays valid, since the composer lives on in
        // `moved`. It turns invalid once that one is destroyed at the end of the block.
        ComposerView moved = std::move(view);
        EXPECT_TRUE(cell->valid);
    }
    EXPECT_FALSE(cell->valid);
}

} // namespace
} // namespace pomeli::composer_view
