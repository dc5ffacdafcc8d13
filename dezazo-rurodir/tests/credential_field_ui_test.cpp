// The single-line field widget on the offscreen platform: typing and the keys it leaves to its
// owner, input-method compositions, the clipboard, and what input methods, accessibility and
// the clipboard can learn of a masked field (bullets or nothing).
#include "dezazo-rurodir/src/signin/credential_field.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli {
namespace {

// Drives a LoginField inside an Owner window with synthetic key, mouse and input-method events,
// then checks the text, selection and composition it holds and which events reached the owner. Rig
// builds the pair and waits until the window is active, because focus depends on that; compose,
// commit and ask send input-method events straight to the field. Table-driven tests make a fresh
// Rig per case, so no text or recorded key carries over. The clipboard is shared by the whole
// process, so tests that look at it set it first. The last tests cover geometry, the owner's
// operations and painted pixels.
constexpr char secret[] = "hunter2";

// The field's owner: records the keys and clicks the field lets travel on.
class Owner : public QWidget {
  public:
    // Holds the non-modifier keys in order of arrival; the tests compare its size, so a letter the
    // field failed to take would show up here too.
    std::vector<int> keys;
    int clicks = 0;

  protected:
    // Qt passes a key event that a child ignored on to its parent, which is how the field's
    // leftovers arrive here. Accepting it ends the journey.
    void keyPressEvent(QKeyEvent* event) override {
        // QTest presses the modifiers as keys of their own before the key itself.
        const int key = event->key();
        if (key != Qt::Key_Shift && key != Qt::Key_Control && key != Qt::Key_Meta &&
            key != Qt::Key_Alt)
            keys.push_back(key);
        event->accept();
    }
    // A press the field ignores climbs to the parent in the same way as a key.
    void mousePressEvent(QMouseEvent* event) override {
        ++clicks;
        event->accept();
    }
    // QWidget offers Tab and Backtab to this function before keyPressEvent, and a child widget by
    // default asks its parent. Returning false keeps the focus where it is and lets both keys
    // arrive as ordinary key presses.
    bool focusNextPrevChild(bool) override { return false; }
};

// The field is a child of owner and is deleted with it, so the raw pointer is valid as long as the
// Rig lives. Pass focus as false to start from an unfocused field.
struct Rig {
    explicit Rig(bool masked, bool focus = true) {
        field = new LoginField("login-field:2", masked, &owner);
        field->setGeometry(10, 10, 300, 36);
        owner.resize(400, 80);
        owner.show();
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // wait is recorded and the test runs on.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&owner));
        owner.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&owner));
        if (focus) {
            field->focus_field();
            EXPECT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
        }
    }

    // Key clicks, each carrying its character; QTest's own table knows only ASCII keys.
    void type(const QString& text) {
        // Walks UTF-16 units, so a character outside the basic plane would go out as two key
        // events. Tests that need such a character use the clipboard, a composition or the initial
        // text instead.
        for (const QChar c : text) {
            if (c.unicode() < 0x80)
                QTest::keyClick(field, c.toLatin1());
            else
                QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c),
                                    Qt::NoModifier);
        }
    }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(field, key, modifiers);
    }
    // Reads the text held by the input, not the bullets on show, so masked fields can be compared
    // too. The result is UTF-8, while ranges and carets count UTF-16 units.
    std::string text() const { return std::string(field->input().text().view()); }

    Owner owner;
    LoginField* field = nullptr;
};

// A negative caret leaves the cursor attribute out, and the field then puts the caret after the
// composed text. An empty preedit gives the composition up.
void compose(QWidget* target, const QString& preedit, int caret = -1) {
    QList<QInputMethodEvent::Attribute> attributes;
    if (caret >= 0)
        attributes << QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, caret, 1);
    QInputMethodEvent event(preedit, attributes);
    QCoreApplication::sendEvent(target, &event);
}

// The range to replace is relative to the caret: with "ab" and the caret at 2, from -1 and length
// 1 replace the "b". The event's preedit is empty, so an accepted commit also ends a running
// composition.
void commit(QWidget* target, const QString& text, int from = 0, int length = 0) {
    QInputMethodEvent event;
    event.setCommitString(text, from, length);
    QCoreApplication::sendEvent(target, &event);
}

// sendEvent delivers synchronously, so the answer is in the event on return. A query the receiver
// leaves unanswered yields an invalid QVariant.
QVariant ask(QWidget* target, Qt::InputMethodQuery query) {
    QInputMethodQueryEvent event(query);
    QCoreApplication::sendEvent(target, &event);
    return event.value(query);
}

TEST(LoginField, TypingGoesThroughTheModelAndAMaskedFieldShowsBullets) {
    Rig rig(true);
    QSignalSpy changed(rig.field, &LoginField::changed);
    rig.type(QString::fromUtf8("pass w\u00f6rd"));
    // The nine characters leave the caret at 9. Left moves it to 8, Backspace removes the "r" and
    // leaves it at 7, and Shift+Home selects from there back to 0.
    rig.key(Qt::Key_Left);
    rig.key(Qt::Key_Backspace);
    rig.key(Qt::Key_Home, Qt::ShiftModifier);
    EXPECT_EQ(rig.text(), "pass wöd");
    EXPECT_EQ(rig.field->field_display_text(), "••••••••");
    EXPECT_EQ(rig.field->input().selected_range(), (Utf16Range{0, 7}));
    EXPECT_EQ(rig.field->input().cursor(), 0u);
    // Nine typed characters plus Left, Backspace and Shift+Home make 12: moving the caret or the
    // selection emits changed just as an edit does.
    EXPECT_EQ(changed.count(), 12);
    EXPECT_TRUE(rig.owner.keys.empty());
}

TEST(LoginField, KeysTheFieldDoesNotTakeTravelOnToTheOwner) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool reaches_owner;
        std::string want_text;
    };
    // For a key that travels on, want_text shows that the field did not act on it as well.
    // Modifiers matter: plain Left is taken while Control+Left is not, and Control+A is taken
    // while the same letter with Meta is not.
    const Case cases[] = {
        {"tab", Qt::Key_Tab, Qt::NoModifier, true, "abc"},
        {"shift+tab", Qt::Key_Backtab, Qt::ShiftModifier, true, "abc"},
        {"enter", Qt::Key_Return, Qt::NoModifier, true, "abc"},
        {"escape", Qt::Key_Escape, Qt::NoModifier, true, "abc"},
        {"up", Qt::Key_Up, Qt::NoModifier, true, "abc"},
        {"down", Qt::Key_Down, Qt::NoModifier, true, "abc"},
        {"control+c", Qt::Key_C, Qt::ControlModifier, true, "abc"},
        {"control+x", Qt::Key_X, Qt::ControlModifier, true, "abc"},
        {"control+left", Qt::Key_Left, Qt::ControlModifier, true, "abc"},
        {"platform+a", Qt::Key_A, Qt::MetaModifier, true, "abc"},
        {"left", Qt::Key_Left, Qt::NoModifier, false, "abc"},
        {"backspace", Qt::Key_Backspace, Qt::NoModifier, false, "ab"},
        {"control+a", Qt::Key_A, Qt::ControlModifier, false, "abc"},
        {"a letter", Qt::Key_D, Qt::NoModifier, false, "abcd"},
        {"space", Qt::Key_Space, Qt::NoModifier, false, "abc "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(false);
        rig.type("abc");
        rig.key(c.key, c.modifiers);
        // The size is exact, so this also proves that the typed "abc" stayed in the field.
        EXPECT_EQ(rig.owner.keys.size(), c.reaches_owner ? 1u : 0u);
        EXPECT_EQ(rig.text(), c.want_text);
    }

    Rig rig(false);
    QSignalSpy submitted(rig.field, &LoginField::submitted);
    // Keypad Enter and Return each emit submitted once. Emitting it does not consume the key: in
    // the table above, Return still reaches the owner.
    rig.key(Qt::Key_Enter, Qt::KeypadModifier);
    rig.key(Qt::Key_Return);
    EXPECT_EQ(submitted.count(), 2);
}

TEST(LoginField, NothingIsEverCopiedOutOfAField) {
    for (const bool masked : {true, false}) {
        SCOPED_TRACE(masked ? "masked" : "plain");
        Rig rig(masked);
        rig.type(secret);
        QGuiApplication::clipboard()->setText("sentinel");
        // Selecting everything first gives the copy and cut shortcuts below something to take;
        // with an empty selection an unchanged clipboard would prove nothing.
        rig.key(Qt::Key_A, Qt::ControlModifier);
        rig.key(Qt::Key_C, Qt::ControlModifier);
        rig.key(Qt::Key_X, Qt::ControlModifier);
        // Control+Insert and Shift+Delete are the older shortcuts for copy and cut. Shift+Delete
        // comes last because it empties the field.
        rig.key(Qt::Key_Insert, Qt::ControlModifier);
        rig.key(Qt::Key_Delete, Qt::ShiftModifier);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "sentinel");
        // Shift+Delete is the plain delete of the selection, never a cut.
        EXPECT_EQ(rig.text(), "");
    }
}

TEST(LoginField, PastingReadsTheClipboardOnceAndRefusesWhatTheModelRefuses) {
    struct Case {
        const char* name;
        QString clipboard;
        std::string want_text;
    };
    const Case cases[] = {
        {"plain text goes in at the caret", "p\u00e4ss", "xpässy"},
        {"a trailing line break refuses the whole text", "line\n", "xy"},
        {"a tab refuses the whole text", "a\tb", "xy"},
        {"an empty clipboard inserts nothing", "", "xy"},
        {"more than the limit is refused, not cut", QString(4097, QChar('a')), "xy"},
        {"an astral character goes in whole", QString::fromUtf8("\U0001F600"),
         "x\xF0\x9F\x98\x80y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(true);
        rig.type("xy");
        // With the caret between "x" and "y", accepted text appears in the middle, and a refused
        // paste leaves exactly "xy".
        rig.key(Qt::Key_Left);
        QGuiApplication::clipboard()->setText(c.clipboard);
        rig.key(Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(rig.text(), c.want_text);
        EXPECT_TRUE(rig.owner.keys.empty()) << "control+v is always the field's";
    }

    // A paste during a composition replaces the composed text and ends the composition.
    Rig rig(false);
    rig.type("ab");
    compose(rig.field, "ka");
    QGuiApplication::clipboard()->setText("Z");
    // Shift held along with Control+V still pastes. The text goes from "abka", with "ka" composed,
    // to "abZ".
    rig.key(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(rig.text(), "abZ");
    EXPECT_FALSE(rig.field->input().marked_range());
}

TEST(LoginField, InputMethodCompositions) {
    enum class Do { compose, commit, left };
    // The meaning of a and b depends on the step. For compose, a is the caret inside the preedit,
    // -1 for none, and b is unused; for commit, a is the start of the replaced range relative to
    // the caret and b its length; left uses neither.
    struct Step {
        Do what;
        QString text;
        int a = 0;
        int b = 0;
    };
    // Both ranges count UTF-16 units from the start of the text. An unset want_marked means that
    // no composition is left, and a selection with equal ends is a bare caret.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string want_text;
        std::optional<Utf16Range> want_marked;
        Utf16Range want_selection;
        std::size_t keys_to_owner;
    };
    // Every case starts from "ab" with the caret at 2. In the replacing commit during a
    // composition, "abxy" first falls back to "ab", then -1 and 1 take out the "b", and "Z" gives
    // "aZ" with the caret at 2. For "xyz" with its caret at 1, the caret lands at 2 + 1 = 3. A
    // refused commit changes nothing at all, so the composition stays open with "x" marked at 2 to
    // 3.
    const Case cases[] = {
        {"a composition grows and is committed",
         {{Do::compose, "k", -1, 0}, {Do::compose, "ka", -1, 0}, {Do::commit, "か", 0, 0}},
         "abか",
         std::nullopt,
         {3, 3},
         0},
        {"a given up composition leaves no text",
         {{Do::compose, "ka", -1, 0}, {Do::compose, "", -1, 0}},
         "ab",
         std::nullopt,
         {2, 2},
         0},
        {"the composition's caret sits inside the composed text",
         {{Do::compose, "xyz", 1, 0}},
         "abxyz",
         Utf16Range{2, 5},
         {3, 3},
         0},
        {"a commit that replaces text before the caret",
         {{Do::commit, "X", -1, 1}},
         "aX",
         std::nullopt,
         {2, 2},
         0},
        {"a replacing commit during a composition drops the composed text first",
         {{Do::compose, "xy", -1, 0}, {Do::commit, "Z", -1, 1}},
         "aZ",
         std::nullopt,
         {2, 2},
         0},
        {"a commit with a line break is dropped whole",
         {{Do::compose, "x", -1, 0}, {Do::commit, "a\nb", 0, 0}},
         "abx",
         Utf16Range{2, 3},
         {3, 3},
         0},
        {"left during a composition goes on to the owner",
         {{Do::compose, "ka", -1, 0}, {Do::left, "", 0, 0}},
         "abka",
         Utf16Range{2, 4},
         {4, 4},
         1},
        {"an astral character composed counts two units",
         {{Do::compose, QString::fromUtf8("\U0001F600"), -1, 0}},
         "ab\xF0\x9F\x98\x80",
         Utf16Range{2, 4},
         {4, 4},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The field is masked, yet the expected text and ranges are those of the real text:
        // bullets change what is shown, not what is edited.
        Rig rig(true);
        rig.type("ab");
        for (const Step& step : c.steps) {
            switch (step.what) {
            case Do::compose:
                compose(rig.field, step.text, step.a);
                break;
            case Do::commit:
                commit(rig.field, step.text, step.a, step.b);
                break;
            case Do::left:
                rig.key(Qt::Key_Left);
                break;
            }
        }
        EXPECT_EQ(rig.text(), c.want_text);
        EXPECT_EQ(rig.field->input().marked_range(), c.want_marked);
        EXPECT_EQ(rig.field->input().selected_range(), c.want_selection);
        EXPECT_EQ(rig.owner.keys.size(), c.keys_to_owner);
    }
}

TEST(LoginField, ADisabledFieldTakesNoClickKeyOrTextButStillEndsAComposition) {
    // Starts without focus so that the first click can show that a disabled field does not take
    // it.
    Rig rig(false, false);
    rig.field->disable_field();
    QTest::mouseClick(rig.field, Qt::LeftButton);
    EXPECT_FALSE(rig.field->hasFocus());
    EXPECT_EQ(rig.owner.clicks, 1) << "the click is left to the owner";

    rig.field->enable_field();
    QTest::mouseClick(rig.field, Qt::LeftButton);
    EXPECT_TRUE(rig.field->hasFocus());
    rig.type("ab");
    // Moving the caret to the start makes the composed "xy" land before "ab", which gives the
    // "xyab" checked below.
    rig.key(Qt::Key_Home);
    compose(rig.field, "xy");
    // Disabling comes in the middle of the composition on purpose: the marked range must survive
    // it until the input method ends the composition.
    rig.field->disable_field();

    // Focused but disabled: keys, typed and composed text change nothing and travel on.
    rig.key(Qt::Key_Backspace);
    rig.type("c");
    compose(rig.field, "zz");
    EXPECT_EQ(rig.text(), "xyab");
    // The two keys are Backspace and "c"; the composed "zz" is an input-method event and is not
    // counted.
    EXPECT_EQ(rig.owner.keys.size(), 2u);
    EXPECT_TRUE(rig.field->input().marked_range());
    // The input method ending its composition still ends it, keeping the composed text; what
    // it commits is dropped.
    commit(rig.field, "Q");
    EXPECT_EQ(rig.text(), "xyab");
    EXPECT_FALSE(rig.field->input().marked_range());

    // A click on an enabled field puts the caret at the end, wherever it was clicked.
    rig.field->enable_field();
    // Home puts the caret at 0 and the click lands near the left edge, so a caret at 4, the length
    // of "xyab", can only come from the jump to the end.
    rig.key(Qt::Key_Home);
    QTest::mouseClick(rig.field, Qt::LeftButton, {}, QPoint(12, 18));
    EXPECT_EQ(rig.field->input().selected_range(), (Utf16Range{4, 4}));
}

TEST(LoginField, InputMethodsReadOnlyBulletsOfAMaskedField) {
    const Qt::InputMethodQuery text_queries[] = {Qt::ImSurroundingText, Qt::ImCurrentSelection,
                                                 Qt::ImTextBeforeCursor, Qt::ImTextAfterCursor};
    Rig rig(true);
    rig.type(secret);
    // The secret has seven characters. Left moves the caret from 7 to 6 and Shift+Left on to 5
    // with the anchor left at 6, hence one selected bullet and five before the cursor.
    rig.key(Qt::Key_Left);
    rig.key(Qt::Key_Left, Qt::ShiftModifier);
    // The loop rules out any character but a bullet, which an empty answer would satisfy too; the
    // exact strings below show that the field does answer.
    for (const Qt::InputMethodQuery query : text_queries) {
        SCOPED_TRACE(static_cast<int>(query));
        const QString answer = ask(rig.field, query).toString();
        for (const QChar c : answer)
            EXPECT_EQ(c, QChar(0x2022));
    }
    EXPECT_EQ(ask(rig.field, Qt::ImSurroundingText).toString(), QString(7, QChar(0x2022)));
    EXPECT_EQ(ask(rig.field, Qt::ImCurrentSelection).toString(), QString(1, QChar(0x2022)));
    EXPECT_EQ(ask(rig.field, Qt::ImTextBeforeCursor).toString(), QString(5, QChar(0x2022)));
    EXPECT_EQ(ask(rig.field, Qt::ImCursorPosition).toInt(), 5);
    EXPECT_EQ(ask(rig.field, Qt::ImAnchorPosition).toInt(), 6);
    // The hints tell the input method itself to treat the text as secret, beyond what the queries
    // reveal.
    const auto hints = static_cast<Qt::InputMethodHints>(ask(rig.field, Qt::ImHints).toInt());
    EXPECT_TRUE(hints.testFlag(Qt::ImhHiddenText));
    EXPECT_TRUE(hints.testFlag(Qt::ImhSensitiveData));
    EXPECT_TRUE(hints.testFlag(Qt::ImhNoPredictiveText));

    // A plain field answers with its text: the same questions do reach the field.
    Rig plain(false);
    plain.type("abc");
    EXPECT_EQ(ask(plain.field, Qt::ImSurroundingText).toString(), "abc");
    EXPECT_EQ(ask(plain.field, Qt::ImTextBeforeCursor).toString(), "abc");
}

TEST(LoginField, AccessibilityNeverExposesAMaskedFieldsText) {
    Rig rig(true);
    // The placeholder serves as the accessible name, so a masked field can still be announced
    // without touching its text.
    rig.field->set_placeholder("Password");
    rig.type(secret);
    // Qt's accessibility cache owns the returned interface, so the test must not delete it.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(rig.field);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::EditableText);
    EXPECT_TRUE(face->state().passwordEdit);
    EXPECT_TRUE(face->state().editable);
    // These three interfaces would be further ways to read the content, so a masked field must
    // offer none of them.
    EXPECT_EQ(face->textInterface(), nullptr);
    EXPECT_EQ(face->editableTextInterface(), nullptr);
    EXPECT_EQ(face->valueInterface(), nullptr);
    for (const QAccessible::Text kind :
         {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help,
          QAccessible::Accelerator, QAccessible::DebugDescription}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const QString text = face->text(kind);
        // Looking for a part of the secret also catches an answer that leaks it incompletely.
        EXPECT_FALSE(text.contains("hunter")) << text.toStdString();
        EXPECT_FALSE(text.contains(QChar(0x2022))) << "not even its length";
    }
    EXPECT_EQ(face->text(QAccessible::Name), "Password");

    Rig plain(false);
    plain.type("matrix.org");
    QAccessibleInterface* plain_face = QAccessible::queryAccessibleInterface(plain.field);
    ASSERT_NE(plain_face, nullptr);
    EXPECT_FALSE(plain_face->state().passwordEdit);
    // The plain field does expose its value, which shows that the silence above comes from
    // masking.
    EXPECT_EQ(plain_face->text(QAccessible::Value), "matrix.org");
}

TEST(LoginField, GeometryDescribesTheLastPaint) {
    // This field has never been painted, so there is no layout to answer from and both lookups
    // return nothing.
    const LoginField unpainted("login-field", true);
    EXPECT_FALSE(unpainted.bounds_for_range({0, 0}));
    EXPECT_FALSE(unpainted.character_index_for_point({20, 18}));

    Rig rig(true);
    // One character outside the basic plane: two bullets.
    rig.field->set_initial_text("\xF0\x9F\x98\x80");
    // repaint paints at once, whereas update would wait for the event loop. The lookups below
    // answer from this paint, so it has to follow the change of text.
    rig.field->repaint();
    const auto start = rig.field->bounds_for_range({0, 0});
    const auto middle = rig.field->bounds_for_range({1, 1});
    const auto end = rig.field->bounds_for_range({2, 2});
    ASSERT_TRUE(start && middle && end);
    // The rectangle is in the field's own coordinates, not the owner's, and an empty range is one
    // pixel wide, like a caret.
    EXPECT_EQ(*start, QRect(9, 5, 1, 20));
    EXPECT_LT(start->x(), middle->x());
    EXPECT_LT(middle->x(), end->x());
    // The text has two units, so 2 is the last valid position and 3 gets no rectangle.
    EXPECT_FALSE(rig.field->bounds_for_range({3, 3}));

    // The point between the two bullets is index 1, although the input refuses it as an edit
    // position: the answer describes what is shown.
    const QPointF between(middle->x(), 18);
    EXPECT_EQ(rig.field->character_index_for_point(between), 1u);
    // Points beyond either end are clamped to the nearest one, here index 0 on the left and 2 on
    // the right.
    EXPECT_EQ(rig.field->character_index_for_point({-50, 18}), 0u);
    EXPECT_EQ(rig.field->character_index_for_point({5000, 18}), 2u);
    // The input method reaches the same answer through the focused object.
    EXPECT_EQ(QGuiApplication::inputMethod()->queryFocusObject(Qt::ImCursorPosition, between),
              QVariant(1));
    // The initial text leaves the caret at its end, so the cursor rectangle equals the one for
    // position 2.
    EXPECT_EQ(ask(rig.field, Qt::ImCursorRectangle).toRect(), *end);
}

TEST(LoginField, OwnerOperations) {
    Rig rig(false);
    QSignalSpy changed(rig.field, &LoginField::changed);
    rig.type("plain");
    // Drops the signals from typing, so that the count below covers the theme and enabling calls
    // alone.
    changed.clear();

    rig.field->apply_field_theme(palette_of_theme(Theme::night, 3));
    rig.field->disable_field();
    rig.field->enable_field();
    EXPECT_EQ(changed.count(), 0) << "theme and enabling ask for no redraw by themselves";
    EXPECT_EQ(rig.field->palette_in_use(), palette_of_theme(Theme::night, 3));

    // Takes out the text but leaves the field with its masking setting, unlike take_field_input
    // below, which resets it to masked.
    mx::SecretBuffer text = rig.field->take_field_text();
    EXPECT_EQ(text.view(), "plain");
    EXPECT_FALSE(rig.field->masked()) << "taking the text keeps the masking";
    EXPECT_EQ(rig.text(), "");

    rig.type("again");
    changed.clear();
    // Remember the buffer's address before the input is taken: finding the same address afterwards
    // proves that no second copy of the text was made.
    const std::uint8_t* held = rig.field->input().text().data();
    CredentialInput input = rig.field->take_field_input();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(input.text().view(), "again");
    EXPECT_EQ(input.text().data(), held) << "moved out, not copied";
    EXPECT_FALSE(input.masked());
    EXPECT_TRUE(rig.field->masked()) << "taking the input leaves an empty masked one";
    EXPECT_EQ(rig.text(), "");

    Rig fields(false);
    fields.type("@anna:example.org");
    // The argument decides the fate of the text: with 1 the field is disabled and keeps it, with 2
    // the text goes and the field becomes masked.
    fields.field->disable_and_wipe_field(1);
    EXPECT_FALSE(fields.field->field_enabled());
    EXPECT_EQ(fields.text(), "@anna:example.org");
    fields.field->enable_field();
    fields.field->disable_and_wipe_field(2);
    EXPECT_EQ(fields.text(), "");
    EXPECT_TRUE(fields.field->masked());

    Rig cleared(false);
    cleared.type("x");
    // Clearing also turns a plain field into a masked one, as taking its input does.
    cleared.field->clear_field();
    EXPECT_EQ(cleared.text(), "");
    EXPECT_TRUE(cleared.field->masked());

    // The fifth argument sets whether the field is enabled. The line break makes the whole initial
    // text unacceptable, so not even "Stanza" is kept.
    LoginField* made =
        new_login_field(&cleared.owner, "login-field:0", "Nome", false, false, "Stanza\n");
    EXPECT_EQ(made->objectName(), "login-field:0");
    EXPECT_EQ(made->placeholder(), "Nome");
    EXPECT_FALSE(made->field_enabled());
    EXPECT_EQ(made->field_display_text(), "") << "a refused initial text leaves it empty";
    LoginField* prefilled =
        new_login_field(&cleared.owner, "login-field:1", "Argomento", false, true, "Caff\u00e8");
    EXPECT_EQ(prefilled->field_display_text(), "Caffè");
    // "Caffè" is five UTF-16 units although six bytes in UTF-8, so the caret after it is at 5.
    EXPECT_EQ(prefilled->input().selected_range(), (Utf16Range{5, 5}));
}

// Counts the pixels of exactly one colour in a picture of the field.
int pixels_of(const QImage& image, Rgb rgb) {
    int count = 0;
    // Splits the colour into its bytes, so 0x1264AA becomes 0x12, 0x64 and 0xAA. qRgb adds an
    // opaque alpha, which is why the comparison masks both sides to the low 24 bits. Blended
    // pixels at the edges of glyphs do not match and are not counted.
    const QRgb want = qRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) == (want & 0xFFFFFF))
                ++count;
    return count;
}

TEST(LoginField, PaintsPlaceholderBulletsBorderAndCaret) {
    const Palette light = default_palette();
    // Starts unfocused because the first picture checks the unfocused border.
    Rig rig(true, false);
    rig.field->set_placeholder("Password");
    QImage empty = rig.field->grab().toImage();
    EXPECT_GT(pixels_of(empty, light.muted_text), 0) << "the placeholder shows";
    EXPECT_EQ(empty.pixel(0, 0) & 0xFFFFFF, 0xE4EAE6u) << "unfocused border";
    EXPECT_EQ(empty.pixel(150, 2) & 0xFFFFFF, 0xF1F4F2u) << "background";

    rig.field->focus_field();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.field->hasFocus(); }));
    rig.type("x");
    // grab renders the field anew, which also refreshes the geometry that bounds_for_range reports
    // for the caret below.
    QImage filled = rig.field->grab().toImage();
    EXPECT_EQ(pixels_of(filled, light.muted_text), 0) << "the placeholder is gone";
    EXPECT_EQ(filled.pixel(0, 0) & 0xFFFFFF, 0x1264AAu) << "focused border";
    // The caret: a 1 px column of the accent, 20 px high, after the one bullet.
    const QRect caret = *rig.field->bounds_for_range({1, 1});
    // Samples halfway down the 20 px caret; the pixel to its right must differ, which limits the
    // caret to one column.
    EXPECT_EQ(filled.pixel(caret.x(), caret.y() + 10) & 0xFFFFFF, 0x1264AAu);
    EXPECT_NE(filled.pixel(caret.x() + 1, caret.y() + 10) & 0xFFFFFF, 0x1264AAu);
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
