// The device page drawn from a model alone: which parts it shows and which verification answers
// it offers for the states and failures a model can be in.
#include "dezazo-rurodir/src/signin/device_dialogs_view.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pomeli {
namespace {

namespace drep = engine::device_reply;
using engine::VerificationState;

// The models are made for this account and the replies carry it too. A reply with another number
// would not belong to the model.
constexpr domain::AccountId account = 1;

// Builds a model the way the running page gets one, by applying replies, so the tests do not set
// fields that the real path would leave alone. With nullopt the profile brings no device ID,
// although a ThisDevice reply follows, and the page has to cope with that state. The other device
// is row 0, unverified, with a line break and extra spaces in its name.
DevicesModel model_with(std::optional<std::string> this_device) {
    DevicesModel model = new_devices_model(account);
    apply_device_reply(model, drep::Profile{"@anna:x", std::nullopt, std::move(this_device),
                                            std::nullopt, account});
    apply_device_reply(model, drep::ThisDevice{engine::make_device_row(std::nullopt, "@anna:x",
                                                                       "THIS", "Fisso", {}, true),
                                               account});
    apply_device_reply(
        model, drep::DeviceList{{engine::make_device_row(std::nullopt, "@anna:x", "OTHER",
                                                         "Tablet\n  di   casa ", {}, false)},
                                account});
    return model;
}

// Moves the verification with OTHER to a state by applying one update. The numbers have one, two
// and three digits, so their order is easy to see on the page. The last argument is true for the
// done state alone.
void progress(DevicesModel& model, VerificationState state) {
    apply_device_reply(model, drep::VerificationUpdate{engine::make_verification_snapshot(
                                  "@anna:x", "OTHER", "flow", state, {1, 22, 333}, account,
                                  state == VerificationState::done)});
}

// A shown view of fixed size with short ways to ask about its parts by object name. It has no
// window, session or worker around it, so what it shows comes from the model handed to draw().
struct Page {
    DeviceDialogsView view;
    Page() {
        view.resize(900, 700);
        view.show();
    }
    void draw(const DevicesModel& model) {
        view.render(model, default_palette());
        // Events are processed after rendering so that layout and visibility are settled before a
        // test asks about them.
        QApplication::processEvents();
    }
    // Null when the page holds no such element. shown() allows for that, while text() and
    // enabled() do not and need an element that exists.
    Element* element(const char* id) { return view.findChild<Element*>(id); }
    // An element that was not built and one that is hidden both count as not shown.
    bool shown(const char* id) {
        Element* e = element(id);
        return e && e->isVisible();
    }
    std::string text(const char* id) { return element(id)->accessibleName().toStdString(); }
    // Read from the mouse cursor: an element that can be clicked shows the pointing hand, a muted
    // one does not. If the cursor of active elements changes, these checks change with it.
    bool enabled(const char* id) { return element(id)->cursor().shape() == Qt::PointingHandCursor; }
};

// Each case gets a new page and model, changes the model through prepare, draws once and checks
// the status line, the numbers and the answers. The two answers about the numbers come and go
// together; cancelling stays possible after this side has confirmed.
TEST(DeviceDialogsView, StatusComparisonAndAnswersFollowTheModel) {
    struct Case {
        std::string_view name;
        std::function<void(DevicesModel&)> prepare;
        std::string status;
        bool comparison;
        bool confirm;
        bool cancel;
    };
    const Case cases[] = {
        {"nothing yet", [](DevicesModel&) {}, "Seleziona un dispositivo", false, false, false},
        {"request queued", [](DevicesModel& m) { start_device_verification(m, 0); },
         "Richiesta in corso", false, false, false},
        {"numbers to compare",
         [](DevicesModel& m) { progress(m, VerificationState::compare_numbers); },
         "Confronta i tre numeri sull’altro dispositivo", true, true, true},
        {"confirmed here: only cancelling",
         [](DevicesModel& m) { progress(m, VerificationState::confirmed_here); },
         "Confermato qui · in attesa del dispositivo", false, false, true},
        {"done", [](DevicesModel& m) { progress(m, VerificationState::done); },
         "Verifica completata", false, false, false},
        {"failed over the numbers",
         [](DevicesModel& m) {
             // The numbers are put up first, so the failure has something to clear away. Starting
             // from an empty model, the case would pass even if old numbers were left standing.
             progress(m, VerificationState::compare_numbers);
             apply_device_reply(m,
                                drep::RequestFailed{account, engine::DeviceFailure::not_current});
         },
         "Verifica non riuscita", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        DevicesModel model = model_with("THIS");
        c.prepare(model);
        page.draw(model);
        EXPECT_EQ(page.text("verification-status"), c.status);
        EXPECT_EQ(page.shown("verification-comparison"), c.comparison);
        // The text is read only where the numbers are expected, because text() needs the element
        // to be there.
        if (c.comparison) {
            EXPECT_EQ(page.text("verification-comparison"), "1   22   333");
        }
        EXPECT_EQ(page.enabled("Coincidono"), c.confirm);
        EXPECT_EQ(page.enabled("Non coincidono"), c.confirm);
        EXPECT_EQ(page.enabled("Annulla verifica"), c.cancel);
    }
}

// With more devices than the page can show, the numbers to compare and the answers to them
// come into view when the comparison begins.
TEST(DeviceDialogsView, TheNumbersAndTheirAnswersComeIntoViewUnderALongList) {
    Page page;
    DevicesModel model = model_with("THIS");
    std::vector<engine::DeviceRow> rows;
    // Forty rows are far more than fit in 700 pixels of height, so what comes below them starts
    // out of view.
    for (int i = 0; i < 40; ++i)
        rows.push_back(engine::make_device_row(std::nullopt, "@anna:x", "DEV" + std::to_string(i),
                                               "Dispositivo", {}, false));
    apply_device_reply(model, drep::DeviceList{std::move(rows), account});
    // Drawn once with the list alone. The next draw is then the one in which the comparison
    // begins, which is the moment the page has to scroll.
    page.draw(model);
    progress(model, VerificationState::compare_numbers);
    page.draw(model);
    const auto* viewport = page.view.findChild<QScrollArea*>("verification-content")->viewport();
    for (const char* id : {"verification-comparison", "Coincidono", "Non coincidono"}) {
        SCOPED_TRACE(id);
        Element* e = page.element(id);
        // The element's rectangle in the viewport's own coordinates, which already include the
        // scrolling. isVisible() would not do here: it is also true for a widget that has been
        // scrolled out of sight.
        const QRect in_viewport(e->mapTo(viewport, QPoint(0, 0)), e->size());
        // The whole rectangle has to lie inside, so an answer cut off at the edge fails.
        EXPECT_TRUE(viewport->rect().contains(in_viewport));
    }
}

// One page is drawn again and again from changing models, so parts have to disappear as well as
// appear. The steps build on each other: open the removal, empty the list, submit, close.
TEST(DeviceDialogsView, OwnDeviceRowsAndTheRemovalDialog) {
    Page page;
    DevicesModel unknown = model_with(std::nullopt);
    page.draw(unknown);
    EXPECT_FALSE(page.shown("verification-own-device"))
        << "no own section before this device's ID is known";

    DevicesModel model = model_with("THIS");
    page.draw(model);
    EXPECT_EQ(page.text("verification-own-device"), "Questo dispositivo · Fisso");
    EXPECT_EQ(page.text("verification-own-status"), "Verificato · THIS");
    EXPECT_EQ(page.text("verification-device:0"), "Tablet di casa") << "on one line";
    EXPECT_TRUE(page.element("verification-device:0")->on_click) << "an unverified row verifies";
    EXPECT_FALSE(page.shown("verification-empty"));
    EXPECT_FALSE(page.shown("device-delete-layer"));

    // Opens the removal of row 0, the tablet. The page shows the dialog only after the next draw.
    ASSERT_TRUE(begin_device_removal(model, 0));
    page.draw(model);
    EXPECT_TRUE(page.shown("device-delete-dialog"));
    EXPECT_TRUE(page.enabled("device-delete-confirm"));
    // The rows change under an open removal: the dialog stays.
    apply_device_reply(model, drep::DeviceList{{}, account});
    page.draw(model);
    EXPECT_TRUE(page.shown("device-delete-dialog"));
    // The list is now empty behind the dialog, so the removal has to keep what it needs by itself
    // and cannot look its row up again.
    EXPECT_TRUE(page.shown("verification-empty"));
    // The removal is now on its way. The button is muted until an answer comes, so a second press
    // cannot send it twice.
    ASSERT_TRUE(submit_device_removal(model, mx::SecretBuffer::copy_of("pw")));
    page.draw(model);
    EXPECT_FALSE(page.enabled("device-delete-confirm")) << "muted while removing";
    close_device_removal(model);
    page.draw(model);
    EXPECT_FALSE(page.shown("device-delete-layer"));
    // The field goes away with the dialog, so callers have to ask for it anew each time and allow
    // for null.
    EXPECT_EQ(page.view.removal_field(), nullptr);
}

} // namespace
} // namespace pomeli

// Qt needs an application object before the first widget is made, so the test binary has its own
// entry point and leaves the run to the widget test support.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
