// The device page over a real session against the fixture homeserver: its key opens it on the
// account's devices, this device is renamed, another one is removed after a wrong and then the
// right password, escape closes the page, and a verification with a second device of the user
// reaches the same numbers on both and ends with the device verified.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/signin/device_dialogs_view.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/time_fmt.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/verification_machine.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/homeserver/homeserver_state.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pomeli {
namespace {

using engine::test::SignInHarness;

// The wait of 30 seconds is an upper limit for steps that need an answer from the homeserver.
// Steps that only wait for the page to draw use shorter limits. The waits end as soon as their
// condition holds.
constexpr AccountId account = 4;
constexpr int wait_ms = 30'000;
// Midday of 5 January 2026, in milliseconds.
constexpr std::int64_t last_seen = 1'767'614'400'000;

// Looked up by object name on each call and null when absent. The page may build its elements
// anew, so pointers should not be kept across a redraw.
Element* element(QWidget& window, const QString& id) {
    return window.findChild<Element*>(id);
}

bool shown(QWidget& window, const QString& id) {
    Element* found = element(window, id);
    return found && found->isVisible();
}

// Two clients of the same user on one fixture homeserver: the window's session, driven by its
// event loop, and `other`, driven by hand through h.engine.run. The tests act on the window by key
// and mouse, then check the page, the model behind it and the server's own state. Encryption
// messages pass between the two only while both sides get their turn, which is what other_round()
// is for.
class DevicePage : public testwidgets::SignedInWindow {
  protected:
    DevicePage() : SignedInWindow(account) {
        // A second device of the user, its keys uploaded before this device signs in.
        other = engine::test::signed_in_client(h.engine, h.server, other_dir.path());
        // The second device has to have its keys on the server for the window's session to list
        // it.
        EXPECT_TRUE(h.engine.run(other->crypto()->process_outgoing()));
        other_id = other->session()->device_id;
        // The details are written into the server's state directly. The name has two spaces and a
        // line break, so the tests can see it shown on one line, and the fixed time and address
        // make the status line predictable.
        h.server.with_state([&](testing::HomeserverState& state) {
            auto& device = state.accounts.at(h.user_id).devices.at(other_id);
            device.display_name = "Tablet  di\ncasa";
            device.last_seen_ip = "10.0.0.7";
            device.last_seen_ts = last_seen;
        });
        // Comes last, so the window's session finds the second device complete from its first
        // listing.
        sign_in();
    }

    // The sync connection was opened on `other`, so it goes before that client is shut down. The
    // null check covers a sign-in that did not succeed.
    ~DevicePage() override {
        connection.reset();
        if (other)
            other->shut_down();
    }

    // Asks the homeserver and not the model, so a removal counts only when the server has carried
    // it out. The answer is carried out of the callback through a local.
    bool server_has_device(std::string_view device_id) {
        bool found = false;
        h.server.with_state([&](testing::HomeserverState& state) {
            found = state.accounts.at(h.user_id).devices.contains(device_id);
        });
        return found;
    }

    // Nothing both for a device the server does not know and for one without a name.
    std::optional<std::string> server_device_name(const std::string& device_id) {
        std::optional<std::string> name;
        h.server.with_state([&](testing::HomeserverState& state) {
            const auto& devices = state.accounts.at(h.user_id).devices;
            if (auto found = devices.find(device_id); found != devices.end())
                name = found->second.display_name;
        });
        return name;
    }

    // The session learns the other device's keys from its first syncs; until then the list is
    // asked for again with the page's own button, as a user would.
    bool other_device_listed(MainWindow& window) {
        // Up to 30 tries of one second each. qWaitFor runs the event loop while it waits, which is
        // how the replies reach the page at all.
        for (int attempt = 0; attempt < 30; ++attempt) {
            if (QTest::qWaitFor([&] { return shown(window, "verification-device:0"); }, 1000))
                return true;
            QTest::mouseClick(element(window, "verification-refresh"), Qt::LeftButton);
        }
        // Reached when the row did not come: the number of devices and the failed flag tell an
        // empty listing from one that went wrong.
        const DevicesModel& model = window.shell().active.devices;
        ADD_FAILURE() << "devices " << model.devices.size() << " failed " << model.failed;
        return false;
    }

    // The other device syncs once and answers what its crypto machine owes; the window's pump
    // runs a moment meanwhile.
    void other_round() {
        // Opened on first use and kept for the later rounds, so the tests without a verification
        // do not open a connection for the second device.
        if (!connection) {
            auto opened = mx::SlidingSyncConnection::open(other, std::chrono::milliseconds(0),
                                                          std::chrono::seconds(5));
            ASSERT_TRUE(opened);
            connection = std::move(*opened);
        }
        auto synced = h.engine.run(connection->sync_once());
        EXPECT_TRUE(synced);
        // Syncing only fetches the events. This step lets the crypto side handle them, and without
        // it the verification on this device would stand still.
        h.engine.run(process(*connection));
        // Runs the window's event loop for 60 milliseconds so its session can react before the
        // next round.
        QTest::qWait(60);
    }
    // Wraps process_crypto() in a coroutine with a bool result. The connection is taken by
    // reference and must outlive the run, which it does as a member of the fixture.
    static boost::asio::awaitable<bool> process(mx::SlidingSyncConnection& c) {
        co_await c.process_crypto();
        co_return true;
    }
    // Alternates between the two devices until the condition holds, for 100 rounds at most. The
    // condition is checked before each round, so none is run when it holds already, and it is
    // asked once more at the end. It must therefore be free of side effects.
    bool rounds_until(const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i)
            other_round();
        return done();
    }
    // The other device's view of the verification the window runs.
    std::optional<mx::VerificationInfo> other_side(const DevicesModel& model) {
        // Without a verification in the window there is no flow ID to look for. With one, both
        // sides know it by the same user and flow ID.
        if (!model.progress)
            return std::nullopt;
        return other->verification()->find(h.user_id, model.progress->flow_id);
    }

    // Declared before the client that keeps its files there. Members are destroyed in reverse
    // order, so the directory is still there when the client goes.
    testing::TempDir other_dir;
    std::shared_ptr<mx::Client> other;
    std::unique_ptr<mx::SlidingSyncConnection> connection;
    std::string other_id;
};

// A null field fails the test, but the ASSERT returns from this helper alone and the calling test
// goes on.
void type_into(LoginField* field, const QString& text) {
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, text);
}

// One long run through the page, because each step needs the state the last one left: open by key,
// list, rename, fail to remove, remove, close.
TEST_F(DevicePage, ListRenameAndRemoveAfterAWrongPassword) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Shell& shell = window.shell();
    // A reference to the live model, so the waits below see the replies as they are applied.
    const DevicesModel& model = shell.active.devices;

    // Control, Shift and V together open the page from the main window.
    QTest::keyClick(&window, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(shell.nav.devices_open);
    EXPECT_TRUE(window.device_page().isVisible());
    EXPECT_FALSE(window.chat_column().isVisible()) << "the page stands in for the columns";

    // The other device, its name on one line, its ID and address in the status line.
    ASSERT_TRUE(other_device_listed(window));
    Element* row = element(window, "verification-device:0");
    EXPECT_EQ(row->accessibleName().toStdString(), "Tablet di casa");
    // The parts of the status line in order: verification, last activity, address and ID, with a
    // middle dot between them.
    EXPECT_EQ(device_status_label(model.devices.at(0)), "Non verificato · Ultima attività " +
                                                            format_day_label(last_seen) +
                                                            " · 10.0.0.7 · " + other_id);
    // The own device and its ID arrive in separate replies, so each is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.own_device.has_value(); }, wait_ms));
    ASSERT_TRUE(QTest::qWaitFor([&] { return this_device_id(model).has_value(); }, wait_ms));
    // Copied into a string, as the model goes on changing while the ID is needed for the check on
    // the server.
    const std::string own_id(*this_device_id(model));
    // The name the session signed in with, once the page drew the reply that brought it.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return element(window, "verification-own-device")->accessibleName() ==
                   "Questo dispositivo · Pomeli (Linux)";
        },
        5000));

    // Rename this device: the listing after it shows the new name.
    type_into(window.device_page().rename_field(), "  Fisso  ");
    QTest::mouseClick(element(window, "device-rename"), Qt::LeftButton);
    // The new name reaches this line through the next listing, so the wait covers the whole way:
    // the request, the server and the reply.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return element(window, "verification-own-device")->accessibleName() ==
                   "Questo dispositivo · Fisso";
        },
        wait_ms));
    EXPECT_EQ(server_device_name(own_id), "Fisso") << "trimmed by the engine";

    // Remove the tablet: a wrong password first, then the right one.
    QTest::mouseClick(element(window, "verification-device-delete:0"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(window, "device-delete-dialog"); }, 5000));
    LoginField* password = window.device_page().removal_field();
    ASSERT_NE(password, nullptr);
    EXPECT_TRUE(password->masked());
    EXPECT_EQ(element(window, "device-delete-label")->accessibleName().toStdString(),
              "Tablet di casa");
    // Return in an empty field must not start a removal, which would cost a request that is bound
    // to fail.
    QTest::keyClick(password, Qt::Key_Return);
    EXPECT_TRUE(model.pending.empty()) << "an empty password sends nothing";

    type_into(password, "not the password");
    QTest::keyClick(password, Qt::Key_Return);
    // The field is empty at once, before an answer has come, so the password does not stay on
    // screen while the request is under way.
    EXPECT_TRUE(password->input().text().empty()) << "the password left the field";
    // Waits for the notice in the model first and then for its element on the page, as the model
    // changes before the page is drawn from it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model.removal && model.removal->notice == "Password non corretta"; },
        wait_ms));
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown(window, "device-delete-notice"); }, 5000));
    // The refused attempt must not have touched the device on the server.
    EXPECT_TRUE(server_has_device(other_id));

    // The field is fetched again and not reused, as the page was redrawn since the first attempt.
    // This time the confirm button sends the password, so both ways of submitting are covered.
    type_into(window.device_page().removal_field(),
              QString::fromStdString(std::string(engine::test::user_password)));
    QTest::mouseClick(element(window, "device-delete-confirm"), Qt::LeftButton);
    // A removal that succeeds clears itself from the model, which is what closes the dialog.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.removal; }, wait_ms));
    EXPECT_FALSE(server_has_device(other_id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(window, "verification-empty"); }, 5000));
    EXPECT_FALSE(shown(window, "device-delete-layer"));
    EXPECT_EQ(window.device_page().removal_field(), nullptr);

    // With the dialog gone, escape goes to the page and closes it. While the dialog is open the
    // same key, pressed in its field, closes the dialog alone.
    QTest::keyClick(&window.device_page(), Qt::Key_Escape);
    EXPECT_FALSE(shell.nav.devices_open);
    EXPECT_FALSE(window.device_page().isVisible());
}

// Three ways out of the dialog without removing anything: escape in the field, the cancel button,
// and a click on the layer around the dialog.
TEST_F(DevicePage, TheRemovalDialogClosesByItsKeysAndItsLayer) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.set_device_page_open(true);
    ASSERT_TRUE(other_device_listed(window));

    struct Case {
        std::string_view name;
        std::function<void()> close;
    };
    // The lambdas look their widgets up when they run. The dialog does not exist yet at this
    // point, so pointers taken now would be of no use.
    const Case cases[] = {
        {"escape", [&] { QTest::keyClick(window.device_page().removal_field(), Qt::Key_Escape); }},
        {"cancel",
         [&] { QTest::mouseClick(element(window, "device-delete-cancel"), Qt::LeftButton); }},
        {"the layer",
         [&] {
             // A point near the layer's corner. The default of a click in the middle of the widget
             // would land where the dialog stands.
             QTest::mouseClick(element(window, "device-delete-layer"), Qt::LeftButton, {},
                               QPoint(5, 5));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTest::mouseClick(element(window, "verification-device-delete:0"), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown(window, "device-delete-dialog"); }, 5000));
        // A click inside the dialog does not reach the layer under it.
        QTest::mouseClick(element(window, "device-delete-dialog"), Qt::LeftButton, {},
                          QPoint(5, 5));
        // Gives a wrongly started closing the time to take effect, so the next check can see it.
        // Qt hands a mouse press that a widget ignores on to its parent, so the dialog has to take
        // its clicks itself.
        QApplication::processEvents();
        ASSERT_TRUE(window.shell().active.devices.removal);
        // Text is put in the field before closing, so the dialog is left in the state where a
        // stray submit would have a password to send.
        type_into(window.device_page().removal_field(), "secret");
        c.close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shown(window, "device-delete-layer"); }, 5000));
        EXPECT_FALSE(window.shell().active.devices.removal);
        EXPECT_TRUE(window.shell().nav.devices_open) << "the page stays";
    }
    // Checked after the last way out: none of the three closed the dialog by carrying the removal
    // out.
    EXPECT_TRUE(server_has_device(other_id));
}

// Plays both sides of one verification. The window's side is clicked on its page, while the other
// side answers through its verification machine, and rounds_until() carries the messages between
// them. The order is fixed: request, accept, start of SAS, accept, compare, confirm on both sides.
TEST_F(DevicePage, AVerificationShowsTheOtherDevicesNumbersAndEndsVerified) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const DevicesModel& model = window.shell().active.devices;
    const auto status = [&] { return element(window, "verification-status")->accessibleName(); };
    // Judged by the pointing hand cursor, which elements have only while they can be clicked.
    const auto enabled = [&](const char* id) {
        return element(window, id)->cursor().shape() == Qt::PointingHandCursor;
    };
    window.set_device_page_open(true);
    ASSERT_TRUE(other_device_listed(window));
    EXPECT_EQ(status().toStdString(), "Seleziona un dispositivo");

    // A click on the row of an unverified device sends the request. From here on model.progress is
    // set and carries the flow ID the other side is found by.
    QTest::mouseClick(element(window, "verification-device:0"), Qt::LeftButton);
    ASSERT_TRUE(rounds_until([&] { return other_side(model).has_value(); }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == "Richiesta inviata · in attesa"; }, 5000));
    ASSERT_TRUE(
        h.engine.run(other->verification()->accept_request(h.user_id, model.progress->flow_id)));
    ASSERT_TRUE(rounds_until([&] { return other_side(model)->sas == mx::SasPhase::started; }))
        << "the window's session starts SAS by itself";
    ASSERT_TRUE(
        h.engine.run(other->verification()->accept_sas(h.user_id, model.progress->flow_id)));
    // Waits for the model and for the page, as the state is set before the numbers are drawn.
    ASSERT_TRUE(rounds_until([&] {
        return model.progress->state == engine::VerificationState::compare_numbers &&
               shown(window, "verification-comparison");
    }));

    // Taken from the other device's machine, so the page is compared with what that device would
    // show and not with its own model.
    const auto numbers = other_side(model)->decimals;
    EXPECT_EQ(element(window, "verification-comparison")->accessibleName(),
              QString("%1   %2   %3").arg(numbers[0]).arg(numbers[1]).arg(numbers[2]))
        << "the same three numbers on both devices";
    EXPECT_TRUE(enabled("Coincidono"));
    EXPECT_TRUE(enabled("Non coincidono"));
    QTest::mouseClick(element(window, "Coincidono"), Qt::LeftButton);
    // One confirmation does not finish it. The window stays at confirmed_here until the other side
    // has confirmed too, and the numbers leave the page meanwhile.
    ASSERT_TRUE(rounds_until(
        [&] { return model.progress->state == engine::VerificationState::confirmed_here; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown(window, "verification-comparison"); }, 5000));
    EXPECT_FALSE(enabled("Coincidono"));
    EXPECT_TRUE(enabled("Annulla verifica")) << "only cancelling is left";

    ASSERT_TRUE(h.engine.run(other->verification()->confirm(h.user_id, model.progress->flow_id)));
    // The other side's confirmation still has to travel to the window, so more rounds are needed
    // before the page reports the end.
    ASSERT_TRUE(rounds_until([&] { return status() == "Verifica completata"; }));
    EXPECT_EQ(element(window, "verification-verified")->accessibleName().toStdString(),
              "Dispositivo verificato");
    EXPECT_FALSE(enabled("Annulla verifica"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model.devices.empty() && model.devices[0].verified; },
                                wait_ms))
        << "the list marks the device verified, unasked";
}

// A device that signs in while the page is open has to appear without the refresh button. It is
// then given the same name as the second one, which brings the ID into the label of the removal
// dialog.
TEST_F(DevicePage, ANewDeviceShowsByItselfAndTwinNamesAreToldApartForRemoval) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const DevicesModel& model = window.shell().active.devices;
    window.set_device_page_open(true);
    ASSERT_TRUE(other_device_listed(window));
    // The count before the third device comes, so the wait for two further down really sees an
    // arrival.
    ASSERT_EQ(model.devices.size(), 1u);

    // A third device signs in and puts its keys up while the page is open.
    testing::TempDir third_dir;
    auto third = engine::test::signed_in_client(h.engine, h.server, third_dir.path());
    const std::string third_id = third->session()->device_id;
    // Named before its keys go up: the page lists the devices once it hears of the new keys.
    h.server.with_state([&](testing::HomeserverState& state) {
        for (const auto& id : {other_id, third_id})
            state.accounts.at(h.user_id).devices.at(id).display_name = "Tablet";
    });
    // Putting the keys up is what the window's session hears of, so the names had to be in place
    // before this.
    ASSERT_TRUE(h.engine.run(third->crypto()->process_outgoing()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.devices.size() == 2; }, wait_ms))
        << "listed without pressing the refresh button";
    third->shut_down();

    // The order of the two rows is not taken for granted: the third device is looked up by ID and
    // its position picks the delete button.
    const auto index = std::ranges::find(model.devices, third_id, &engine::DeviceRow::device_id) -
                       model.devices.begin();
    // Waits for the button of the second row. Once that is drawn both rows are there, so the
    // button exists whichever position was found.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return shown(window, "verification-device-delete:1"); }, 5000));
    QTest::mouseClick(element(window, "verification-device-delete:" + QString::number(index)),
                      Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(window, "device-delete-dialog"); }, 5000));
    // The name alone would fit both devices. With the ID the user can see which of the two is
    // about to go.
    EXPECT_EQ(element(window, "device-delete-label")->accessibleName().toStdString(),
              "Tablet · " + third_id)
        << "two devices named alike are told apart by their IDs";
}

} // namespace
} // namespace pomeli

// The window tests run through the same widget test support, as they too need Qt's application
// object before a widget is made.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
