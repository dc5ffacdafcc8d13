// The composer's widget on the offscreen platform, driven as the user drives it: typing, the
// selection by keys and by the mouse, input-method compositions, undo and redo, Enter and
// Shift+Enter, the clipboard, the focus walk over its buttons, the emoji palette, the mention
// rows, the attachment row and the editor's growth and scroll.
#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/src/composer/mentions.hpp"
#include "dezazo-rurodir/src/composer/voice_recorder.hpp"
#include "dezazo-rurodir/tests/support/drawn_text.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pomeli::composer_view {
namespace {

// The composer's owner: records the keys the composer lets travel on.
class Owner : public QWidget {
  public:
    // Key codes in the order they arrived, with bare modifier presses left out, so a test can
    // compare the whole list exactly.
    std::vector<int> keys;

  protected:
    // Qt hands a key press to the parent when the focused widget ignores it, so what arrives here
    // is what the composer left unhandled. QTest sends a separate press for each modifier: without
    // the filter, Shift+Backtab would record Shift as well as Backtab. Accepting the event ends
    // its journey here.
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if (key != Qt::Key_Shift && key != Qt::Key_Control && key != Qt::Key_Meta &&
            key != Qt::Key_Alt)
            keys.push_back(key);
        event->accept();
    }
    // Qt offers Tab and Backtab to this function before the key handler. Returning false declines
    // the focus move, so the key goes on to keyPressEvent and is recorded.
    bool focusNextPrevChild(bool) override { return false; }
};

// One composer inside a shown and active owner window. The listeners capture this and the widget
// holds the address of view, so a Rig has to stay where it was built. The owner deletes the widget
// as its Qt child, which is why the pointer is a plain one.
struct Rig {
    // The order matters: the listeners and the view are set before the window is shown, and the
    // window must be active before Qt will grant keyboard focus. EXPECT is used because
    // GoogleTest's ASSERT macros return from the function, which a constructor does not allow.
    explicit Rig(bool online) {
        view = create_composer_view(domain::RoomKey{"!stanza:example.org", 1}, default_palette(),
                                    online);
        widget = new ComposerWidget(&owner);
        widget->set_listeners(ComposerWidgetListeners{
            .send = [this](ComposerSend s) { sent.push_back(s.text); },
            .height_changed = [this] { place(); },
        });
        widget->set_view(&view);
        owner.resize(640, 400);
        owner.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&owner));
        owner.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&owner));
        place();
        // This asks for the focus in the model; the render after it carries the request over to
        // Qt. The wait then keeps a test from typing before the editor has the keyboard.
        focus_composer(view);
        widget->render();
        EXPECT_TRUE(QTest::qWaitFor([&] { return editor().hasFocus(); }));
    }

    // At the bottom of its owner, as tall as it asks to be.
    void place() {
        // The bottom edge stays fixed, so a taller draft moves the top edge up. The height_changed
        // listener calls this too, which is how the geometry follows the text while a test types.
        const int h = widget->height_for(owner.width());
        widget->setGeometry(0, owner.height() - h, owner.width(), h);
    }
    QWidget& editor() { return widget->editor(); }
    // The search goes through the whole widget tree and returns null for an unknown name. A hidden
    // widget is still found, so a non-null result does not mean that it is on screen.
    QWidget* named(const QString& id) { return widget->findChild<QWidget*>(id); }
    // False for a widget that does not exist, one that is hidden, and one whose parent is hidden.
    // Use named() where the difference matters.
    bool shown(const QString& id) {
        QWidget* w = named(id);
        return w && w->isVisible();
    }
    // Read anew for each key, so typed text goes wherever the focus is at that moment, a button
    // included.
    QWidget* focused() { return QApplication::focusWidget(); }

    // Key clicks carrying their characters; QTest's own table knows only ASCII keys.
    void type(const QString& text) {
        // The loop goes by UTF-16 unit. The letter è is one unit above 0x80 and is sent as an
        // unknown key carrying its text. A character outside the basic plane would be split into
        // two halves, so the emoji tests use the clipboard or the palette instead.
        for (const QChar c : text) {
            if (c.unicode() < 0x80)
                QTest::keyClick(focused(), c.toLatin1());
            else
                QTest::sendKeyEvent(QTest::Click, focused(), Qt::Key_unknown, QString(c),
                                    Qt::NoModifier);
        }
    }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(focused(), k, modifiers);
    }
    // Where the editor shows the caret placed before byte `index`, once painted.
    QPoint point_of(std::uint64_t index) {
        // Painting brings text_layout up to date with the draft, so the position is read after it.
        editor().repaint();
        EXPECT_TRUE(view.text_layout);
        const auto at = view.text_layout->position_for_index(index);
        EXPECT_TRUE(at);
        // The scroll offset is zero or negative and shifts the text up. The 8 is the space above
        // the first line, and 10 is half of a 20 px line. Unscrolled, a caret on the second line
        // has y 20, giving 20 + 0 + 8 + 10 = 38, the middle of that line.
        return QPoint(static_cast<int>(at->x) + 1,
                      static_cast<int>(at->y + view.editor_scroll.offset) + 8 + 10);
    }
    // Sends one input-method event straight to the editor. A null commit leaves the commit string
    // unset, so only the composition changes; a null preedit with a null commit ends the
    // composition without text. A negative caret leaves out the cursor attribute.
    void ime(const QString& preedit, const QString& commit, int caret = -1) {
        QList<QInputMethodEvent::Attribute> attributes;
        if (caret >= 0)
            attributes << QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, caret, 1);
        QInputMethodEvent event(preedit, attributes);
        if (!commit.isNull())
            event.setCommitString(commit);
        QApplication::sendEvent(&editor(), &event);
    }

    Owner owner;
    ComposerView view;
    ComposerWidget* widget = nullptr;
    std::vector<std::string> sent;
};

// The range counts UTF-8 bytes and its end is exclusive; equal ends mean a bare caret.
ComposerRange selection(const ComposerView& view) {
    return view.buffer.selection;
}

TEST(ComposerWidget, TypingEditingKeysAndSelectionByKeys) {
    Rig rig(false);
    EXPECT_EQ(rig.editor().objectName(), "composer-editor");
    EXPECT_EQ(rig.widget->objectName(), "composer");
    rig.type(QString::fromUtf8("Ciao è"));
    EXPECT_EQ(rig.view.buffer.text, "Ciao \xC3\xA8");
    // "Ciao " takes five bytes and è takes two, so the caret stands at byte 7 after six
    // characters.
    EXPECT_EQ(selection(rig.view), (ComposerRange{7, 7}));

    rig.key(Qt::Key_Left, Qt::ShiftModifier);
    rig.key(Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(selection(rig.view), (ComposerRange{4, 7})) << "the two-byte letter is one step";
    // The first step went from 7 to 5 over è, the second from 5 to 4 over the space. Backspace
    // removes the selected three bytes at once.
    rig.key(Qt::Key_Backspace);
    EXPECT_EQ(rig.view.buffer.text, "Ciao");
    rig.key(Qt::Key_Home);
    rig.key(Qt::Key_Delete);
    EXPECT_EQ(rig.view.buffer.text, "iao");
    rig.key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selection(rig.view), (ComposerRange{0, 3}));
    rig.type("x");
    EXPECT_EQ(rig.view.buffer.text, "x") << "typing replaces the selection";
}

TEST(ComposerWidget, UndoRedoAndTheLineBreakKeys) {
    Rig rig(false);
    rig.type("ab");
    rig.key(Qt::Key_Return, Qt::ShiftModifier);
    rig.type("c");
    EXPECT_EQ(rig.view.buffer.text, "ab\nc");
    EXPECT_TRUE(rig.sent.empty()) << "shift+enter breaks the line and sends nothing";
    // The line break is an undo step of its own: the first undo takes away the "c" and the second
    // the break, leaving "ab".
    rig.key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(rig.view.buffer.text, "ab\n");
    rig.key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(rig.view.buffer.text, "ab");
    // Redo has two shortcuts, and each gets one of the two undone steps to bring back.
    rig.key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(rig.view.buffer.text, "ab\n");
    rig.key(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(rig.view.buffer.text, "ab\nc");
}

TEST(ComposerWidget, EnterSendsOfflineAtOnceAndOnlineKeepsTheDraftForTheWindow) {
    {
        // Offline the composer empties its own draft on sending, so the next text starts from
        // nothing.
        Rig rig(false);
        rig.type(" ciao ");
        rig.key(Qt::Key_Return);
        EXPECT_EQ(rig.sent, std::vector<std::string>{" ciao "}) << "sent as typed";
        EXPECT_EQ(rig.view.buffer.text, "");
        // Two spaces are a draft that is not empty yet has nothing to send. The count stays at the
        // one message sent above.
        rig.type("  ");
        rig.key(Qt::Key_Return);
        EXPECT_EQ(rig.sent.size(), 1u) << "a blank draft is not sent";
        EXPECT_FALSE(rig.shown("composer-emoji-toggle")) << "no tool buttons offline";
    }
    {
        // Online the listener gets the text, but the draft stays until the listener's side clears
        // it. This rig's listener merely records, so the text is still there.
        Rig rig(true);
        rig.type("ciao");
        rig.key(Qt::Key_Return);
        EXPECT_EQ(rig.sent, std::vector<std::string>{"ciao"});
        EXPECT_EQ(rig.view.buffer.text, "ciao") << "the window's send step clears it once queued";
    }
}

TEST(ComposerWidget, ACompositionIsUnderlinedUnsendableAndOneUndoStepWithItsCommit) {
    Rig rig(true);
    rig.type("a");
    // The composition goes into the buffer at the caret, after the one byte of "a", and is marked
    // there as bytes 1 to 3.
    rig.ime("ka", QString(), 2);
    EXPECT_EQ(rig.view.buffer.text, "aka");
    ASSERT_TRUE(rig.view.buffer.marked_range);
    EXPECT_EQ(*rig.view.buffer.marked_range, (ComposerRange{1, 3}));
    rig.key(Qt::Key_Return);
    EXPECT_TRUE(rig.sent.empty()) << "nothing is sent while a composition runs";
    // Paints once while the marked range exists, so that the drawing of a running composition is
    // exercised too.
    rig.editor().repaint();

    // The commit replaces the marked "ka". The new letter takes three bytes in the buffer but one
    // UTF-16 unit, so the caret is at byte 4 there and at position 2 for the input method.
    rig.ime(QString(), QString::fromUtf8("か"));
    EXPECT_EQ(rig.view.buffer.text, "a\xE3\x81\x8B");
    EXPECT_FALSE(rig.view.buffer.marked_range);
    EXPECT_EQ(rig.editor().inputMethodQuery(Qt::ImCursorPosition).toInt(), 2)
        << "positions are in UTF-16 units";
    EXPECT_EQ(rig.editor().inputMethodQuery(Qt::ImSurroundingText).toString(),
              QString::fromUtf8("aか"));
    rig.key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(rig.view.buffer.text, "a") << "the composition and its commit are one step";

    // A composition given up leaves nothing behind.
    rig.ime("xy", QString());
    // Empty preedit and no commit: the marked "xy" must leave the buffer together with its range.
    rig.ime(QString(), QString());
    EXPECT_EQ(rig.view.buffer.text, "a");
    EXPECT_FALSE(rig.view.buffer.marked_range);
}

TEST(ComposerWidget, TheMouseSetsTheCaretShiftClickExtendsAndDraggingSelects) {
    Rig rig(false);
    rig.type("uno due tre");
    // Byte 4 is just before "due" and byte 7 just after it, so the two clicks enclose that word.
    QTest::mouseClick(&rig.editor(), Qt::LeftButton, {}, rig.point_of(4));
    EXPECT_EQ(selection(rig.view), (ComposerRange{4, 4}));
    QTest::mouseClick(&rig.editor(), Qt::LeftButton, Qt::ShiftModifier, rig.point_of(7));
    EXPECT_EQ(selection(rig.view), (ComposerRange{4, 7})) << "from the first click's place";

    // Both points are taken before the press because point_of repaints the editor, which would
    // otherwise happen in the middle of the drag.
    const QPoint from = rig.point_of(0);
    const QPoint to = rig.point_of(3);
    QTest::mousePress(&rig.editor(), Qt::LeftButton, {}, from);
    // In a Qt move event the button is none, since no button changed, while the held buttons carry
    // the left one. That held button is what tells a drag from a plain hover.
    QMouseEvent move(QEvent::MouseMove, QPointF(to), rig.editor().mapToGlobal(QPointF(to)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&rig.editor(), &move);
    QTest::mouseRelease(&rig.editor(), Qt::LeftButton, {}, to);
    EXPECT_EQ(selection(rig.view), (ComposerRange{0, 3}));
    EXPECT_FALSE(rig.view.dragging);
}

TEST(ComposerWidget, CopyCutAndPasteGoThroughTheClipboard) {
    Rig rig(false);
    rig.type("ciao mondo");
    // Selects "do", the last two letters. Copying must keep the selection, since the cut below
    // works on the same one and leaves "ciao mon".
    rig.key(Qt::Key_Left, Qt::ShiftModifier);
    rig.key(Qt::Key_Left, Qt::ShiftModifier);
    rig.key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "do");
    rig.key(Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(rig.view.buffer.text, "ciao mon");
    // The emoji is two UTF-16 units in the clipboard and four bytes in the buffer, so the paste
    // has to convert it whole.
    QGuiApplication::clipboard()->setText(QString::fromUtf8(" \U0001F600 fine"));
    rig.key(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(rig.view.buffer.text, "ciao mon \xF0\x9F\x98\x80 fine");
}

TEST(ComposerWidget, TabWalksTheStopsAndLeavesAtTheEnds) {
    Rig rig(true);
    rig.type("x");
    // The stops after the editor, in walking order. The draft holds a letter, so the send button
    // is there as the last one.
    const char* order[] = {"composer-emoji-toggle", "composer-attach", "composer-record",
                           "composer-submit"};
    for (const char* id : order) {
        rig.key(Qt::Key_Tab);
        ASSERT_NE(rig.focused(), nullptr);
        EXPECT_EQ(rig.focused()->objectName(), id);
    }
    // The last stop does not take this Tab, so it reaches the owner. The focus stays on the send
    // button, and the Backtab that follows steps from there to the record button.
    rig.key(Qt::Key_Tab);
    EXPECT_EQ(rig.owner.keys, std::vector<int>{Qt::Key_Tab}) << "past the last stop";
    rig.key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(rig.focused()->objectName(), "composer-record");
    ASSERT_TRUE(rig.view.focus);
    EXPECT_EQ(*rig.view.focus, ComposerFocus::record) << "the model follows Qt's focus";
    rig.type("z");
    EXPECT_EQ(rig.view.buffer.text, "x") << "a button takes no text";
    // The Tab from above is still in the list; emptying it lets the next check compare for exactly
    // one Backtab.
    rig.owner.keys.clear();

    // A click on the editor brings the keyboard back to it.
    QTest::mouseClick(&rig.editor(), Qt::LeftButton, {}, rig.point_of(1));
    EXPECT_EQ(rig.focused(), &rig.editor());
    rig.key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(rig.owner.keys, std::vector<int>{Qt::Key_Backtab}) << "before the first stop";
}

TEST(ComposerWidget, TheSendButtonShowsOnlyForSomethingToSendAndSendsOnClick) {
    Rig rig(true);
    // Found even while hidden, so the same pointer serves for the blank draft and for the
    // attachment.
    QWidget* submit = rig.named("composer-submit");
    ASSERT_NE(submit, nullptr);
    rig.type(" ");
    rig.key(Qt::Key_Return, Qt::ShiftModifier);
    QTest::mouseClick(submit, Qt::LeftButton);
    EXPECT_TRUE(rig.sent.empty()) << "a blank draft's button takes no click";
    // The attachment is written straight into the model, so the redraw count is raised by hand and
    // a render follows before anything is checked.
    rig.view.attachment = ComposerAttachment{"foto.png", {1, 2, 3}, std::nullopt};
    ++rig.view.redraws;
    rig.widget->render();
    EXPECT_TRUE(rig.shown("composer-attachment-remove"));
    QTest::mouseClick(submit, Qt::LeftButton);
    // The text goes out as it is, a space and a line break, because the attachment is what makes
    // the draft sendable.
    EXPECT_EQ(rig.sent, std::vector<std::string>{" \n"}) << "an attachment alone can be sent";
    EXPECT_EQ(rig.focused(), &rig.editor());

    // Sending online left the attachment in place, so its remove button can still be clicked.
    QTest::mouseClick(rig.named("composer-attachment-remove"), Qt::LeftButton);
    EXPECT_FALSE(rig.view.attachment);
    EXPECT_FALSE(rig.shown("composer-attachment-remove"));
}

TEST(ComposerWidget, TheEmojiPaletteInsertsTheCellClicked) {
    Rig rig(true);
    QTest::mouseClick(rig.named("composer-emoji-toggle"), Qt::LeftButton);
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(rig.shown(QStringLiteral("composer-emoji:%1").arg(i))) << i;
    // Opening the palette selects the first cell.
    EXPECT_EQ(rig.view.emoji_selected, 0u);
    QTest::mouseClick(rig.named("composer-emoji:5"), Qt::LeftButton);
    EXPECT_EQ(rig.view.buffer.text, "\xF0\x9F\x98\x8D");
    EXPECT_FALSE(rig.shown("composer-emoji:0")) << "the palette closes";
    EXPECT_EQ(rig.focused(), &rig.editor());
}

TEST(ComposerWidget, MentionRowsFollowTheQueryAndAClickInsertsTheMember) {
    Rig rig(true);
    // Eight members match "@ma" and one does not, so there are more matches than rows and the
    // limit shows.
    std::vector<RoomMember> members;
    for (int i = 0; i < 8; ++i)
        members.push_back(RoomMember{"@mario" + std::to_string(i) + ":example.org",
                                     "Mario " + std::to_string(i), std::nullopt});
    members.push_back(RoomMember{"@anna:example.org", "@anna:example.org", std::nullopt});
    set_composer_members(rig.view, members);
    rig.widget->render();
    rig.type("ciao @ma");
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(rig.shown(QStringLiteral("composer-mention:%1").arg(i))) << i;
    // Row 6 does not exist at all; this is stricter than asking whether it is hidden.
    EXPECT_FALSE(rig.named("composer-mention:6")) << "six rows at most";
    // The click replaces the typed "@ma" with "@Mario 1" and a trailing space. The text holds the
    // display name, so the user id is kept beside it in view.mentions.
    QTest::mouseClick(rig.named("composer-mention:1"), Qt::LeftButton);
    EXPECT_EQ(rig.view.buffer.text, "ciao @Mario 1 ");
    EXPECT_FALSE(rig.shown("composer-mention:0"));
    ASSERT_EQ(rig.view.mentions.size(), 1u);
    EXPECT_EQ(rig.view.mentions[0].user_id, "@mario1:example.org");
}

TEST(ComposerWidget, AMentionRowWithRoomDrawsTheNameAndUserIdWhole) {
    // Each pair is shorter than the row; none may lose a letter to an ellipsis, whatever
    // fraction of a pixel its width ends in.
    Rig rig(true);
    // Six members, as many as the rows allow, so each one has a row to check. The last has its
    // user id as its display name, and that is expected to be drawn once.
    const std::vector<RoomMember> members{
        {"@bob:s2.example.org", "Bob s2", std::nullopt},
        {"@bea:example.org", "Bea Rossi", std::nullopt},
        {"@bruno:example.org", "Bruno", std::nullopt},
        {"@bianca:example.org", "Bianca Neri", std::nullopt},
        {"@bo:x.it", "Bo", std::nullopt},
        {"@berta:example.org", "@berta:example.org", std::nullopt},
    };
    set_composer_members(rig.view, members);
    rig.widget->render();
    rig.type("@b");
    // The rows come in the suggestions' order, so the texts are compared as a set.
    std::vector<std::string> want;
    std::vector<std::string> drawn;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const RoomMember& member = members[i];
        // The name and the id are joined without a space, as the drawn text comes back: "Bob
        // s2@bob:s2.example.org". A shortened text would no longer match.
        want.push_back(member.display_name +
                       (member.user_id == member.display_name ? "" : member.user_id));
        const QString id = QStringLiteral("composer-mention:%1").arg(i);
        ASSERT_TRUE(rig.shown(id)) << i;
        drawn.push_back(testwidgets::drawn_text(rig.named(id)).toStdString());
    }
    std::ranges::sort(want);
    std::ranges::sort(drawn);
    EXPECT_EQ(drawn, want);
}

TEST(ComposerWidget, TheEditorGrowsToItsCapThenScrollsToTheCaret) {
    Rig rig(false);
    const int empty = rig.editor().height();
    // One line of 20 px with 8 px above and 8 px below.
    EXPECT_EQ(empty, 36);
    rig.type("a");
    rig.key(Qt::Key_Return, Qt::ShiftModifier);
    rig.editor().repaint();
    EXPECT_EQ(rig.editor().height(), 56) << "two lines of 20 px";
    // A draft ending in a line break shows its empty last line, with the caret on it.
    const auto caret = rig.view.text_layout->position_for_index(2);
    ASSERT_TRUE(caret);
    EXPECT_EQ(caret->y, 20.0f);
    // Ten more lines make twelve, counting the empty last one. They would need 12 * 20 + 16 = 256
    // px, far more than the 120 px cap.
    for (int i = 0; i < 10; ++i) {
        rig.type("riga");
        rig.key(Qt::Key_Return, Qt::ShiftModifier);
    }
    // Events are run before the repaint so that pending size changes are done, and again after it
    // so that what the painting posted is done before the checks.
    QApplication::processEvents();
    rig.editor().repaint();
    QApplication::processEvents();
    EXPECT_EQ(rig.editor().height(), 120);
    EXPECT_LT(rig.view.editor_scroll.offset, 0.0f) << "scrolled down to the caret";
    const auto end = rig.view.text_layout->position_for_index(rig.view.buffer.text.size());
    ASSERT_TRUE(end);
    // The caret's line starts at 11 * 20 = 220 and must lie whole between the top and the bottom
    // of the visible part. The half pixel allows for rounding.
    EXPECT_GE(end->y, rig.view.editor_scroll.top);
    EXPECT_LE(end->y + 20, rig.view.editor_scroll.top + rig.view.editor_scroll.height + 0.5f);
}

// Where the whole text laid out in one piece puts the caret before each UTF-16 offset, on the
// editor's 20 px line pitch: what the editor's layout in blocks must agree with.
std::vector<ComposerPoint> whole_layout_positions(const QString& text, qreal width) {
    QString shown = text;
    // A zero-width space adds a character after the text without widening it, so the offset at the
    // very end is still a place before a character.
    shown.append(QChar(0x200B));
    QTextLayout layout(shown, ui_font(14));
    QTextOption option;
    // Lines break between words, and inside a word when it is wider than the line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int y = 0;
    // The width has to be set before the next createLine, because it decides where this line ends.
    // An invalid line means that the whole text is placed.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += 20;
    }
    layout.endLayout();
    std::vector<ComposerPoint> positions;
    // The end counts too, so a text of n units gives n + 1 positions.
    for (int k = 0; k <= text.size(); ++k) {
        // An offset where a line wraps belongs to the line that starts there, not to the end of
        // the one before.
        const QTextLine line = layout.lineForTextPosition(k);
        positions.push_back(
            ComposerPoint{static_cast<float>(line.cursorToX(k)), static_cast<float>(line.y())});
    }
    return positions;
}

TEST(ComposerWidget, ALongParagraphLaysOutAsOnePieceWouldAfterEditsAnywhere) {
    Rig rig(false);
    std::string text;
    // One piece in seven is a long word, which makes the lines break unevenly. The text is plain
    // ASCII, so byte indexes and UTF-16 offsets are the same number and the two layouts can be
    // compared by k.
    for (int i = 0; text.size() < 6000; ++i)
        text += (i % 7 == 3 ? "parolalunghissimadavvero " : "una bozza ");
    rig.view.buffer.text = text;
    bump_send_generation(rig.view);
    rig.widget->render();
    struct Edit {
        const char* name;
        std::uint64_t at;
    };
    // The edits build on each other, each adding two letters to the text left by the one before.
    // Zero means no edit; the largest value is cut down to the text's size, which is its end.
    const Edit edits[] = {{"as written", 0},
                          {"typed at the end", ~std::uint64_t{0}},
                          {"typed early", 1500},
                          {"typed in the middle", 3000}};
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        if (e.at > 0) {
            move_cursor(rig.view, std::min<std::uint64_t>(e.at, rig.view.buffer.text.size()),
                        false);
            rig.type("xy");
        }
        rig.editor().repaint();
        // The reference must wrap at the width the editor's layout uses, which is 2 px less than
        // the widget. A change to that margin in the editor has to be made here as well.
        const auto want = whole_layout_positions(QString::fromStdString(rig.view.buffer.text),
                                                 rig.editor().width() - 2);
        const auto& layout = *rig.view.text_layout;
        std::vector<std::size_t> checked;
        // Checks offsets 0, 37, 74 and so on, a sample spread over the wrapped lines that is
        // cheaper than trying each offset.
        for (std::size_t k = 0; k < want.size(); k += 37)
            checked.push_back(k);
        // The end, where typing goes on.
        for (std::size_t k = want.size() - 4; k < want.size(); ++k)
            checked.push_back(k);
        for (const std::size_t k : checked) {
            const auto got = layout.position_for_index(k);
            ASSERT_TRUE(got) << k;
            EXPECT_EQ(*got, want[k]) << k;
            // The way back: a point 10 px below the line's top, in the middle of the line, must
            // give the same offset, also where a line wraps.
            EXPECT_EQ(layout.index_for_point(ComposerPoint{got->x, got->y + 10}), k) << k;
        }
        EXPECT_EQ(rig.editor().height(), 120);
    }
}

TEST(ComposerWidget, ARecordingHidesTheEditorAndToolsAndShowsItsTimer) {
    Rig rig(true);
    rig.type("nota");
    auto recording = std::make_shared<VoiceRecording>();
    // A start 75 seconds in the past stands for a note under way. The recording is put into the
    // model by hand, so no microphone is needed.
    recording->started_at = std::chrono::steady_clock::now() - std::chrono::seconds(75);
    rig.view.recording = recording;
    ++rig.view.redraws;
    rig.widget->render();
    EXPECT_FALSE(rig.editor().isVisible()) << "the editor takes no space";
    for (const char* id : {"composer-emoji-toggle", "composer-attach", "composer-record"})
        EXPECT_FALSE(rig.shown(id)) << id;
    for (const char* id : {"composer-recording", "composer-record-cancel", "composer-record-send",
                           "composer-submit"})
        EXPECT_TRUE(rig.shown(id)) << id;
    // The keys still reach the composer: the editor's focus is held by the composer itself.
    EXPECT_EQ(rig.focused(), rig.widget);
    // One Tab goes from the composer to the send button; the cancel and send buttons of the
    // recording are not stops on the way.
    rig.key(Qt::Key_Tab);
    EXPECT_EQ(rig.focused()->objectName(), "composer-submit");
    rig.key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(rig.focused(), rig.widget);
    // Cancelling brings back the editor, its focus and the draft typed before the recording.
    QTest::mouseClick(rig.named("composer-record-cancel"), Qt::LeftButton);
    EXPECT_FALSE(rig.view.recording);
    EXPECT_TRUE(rig.sent.empty()) << "a cancelled note is not sent";
    EXPECT_TRUE(rig.editor().isVisible());
    EXPECT_EQ(rig.focused(), &rig.editor());
    EXPECT_EQ(rig.view.buffer.text, "nota");
}

TEST(ComposerWidget, WithoutAMicrophoneTheRecordButtonShowsTheNotice) {
    Rig rig(true);
    // The result rests on the test running where Qt finds no microphone; with one, a recording
    // could start instead of the notice.
    QTest::mouseClick(rig.named("composer-record"), Qt::LeftButton);
    EXPECT_FALSE(rig.view.recording);
    ASSERT_TRUE(rig.view.notice);
    EXPECT_EQ(*rig.view.notice, notice_no_microphone);
    // The notice is closed by the same button that removes an attachment.
    EXPECT_TRUE(rig.shown("composer-attachment-remove"));
    EXPECT_EQ(rig.focused(), &rig.editor());
}

TEST(ComposerWidget, TheRecordingTimerShowsMinutesAndTwoDigitSeconds) {
    struct Case {
        std::chrono::milliseconds elapsed;
        const char* shown;
    };
    // 75,000 ms are 75 seconds, one minute and 15. 9,999 ms are cut to 9 seconds rather than
    // rounded to 10, and padded to two digits. A time slightly below zero shows as 0:00.
    const Case cases[] = {
        {std::chrono::milliseconds(75'000), "\u25CF 1:15"},
        {std::chrono::milliseconds(9'999), "\u25CF 0:09"},
        {std::chrono::milliseconds(-5), "\u25CF 0:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recording_timer_text(c.elapsed), QString::fromUtf8(c.shown)) << c.shown;
}

} // namespace
} // namespace pomeli::composer_view

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
