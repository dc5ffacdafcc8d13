// Pictures of the composer under a real X server: empty below the demonstration's chat column,
// then on its own with a long draft, with mention suggestions open, while recording, and with
// an attachment queued; each also checks the part it shows is there.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/src/composer/voice_recorder.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QGlyphRun>
#include <QRawFont>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace pomeli::composer_view {
namespace {

// The family of every font a text is drawn in, as the layout resolves it for each glyph run.
QStringList drawn_families(const QString& text, const QFont& font) {
    // Glyph runs exist only once the text has been laid out, hence the line made between
    // beginLayout() and endLayout(). One line is enough for the single emoji passed in. Families
    // are not merged, so the list has one entry for each run.
    QTextLayout layout(text, font);
    layout.beginLayout();
    (void)layout.createLine();
    layout.endLayout();
    QStringList families;
    for (const QGlyphRun& run : layout.glyphRuns())
        families.append(run.rawFont().familyName());
    return families;
}

// Holds a composer on its own in a 720 by 360 window, with the model in `view` and the widget
// drawing from it. Tests change the model or type into the editor, then take the picture with
// shoot().
struct Rig {
    Rig() {
        view = create_composer_view(domain::RoomKey{"!stanza:example.org", 1}, default_palette(),
                                    true);
        widget = new ComposerWidget(&owner);
        // Nothing is sent from these pictures, so there is no send listener. A change of height
        // must call place() again, or a growing editor would keep its old box.
        widget->set_listeners(ComposerWidgetListeners{
            .send = nullptr,
            .height_changed = [this] { place(); },
        });
        widget->set_view(&view);
        owner.setAutoFillBackground(true);
        owner.resize(720, 360);
        owner.show();
        // Under X, showing and activating a window finish some time after the call, and the editor
        // can take the keyboard only in an active window. The checks are EXPECT because gtest's
        // ASSERT returns from the function, which a constructor does not allow.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&owner));
        owner.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&owner));
        place();
        // Focus is set in the model first; render() carries it over to the Qt editor, whose focus
        // is then awaited so that typed keys arrive there.
        focus_composer(view);
        widget->render();
        EXPECT_TRUE(QTest::qWaitFor([&] { return widget->editor().hasFocus(); }));
    }
    // Keeps the composer on the window's bottom edge at the full width: the taller it asks to be,
    // the higher its top moves.
    void place() {
        const int h = widget->height_for(owner.width());
        widget->setGeometry(0, owner.height() - h, owner.width(), h);
    }
    // For tests that assign fields of `view` directly, which leaves the redraw count as it was; it
    // has to go up before render().
    void changed() {
        ++view.redraws;
        widget->render();
    }
    // Events are handled before the repaint so that pending layout is done, and again afterwards
    // for whatever the repaint itself queued. Only then is the window grabbed.
    void shoot(const QString& name) {
        QApplication::processEvents();
        widget->editor().repaint();
        QApplication::processEvents();
        testshots::save_picture(owner.grab(), name);
    }

    QWidget owner;
    ComposerView view;
    ComposerWidget* widget = nullptr;
};

TEST(ComposerScreenshot, EmptyBelowTheDemonstrationsChatColumn) {
    MainWindow window{ShellLaunch{}};
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.render();
    QApplication::processEvents();
    ASSERT_TRUE(window.composer_widget().isVisible());
    // QRect::bottom() is the last row inside the rectangle, top + height - 1, so a composer flush
    // with the column's end has its bottom at height - 1.
    EXPECT_EQ(window.composer_widget().geometry().bottom(), window.chat_column().height() - 1);
    testshots::save_picture(window.grab(), "composer-empty.png");
}

TEST(ComposerScreenshot, ALongDraftGrowsTheEditorToItsCap) {
    Rig rig;
    QString text;
    for (int i = 1; i <= 12; ++i)
        text += QStringLiteral("Riga %1 di una bozza lunga che va a capo da sola quando la "
                               "colonna finisce, ")
                    .arg(i);
    // Real key events go through the editor, so the growth runs the usual way, through
    // height_changed and place().
    QTest::keyClicks(&rig.widget->editor(), text);
    EXPECT_EQ(rig.widget->editor().height(), 120);
    rig.shoot("composer-long-draft.png");
}

TEST(ComposerScreenshot, MentionSuggestionsOpen) {
    Rig rig;
    // All four match "ma": three at the start of the name, and Emma Martini inside hers, which
    // ranks her last.
    set_composer_members(rig.view, {
                                       {"@marta:example.org", "Marta Rossi", std::nullopt},
                                       {"@mario:example.org", "Mario", std::nullopt},
                                       {"@max:example.org", "@max:example.org", std::nullopt},
                                       {"@emma:example.org", "Emma Martini", std::nullopt},
                                   });
    rig.widget->render();
    QTest::keyClicks(&rig.widget->editor(), "Ciao @ma");
    // Rows are numbered from 0, so this is the fourth and the list shows every member given above.
    EXPECT_TRUE(rig.widget->findChild<QWidget*>("composer-mention:3")->isVisible());
    rig.shoot("composer-mentions.png");
}

TEST(ComposerScreenshot, RecordingAVoiceNote) {
    Rig rig;
    auto recording = std::make_shared<VoiceRecording>();
    // No microphone is involved: a start time 75 seconds in the past makes the recording look more
    // than a minute long.
    recording->started_at = std::chrono::steady_clock::now() - std::chrono::seconds(75);
    rig.view.recording = recording;
    rig.changed();
    EXPECT_TRUE(rig.widget->findChild<QWidget*>("composer-recording")->isVisible());
    rig.shoot("composer-recording.png");
    rig.view.recording.reset();
}

TEST(ComposerScreenshot, AnAttachmentQueuedWithTheEmojiPalette) {
    Rig rig;
    rig.view.attachment = ComposerAttachment{"vacanze-2026.jpg", {1, 2, 3}, std::nullopt};
    toggle_emoji_palette(rig.view);
    rig.changed();
    EXPECT_TRUE(rig.widget->findChild<QWidget*>("composer-attachment-remove")->isVisible());
    rig.shoot("composer-attachment.png");
    // The text fonts hold plain outlines for many emoji; the palette must draw every one of
    // them from the colour font.
    for (const ComposerEmoji& entry : COMPOSER_EMOJI) {
        SCOPED_TRACE(entry.name);
        // The expected list has a single entry, so an emoji drawn in two runs fails just like one
        // taken from another font.
        EXPECT_EQ(drawn_families(to_qstring(entry.emoji), emoji_font(20)),
                  QStringList{QStringLiteral("Noto Color Emoji")});
    }
}

} // namespace
} // namespace pomeli::composer_view

// Qt needs a QApplication before the first widget is made, which gtest's stock main does not
// provide.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
