// The groups dialog over a real session against the fixture homeserver: opened from the rail
// edit panel, a group made in the field, a room put in it and taken out again, a group renamed
// and deleted on every room, each change one tag command that the server applies and the room
// list learns back; a refused change shows its failure; the dialog's keys, its layer and where
// the keyboard goes when it closes.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/tests/support/drawn_text.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include "matrix-client/src/http/url.hpp"
#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pomeli {
namespace {

using Tags = std::vector<std::string>;
namespace fault = testing::fault;

constexpr AccountId account = 9;
constexpr int wait_ms = 30'000;

class GroupsWindow : public testwidgets::SignedInWindow {
  protected:
    GroupsWindow() : SignedInWindow(account) {
        sign_in();
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            kitchen = anna.named_room("Cucina");
            garden = anna.named_room("Giardino");
            cellar = anna.named_room("Cantina");
            anna.tag(kitchen, "u.Casa", 0.25);
            anna.tag(garden, "u.Casa", 0.5);
        });
    }

    // The room's tags on the server, in byte order.
    Tags server_tags(const std::string& room) {
        Tags tags;
        h.server.with_state([&](testing::HomeserverState& state) {
            const auto& rooms = testing::user_data(state, h.user_id).room_account_data;
            if (const auto r = rooms.find(room); r != rooms.end())
                if (const auto t = r->second.find("m.tag"); t != r->second.end())
                    for (const auto& [name, info] : t->second.content["tags"].items())
                        tags.push_back(name);
        });
        std::ranges::sort(tags);
        return tags;
    }

    std::string kitchen, garden, cellar;
};

struct Dialog {
    explicit Dialog(MainWindow& w) : window(w) {}

    void settle() {
        QApplication::processEvents();
        window.render();
    }
    QWidget* find(const QString& id) { return window.findChild<QWidget*>(id); }
    bool shown() {
        QWidget* layer = find("groups-layer");
        return layer && layer->isVisible();
    }
    void click(const QString& id) {
        QWidget* target = find(id);
        ASSERT_TRUE(target && target->isVisible()) << id.toStdString();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        settle();
    }
    LoginField& field() { return *window.findChild<LoginField*>("groups-name"); }
    void type(const QString& text) {
        QTest::keyClicks(&field(), text);
        settle();
    }
    // The room row showing `name`, and whether it shows the check mark.
    QWidget* row(const QString& name) {
        for (auto* row : find("groups-rooms")->findChildren<QWidget*>())
            if (row->objectName().startsWith("groups-room:") && row->isVisible() &&
                row->accessibleName() == name)
                return row;
        return nullptr;
    }
    bool checked(const QString& name) {
        QWidget* r = row(name);
        return r && !r->accessibleDescription().isEmpty();
    }
    void click_row(const QString& name) {
        QWidget* r = row(name);
        ASSERT_NE(r, nullptr) << name.toStdString();
        QTest::mouseClick(r, Qt::LeftButton, {}, r->rect().center());
        settle();
    }
    // The chips as drawn: their labels as painted, the selected one in brackets.
    std::vector<std::string> chips() {
        std::vector<std::pair<QPoint, std::string>> found;
        for (auto* chip : find("groups-tags")->findChildren<QWidget*>())
            if (chip->objectName().startsWith("groups-tag:") && chip->isVisible()) {
                std::string label = testwidgets::drawn_text(chip).toStdString();
                if (!chip->accessibleDescription().isEmpty())
                    label = "[" + label + "]";
                found.emplace_back(chip->pos(), label);
            }
        std::ranges::sort(found, [](const auto& a, const auto& b) {
            return std::pair(a.first.y(), a.first.x()) < std::pair(b.first.y(), b.first.x());
        });
        std::vector<std::string> labels;
        for (auto& [at, label] : found)
            labels.push_back(label);
        return labels;
    }
    void click_chip(const std::string& label) {
        for (auto* chip : find("groups-tags")->findChildren<QWidget*>())
            if (chip->objectName().startsWith("groups-tag:") && chip->isVisible() &&
                chip->accessibleName().toStdString() == label) {
                QTest::mouseClick(chip, Qt::LeftButton, {}, chip->rect().center());
                settle();
                return;
            }
        ADD_FAILURE() << "no chip " << label;
    }
    const GroupsEditor& editor() { return *window.shell().groups_editor; }
    // The opened room's own requests (its members, its read marker) take the window's one
    // command slot now and then; a change of the dialog made meanwhile would do nothing, as it
    // would for the user, so each change waits for the slot here.
    void await_slot() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle() && !window.pending_command(); }, wait_ms));
    }
    bool idle() { return window.shell().groups_editor && !editor().busy; }

    MainWindow& window;
};

void open_from_rail(Dialog& d) {
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return d.window.shell().nav.sidebar.rooms.size() == 3; }, wait_ms));
    if (!d.window.rail_edit_shown())
        d.click("rail-edit");
    ASSERT_TRUE(d.window.rail_edit_shown());
    d.click("rail-edit-groups");
    ASSERT_TRUE(d.shown());
}

TEST_F(GroupsWindow, EachChangeOfTheDialogIsOneTagCommandTheServerApplies) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    Dialog d(window);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window.shell().nav.sidebar.rooms.size() == 3; }, wait_ms));
    open_from_rail(d);
    EXPECT_TRUE(d.field().hasFocus());
    EXPECT_EQ(d.chips(), (std::vector<std::string>{"[Preferiti]", "Bassa priorità", "Casa"}));
    EXPECT_FALSE(d.find("groups-rename")->isVisible()) << "favourites keep their name";
    EXPECT_FALSE(d.find("groups-delete")->isVisible());
    ASSERT_NE(d.row("Cantina"), nullptr);
    EXPECT_FALSE(d.checked("Cantina"));

    // A group typed and created with enter exists only here until a room joins it.
    d.type("  Lavoro ");
    QTest::keyClick(&d.field(), Qt::Key_Return);
    d.settle();
    EXPECT_EQ(d.editor().group, "u.Lavoro");
    EXPECT_EQ(d.field().field_display_text(), "") << "a fresh field";
    EXPECT_TRUE(d.field().hasFocus());
    EXPECT_EQ(d.chips(),
              (std::vector<std::string>{"Preferiti", "Bassa priorità", "Casa", "[Lavoro]"}));
    EXPECT_FALSE(window.pending_command() &&
                 std::holds_alternative<engine::command::SetRoomTag>(*window.pending_command()));

    // Cantina joins it on the server, and its row shows the mark once the room list knows.
    d.await_slot();
    d.click_row("Cantina");
    EXPECT_TRUE(d.editor().busy);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_tags(cellar) == Tags{"u.Lavoro"}; }, wait_ms));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            d.settle();
            return d.idle() && d.checked("Cantina");
        },
        wait_ms));
    EXPECT_FALSE(d.editor().failed);

    // A second click on the checked row takes it out again.
    d.await_slot();
    d.click_row("Cantina");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_tags(cellar).empty(); }, wait_ms));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            d.settle();
            return d.idle() && !d.checked("Cantina");
        },
        wait_ms));

    // Renaming a group rooms carry moves every room's tag.
    d.click_chip("Casa");
    EXPECT_EQ(d.editor().group, "u.Casa");
    EXPECT_TRUE(d.field().hasFocus());
    EXPECT_TRUE(d.checked("Cucina"));
    d.type("Dimora");
    d.await_slot();
    d.click("groups-rename");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return server_tags(kitchen) == Tags{"u.Dimora"} &&
                   server_tags(garden) == Tags{"u.Dimora"};
        },
        wait_ms));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            d.settle();
            return d.idle() && d.checked("Cucina") && d.checked("Giardino");
        },
        wait_ms));
    EXPECT_EQ(d.editor().group, "u.Dimora");

    // Deleting it takes it off every room.
    d.await_slot();
    d.click("groups-delete");
    EXPECT_EQ(d.editor().group, "m.favourite");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return server_tags(kitchen).empty() && server_tags(garden).empty(); }, wait_ms));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            d.settle();
            return d.idle() &&
                   d.chips() == std::vector<std::string>{"[Preferiti]", "Bassa priorità", "Lavoro"};
        },
        wait_ms))
        << "a group made here stays offered once its last room left it";
}

TEST_F(GroupsWindow, EveryChipWithRoomDrawsItsWholeName) {
    // Groups made in the field are chips at once; each is as wide as its name, whatever
    // fraction of a pixel that width ends in, so none is cut.
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    Dialog d(window);
    open_from_rail(d);
    const std::vector<std::string> names{"TmpS2", "Lavoro S2", "Bozze", "Viaggi", "Amici s2"};
    for (const auto& name : names) {
        d.type(QString::fromStdString(name));
        QTest::keyClick(&d.field(), Qt::Key_Return);
        d.settle();
    }
    const std::vector<std::string> want{"Preferiti", "Bassa priorità", "[Amici s2]", "Bozze",
                                        "Casa",      "Lavoro S2",      "TmpS2",      "Viaggi"};
    EXPECT_EQ(d.chips(), want);
}

TEST_F(GroupsWindow, ARefusedChangeShowsItsFailureAndClicksWhileBusyDoNothing) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    Dialog d(window);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window.shell().nav.sidebar.rooms.size() == 3; }, wait_ms));
    open_from_rail(d);

    h.server.add_fault(
        {.fault = fault::CannedResponse{{.status = 403, .body = R"({"errcode":"M_FORBIDDEN"})"}},
         .path = "/_matrix/client/v3/user/" + mx::percent_encode_component(h.user_id) + "/rooms/" +
                 mx::percent_encode_component(cellar) + "/tags/m.favourite",
         .method = "PUT"});
    h.server.clear_requests();
    d.await_slot();
    d.click_row("Cantina");
    ASSERT_TRUE(d.editor().busy);
    // While the first is on its way, another row's click sends nothing.
    d.click_row("Cucina");
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.idle(); }, wait_ms));
    d.settle();
    EXPECT_TRUE(d.editor().failed);
    EXPECT_TRUE(d.find("groups-failed")->isVisible());
    EXPECT_TRUE(server_tags(cellar).empty());
    EXPECT_EQ(server_tags(kitchen), Tags{"u.Casa"});
    const auto requests = h.server.requests();
    EXPECT_EQ(std::ranges::count_if(requests,
                                    [](const testing::HttpRequest& r) {
                                        return r.path.find("/tags/") != std::string::npos;
                                    }),
              1)
        << "only the refused change went to the server";

    // The next change that goes through clears the failure line.
    d.await_slot();
    d.click_row("Cantina");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return server_tags(cellar) == Tags{"m.favourite"}; }, wait_ms));
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.idle(); }, wait_ms));
    d.settle();
    EXPECT_FALSE(d.find("groups-failed")->isVisible());
}

TEST_F(GroupsWindow, TheDialogClosesByItsButtonItsLayerAndEscapeGivingTheKeyboardToTheRail) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Dialog d(window);

    // The keyboard is on the rail's edit button, and nothing covers it: the edit panel the
    // dialog came from went with it, so the button's focus mark is on screen.
    const auto closed_to_rail = [&] {
        d.settle();
        QWidget* edit = d.find("rail-edit");
        QWidget* on_top = window.childAt(edit->mapTo(&window, edit->rect().center()));
        EXPECT_FALSE(window.rail_edit_shown());
        EXPECT_TRUE(on_top == edit || edit->isAncestorOf(on_top))
            << (on_top ? on_top->objectName().toStdString() : "nothing");
        return !d.shown() && !window.shell().groups_editor && window.rail().edit_focused();
    };

    open_from_rail(d);
    // A click inside the dialog is the dialog's.
    QWidget* dialog = d.find("groups-dialog");
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(dialog->width() / 2, 8));
    d.settle();
    EXPECT_TRUE(d.shown());
    d.click("groups-close");
    EXPECT_TRUE(closed_to_rail());

    open_from_rail(d);
    QTest::mouseClick(d.find("groups-layer"), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(closed_to_rail());

    // Escape in the field closes the dialog; the typed text goes with the field.
    open_from_rail(d);
    d.type("Bozza");
    QTest::keyClick(&d.field(), Qt::Key_Escape);
    EXPECT_TRUE(closed_to_rail());
    open_from_rail(d);
    EXPECT_EQ(d.field().field_display_text(), "");
    EXPECT_EQ(*window.shell().groups_editor, GroupsEditor{});
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
