// The new-room dialog's layer on the offscreen platform: the letter of a user row without a
// picture, which elements each state shows and in which order, the box centred over the window,
// and the fields following a theme change.
#include "dezazo-rurodir/src/panels/new_room_view.hpp"

#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QWidget>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pomeli {
namespace {

namespace st = engine::user_search_status;

// Leaving out the name gives a user without a display name, whereas passing "" gives one whose
// name is present but empty; the letter test relies on the difference.
HitRow row(std::string user_id, std::optional<std::string> name = std::nullopt) {
    return HitRow{engine::UserEntry{std::move(user_id), std::move(name), std::nullopt}, false};
}

TEST(NewRoomView, AUserRowWithoutPictureShowsOneLetterInUpperCase) {
    struct Case {
        std::string_view name;
        HitRow hit;
        QString want;
    };
    // A display name that is present wins even when empty: "@anna:x" with "" gives no letter, not
    // "A". Without a name, every leading at sign is skipped, so "@@anna:x" gives "A" and "@@"
    // gives nothing. Upper-casing uses the full Unicode mapping, which can lengthen the text (ß
    // becomes "SS") or leave Latin-1 (U+00B5 becomes U+039C).
    const Case cases[] = {
        {"display name first", row("@zed:x", "bruno"), "B"},
        {"user ID after its at signs", row("@@anna:x"), "A"},
        {"a digit stays", row("@1anna:x"), "1"},
        {"a Latin-1 letter", row("@x:x", "ädele"), "Ä"},
        {"full mapping may give two letters", row("@x:x", "ßeta"), "SS"},
        {"micro sign above the acute accent", row("@x:x", "µ"), QString(QChar(0x039C))},
        {"acute accent itself unchanged", row("@x:x", "´x"), QString(QChar(0x00B4))},
        {"nothing after the at signs", row("@@"), ""},
        {"an empty display name", row("@anna:x", ""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(new_chat_hit_letter(c.hit), c.want);
    }
}

// The layer alone in a plain widget, without main window or session. What it shows depends on the
// dialog passed to each render() call, so a test changes its own copy and renders again.
struct Layer {
    Layer() {
        window.resize(1120, 760);
        // isVisible() is true only if the parents are shown too; without this call shown() would
        // be false for every element.
        window.show();
    }
    void render(const NewRoomDialog& dialog, const Palette& palette = default_palette()) {
        layer->render(dialog, palette, avatars);
    }
    QWidget* find(const QString& id) const { return window.findChild<QWidget*>(id); }
    // An element that was never built and one that is hidden both count as not shown, so the tests
    // do not depend on which of the two the layer does.
    bool shown(const QString& id) const {
        QWidget* w = find(id);
        return w && w->isVisible();
    }
    // Measured from the window's top edge, so elements with different parents can be compared. The
    // element must exist, as the pointer is not checked.
    int top(const QString& id) const {
        QWidget* w = find(id);
        return w->mapTo(&window, QPoint(0, 0)).y();
    }

    // Declared before the layer, whose initializer takes its address. The window is the layer's Qt
    // parent and deletes it, so the raw pointer needs no delete.
    QWidget window;
    NewRoomLayer* layer = new NewRoomLayer(&window);
    AvatarStore avatars = new_avatar_store();
};

TEST(NewRoomView, AnIdleNewChatShowsOnlyTitleFieldAndButtons) {
    Layer l;
    l.render(new_room_dialog(NewRoomMode::chat, 1));
    EXPECT_EQ(l.layer->geometry(), l.window.rect()) << "the layer covers the window";
    const QPoint off = l.find("new-room-dialog")->geometry().center() - l.window.rect().center();
    // The tolerance leaves room for whole-pixel rounding: a width of 320 in 1120 leaves 400 on
    // each side, but an odd remainder in height cannot be split evenly.
    EXPECT_LE(off.manhattanLength(), 2) << "the box sits in the middle";
    EXPECT_EQ(l.find("new-room-dialog")->width(), 320);
    for (const char* id :
         {"new-room-title", "new-room-field:0", "new-room-cancel", "new-room-submit"})
        EXPECT_TRUE(l.shown(id)) << id;
    // Covers elements of the other modes as well, such as the second field and the public switch,
    // beside the chat elements that need a search first.
    for (const char* id :
         {"new-room-field:1", "new-room-hits", "new-chat-scope", "new-chat-hit:0",
          "new-chat-status", "new-room-public", "new-room-error", "new-room-empty"})
        EXPECT_FALSE(l.shown(id)) << id;
}

TEST(NewRoomView, TheUserSearchShowsItsRowsScopeAndStatus) {
    Layer l;
    NewRoomDialog dialog = new_room_dialog(NewRoomMode::chat, 1);
    dialog.lookup.state = st::Searching{};
    l.render(dialog);
    EXPECT_EQ(l.find("new-chat-status")->accessibleName(), "Ricerca in corso");
    dialog.lookup.state = st::Failed{};
    l.render(dialog);
    EXPECT_EQ(l.find("new-chat-status")->accessibleName(), "Ricerca non riuscita");

    // The second value is the typed ID. It takes row 0 and moves the user found, Bruno, to row 1.
    dialog.lookup.state = st::Results{{{"@bruno:x", "Bruno", std::nullopt}}, "@zed:x"};
    l.render(dialog);
    EXPECT_FALSE(l.shown("new-chat-status"));
    EXPECT_FALSE(l.shown("new-chat-scope")) << "no choice unless the engine offers it";
    EXPECT_EQ(l.find("new-chat-hit:0")->accessibleName(), "Avvia con @zed:x");
    EXPECT_EQ(l.find("new-chat-hit:1")->accessibleName(), "Bruno");
    EXPECT_LT(l.top("new-chat-hit:0"), l.top("new-chat-hit:1"));

    // The results stay unchanged here, so the scope choice appears because of this flag alone.
    dialog.lookup.scope_offered = true;
    l.render(dialog);
    EXPECT_TRUE(l.shown("new-chat-scope"));
    EXPECT_LT(l.top("new-chat-scope"), l.top("new-chat-hit:0"));

    // Fewer rows later: the extra row goes.
    dialog.lookup.state = st::Results{{{"@bruno:x", "Bruno", std::nullopt}}, std::nullopt};
    // With no typed ID, Bruno moves up from row 1 to row 0.
    l.render(dialog);
    EXPECT_TRUE(l.shown("new-chat-hit:0"));
    EXPECT_FALSE(l.shown("new-chat-hit:1"));
}

TEST(NewRoomView, NothingFoundSitsBelowTheFailureLineAboveTheButtons) {
    Layer l;
    NewRoomDialog dialog = new_room_dialog(NewRoomMode::join, 1);
    // Present but empty, which the layer shows as "Nessun risultato"; a dialog whose directory was
    // never set shows no such line.
    dialog.directory = std::vector<engine::DirectoryEntry>{};
    dialog.error = engine::OperationFailure::not_found;
    l.render(dialog);
    EXPECT_FALSE(l.shown("new-room-hits"));
    EXPECT_EQ(l.find("new-room-error")->accessibleName(), "Stanza non trovata");
    EXPECT_EQ(l.find("new-room-empty")->accessibleName(), "Nessun risultato");
    EXPECT_LT(l.top("new-room-error"), l.top("new-room-empty"));
    EXPECT_LT(l.top("new-room-empty"), l.top("new-room-submit"));

    dialog.directory = std::vector<engine::DirectoryEntry>{{"!g:x", "Gita", "#gita:x", 3}};
    // The error is a separate value that a new directory list does not clear, so it is reset by
    // hand.
    dialog.error.reset();
    l.render(dialog);
    EXPECT_TRUE(l.shown("new-room-hits"));
    EXPECT_EQ(l.find("new-room-hit:0")->accessibleName(), "Gita");
    EXPECT_FALSE(l.shown("new-room-empty"));
}

TEST(NewRoomView, ANewOpeningGetsEmptyFieldsAndTheFieldsFollowTheTheme) {
    Layer l;
    // The second argument tells one opening from the next: while it stays 1, rendering keeps the
    // typed text.
    NewRoomDialog dialog = new_room_dialog(NewRoomMode::room, 1);
    l.render(dialog);
    EXPECT_TRUE(l.shown("new-room-public"));
    ASSERT_TRUE(l.layer->field(1));
    // The text goes into the field and not into the dialog, so the next render could wipe it if
    // the layer refilled its fields each time.
    ASSERT_TRUE(l.layer->field(0)->set_initial_text("Orto"));
    l.render(dialog);
    EXPECT_EQ(l.layer->field(0)->field_display_text(), "Orto") << "the same opening keeps them";

    const Palette night = palette_of_theme(Theme::night, 0);
    l.render(dialog, night);
    EXPECT_EQ(l.layer->field(0)->palette_in_use(), night);
    EXPECT_EQ(l.layer->field(1)->palette_in_use(), night);

    dialog.fields_enabled = false;
    l.render(dialog);
    EXPECT_FALSE(l.layer->field(0)->field_enabled()) << "read-only while busy";

    // The same mode with opening number 2: the text is emptied, and the fields are editable again
    // because the new dialog does not carry over fields_enabled = false.
    l.render(new_room_dialog(NewRoomMode::room, 2));
    EXPECT_EQ(l.layer->field(0)->field_display_text(), "");
    EXPECT_TRUE(l.layer->field(0)->field_enabled());
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
