// Pictures of each sign-in screen under a real X server, written to $POMELI_SCREENSHOT_DIR for a
// person to look at: the empty and the filled form, the check under way, each failure, the
// unlocks and the recovery step (the key asked, checked and refused; recovery created, failed
// and its new key shown). The test stands in for the sign-in worker.
#include "dezazo-rurodir/src/signin/signin_view.hpp"

#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "zidaru-zozado/src/session/start_session.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace pomeli {
namespace {

namespace ev = engine::signin_event;
namespace setup = engine::recovery_setup_result;
using Mode = engine::SignInMode;
using Failure = engine::SignInFailure;
using Stage = engine::RecoveryStage;

// Drives a sign-in view from the worker's side of its channels and takes a picture after each
// state. SetUp splits the launch state: the view gets the link, the fixture keeps the ends that
// feed it. The deliver methods push one message and have the view poll it at once; fill and submit
// act as the person; shoot redraws and captures. A test that needs a fresh view resets the old one
// first and calls SetUp again, which also replaces the channel ends.
class Screens : public ::testing::Test {
  protected:
    void SetUp() override {
        auto [link, params] = engine::backend_launch_state("/nonexistent", std::nullopt, nullptr);
        events_ = std::move(params.events);
        setup_ = std::move(params.setup_results);
        requests_ = std::move(params.requests);
        view_ = std::make_unique<SignInView>(std::make_shared<engine::SignInLink>(std::move(link)));
        // With keyring protection a new sign-in asks for no local passphrase, so fill has just
        // fields 0 to 2 to type into.
        view_->set_keyring(true);
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    }

    void deliver(engine::SignInEvent event) {
        // Sending does not wait for room, so each message is polled off before the next one is
        // sent.
        ASSERT_TRUE(events_.try_send(std::move(event)));
        (void)view_->poll_signin_events();
    }
    void deliver_setup(engine::RecoverySetupResult result) {
        ASSERT_TRUE(setup_.try_send(std::move(result)));
        (void)view_->poll_signin_events();
    }
    void fill(bool password = true) {
        QTest::keyClicks(view_->field(0), "https://matrix.example.org");
        QTest::keyClicks(view_->field(1), "@anna:example.org");
        if (password)
            QTest::keyClicks(view_->field(2), "una password segreta");
    }
    // Enter in the password field sends the form. The request is taken off and dropped, which
    // leaves room in the channel for the next one.
    void submit() {
        QTest::keyClick(view_->field(2), Qt::Key_Return);
        (void)requests_.try_recv();
    }
    void shoot(const QString& name, Theme theme = Theme::light) {
        // Set for each picture, so a dark one does not colour those after it.
        view_->apply_signin_theme(palette_of_theme(theme, 0));
        view_->setWindowTitle(view_->title_text());
        // Events are handled on both sides of render: first so that what is pending reaches the
        // view, then so that what render changed is laid out and painted.
        testshots::shoot(*view_, 1120, 760, name, [&] {
            QApplication::processEvents();
            view_->render();
            QApplication::processEvents();
        });
    }

    engine::ChannelSender<engine::SignInEvent> events_;
    engine::ChannelSender<engine::RecoverySetupResult> setup_;
    engine::ChannelReceiver<engine::SignInRequest> requests_;
    std::unique_ptr<SignInView> view_;
};

TEST_F(Screens, EmptyAndFilledForm) {
    // Until a first status arrives the view keeps its fields disabled, so no typing would show.
    deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
    shoot("signin-empty.png");
    fill();
    shoot("signin-filled.png");
    shoot("signin-filled-dark.png", Theme::dark);
}

TEST_F(Screens, CheckingTheServer) {
    deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
    fill();
    submit();
    // No answer was delivered after the submit, so the view is still waiting.
    shoot("signin-checking.png");
}

TEST_F(Screens, EachFailure) {
    struct Case {
        const char* name;
        engine::SignInEvent event;
    };
    // A Status names the mode and leaves the form ready for another try; a Failed carries no mode.
    // Both kinds are pictured after a real attempt.
    const Case cases[] = {
        {"signin-failed-homeserver.png",
         ev::Status{Mode::new_sign_in, Failure::homeserver_refused, 0}},
        {"signin-failed-user-id.png", ev::Status{Mode::new_sign_in, Failure::user_id_refused, 0}},
        {"signin-failed-password.png", ev::Status{Mode::new_sign_in, Failure::sign_in_failed, 3}},
        {"signin-failed-unreachable.png",
         ev::Status{Mode::new_sign_in, Failure::server_unchecked, 0}},
        {"signin-failed-no-sliding-sync.png",
         ev::Status{Mode::new_sign_in, Failure::no_sliding_sync, 0}},
        {"signin-failed-keyring-locked.png", ev::Failed{Failure::keyring_failure, 4}},
        {"signin-failed-profile-in-use.png", ev::Failed{Failure::profile_in_use, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
        fill();
        submit();
        deliver(c.event);
        shoot(c.name);
        // The old view goes before SetUp replaces the channel ends it is linked to, and no failure
        // carries over into the next picture.
        view_.reset();
        SetUp();
    }
}

TEST_F(Screens, Unlock) {
    deliver(ev::Status{Mode::unlock_passphrase, Failure::none, 0});
    // Field 3 holds the local passphrase here and the recovery key in the recovery step.
    QTest::keyClicks(view_->field(3), "frase locale lunga");
    shoot("signin-unlock-passphrase.png");
    view_.reset();
    SetUp();
    // This mode draws no field, so nothing is typed.
    deliver(ev::Status{Mode::unlock_keyring, Failure::keyring_failure, 2});
    shoot("signin-unlock-keyring-missing.png");
}

TEST_F(Screens, RecoveryStep) {
    deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
    fill();
    submit();
    deliver(ev::SignedIn{1});
    deliver(ev::RecoveryStage{Stage::key_requested});
    QTest::keyClicks(view_->field(3), "EsTc 1234 abcd");
    shoot("signin-recovery-key.png");
    // No verifying stage is delivered after this, so the next picture shows what the view draws by
    // itself once the key is sent.
    QTest::keyClick(view_->field(3), Qt::Key_Return);
    (void)requests_.try_recv();
    shoot("signin-recovery-verifying.png");
    deliver(ev::RecoveryStage{Stage::key_not_accepted});
    shoot("signin-recovery-failed.png");
    view_.reset();
    SetUp();
    deliver(ev::RecoveryStage{Stage::no_secret_storage});
    shoot("signin-recovery-create.png");
    // No creation was asked for: the setup result alone moves the drawing on.
    deliver_setup(setup::InProgress{});
    shoot("signin-recovery-creating.png");
    deliver_setup(setup::Failed{engine::RecoverySetupOutcome::unreachable});
    shoot("signin-recovery-create-failed.png");
    deliver_setup(setup::Key{mx::SecretBuffer::copy_of(
        std::string_view("EsTc 7qK2 9pLm Xw3R hT6v Bn8Y cJ4d Fs1G Za5e Qy0U uVkW"))});
    shoot("signin-recovery-key-shown.png");
    shoot("signin-recovery-key-shown-dark.png", Theme::dark);
}

TEST_F(Screens, EarlierProfileOffer) {
    // Both offers are handed to the view directly, not through a channel, before the status that
    // opens the form.
    view_->set_profile_offer(
        ProfileOffer{"/home/anna/Yorv/profile", "/home/anna/.local/share/pomeli"});
    view_->on_legacy_key_found(
        KeyOffer{"/home/anna/Yorv/profile", "/home/anna/.local/share/pomeli/profile"});
    deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
    shoot("signin-earlier-profile.png");
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
