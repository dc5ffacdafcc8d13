// The sign-in view driven as a person would, keys and clicks through QTest, with the test
// standing in for the sign-in worker on the other ends of the three channels: what each state
// shows, which request each action sends, the view's own Tab, Enter and Space handling, and
// the clicks of a drawing that is no longer current.
#include "dezazo-rurodir/src/signin/signin_view.hpp"

#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "zidaru-zozado/src/session/start_session.hpp"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli {
namespace {

namespace req = engine::signin_request;
namespace ev = engine::signin_event;
namespace setup = engine::recovery_setup_result;
using Mode = engine::SignInMode;
using Failure = engine::SignInFailure;
using Stage = engine::RecoveryStage;

// The worker's ends of the view's three channels.
struct EngineSide {
    engine::ChannelSender<engine::SignInEvent> events;
    engine::ChannelSender<engine::RecoverySetupResult> setup_results;
    // Has one place: a second request does not fit until the first is received. The full-channel
    // test relies on this.
    engine::ChannelReceiver<engine::SignInRequest> requests;
};

// One shown, active view with the test at the other ends of its channels. Messages go in through
// deliver and deliver_setup, and poll makes the view take them and redraw. What a person does goes
// in through type_into, click or plain QTest calls, and what the view sends back comes out of
// request. Each test builds its own, so no form state passes between tests.
struct Fixture {
    // With keyring false a new sign-in also asks for a local passphrase, in field 3.
    Fixture(bool keyring = true) {
        auto [link, params] =
            engine::backend_launch_state("/nonexistent/profile", std::nullopt, nullptr);
        engine_side = EngineSide{std::move(params.events), std::move(params.setup_results),
                                 std::move(params.requests)};
        view = std::make_unique<SignInView>(std::make_shared<engine::SignInLink>(std::move(link)));
        view->set_keyring(keyring);
        view->resize(640, 720);
        view->show();
        view->activateWindow();
        // Being exposed is not enough here: hasFocus is true only inside the active window, and
        // many tests check it. EXPECT is used because a fatal ASSERT returns from its function,
        // which a constructor does not allow.
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }

    // Sends one event and runs the pump's poll until the view took it.
    std::optional<std::uint64_t> deliver(engine::SignInEvent event) {
        EXPECT_TRUE(engine_side.events.try_send(std::move(event)));
        return poll();
    }
    void deliver_setup(engine::RecoverySetupResult result) {
        EXPECT_TRUE(engine_side.setup_results.try_send(std::move(result)));
        (void)poll();
    }
    // One pass as the application would make it: take what waits, redraw, let Qt handle the events
    // that follow. The result is the account number once the sign-in is complete, and empty while
    // it is still going on. Render has to come after the view's poll, because polling changes the
    // state but leaves the widgets drawn before in place.
    std::optional<std::uint64_t> poll() {
        const auto account = view->poll_signin_events();
        view->render();
        QApplication::processEvents();
        return account;
    }
    // Never waits: an empty result means nothing was there to receive. Each call takes its request
    // off the channel, so a second call also checks that only one was sent.
    std::optional<engine::SignInRequest> request() {
        auto got = engine_side.requests.try_recv();
        if (!got)
            return std::nullopt;
        return std::move(*got);
    }

    // Looks a widget up by object name and gives null when there is none. Look it up again after a
    // render, which may have put a new widget in place of the one found earlier.
    template <class T = QWidget> T* find(const QString& id) const {
        return view->findChild<T*>(id);
    }
    SignInButton* button(const QString& id) const { return find<SignInButton>(id); }
    // The label must exist: the result of find is used without a null check. Use shown with find
    // for widgets that may not be drawn.
    QString text(const QString& id) const { return find<QLabel>(id)->text(); }
    // The click comes first so that the field has the focus before the keys arrive, as it would
    // for a person.
    void type_into(int field, const QString& text) {
        LoginField* target = view->field(field);
        QTest::mouseClick(target, Qt::LeftButton);
        QTest::keyClicks(target, text);
    }
    // Redraws after the click but does not poll, so messages from the engine stay where they are.
    // Tests that send a key through QTest have to call render themselves before they look at
    // labels.
    void click(const QString& id) {
        QTest::mouseClick(button(id), Qt::LeftButton);
        view->render();
    }

    EngineSide engine_side;
    // Declared after engine_side and so destroyed before it: the channel ends outlive the view
    // that uses them.
    std::unique_ptr<SignInView> view;
};

// Null counts as not shown, so a widget that was never created and one that is hidden pass the
// same check. isVisible also needs every parent to be visible, which is why the fixture shows the
// window first.
bool shown(const QWidget* widget) {
    return widget != nullptr && widget->isVisible();
}

// Nothing is delivered here, so this fixes what a view draws before the engine has named a mode:
// the form of a new sign-in, with nothing to type into and nothing to press.
TEST(SignInViewTest, BeforeTheFirstWordTheFieldsOfANewSignInWaitDisabled) {
    Fixture f;
    EXPECT_EQ(f.text("signin-title"), "Accedi a Pomeli");
    EXPECT_EQ(f.view->title_text(), "Pomeli — Accedi");
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(shown(f.view->field(k)));
        EXPECT_FALSE(f.view->field(k)->field_enabled());
    }
    EXPECT_FALSE(shown(f.view->field(3))) << "no local passphrase with keyring protection";
    EXPECT_EQ(f.button("signin-submit")->label(), "Attendere…");
    EXPECT_FALSE(f.button("signin-submit")->enabled_state());
    EXPECT_EQ(f.text("signin-label:0"), "Homeserver HTTPS");
    EXPECT_EQ(f.text("signin-label:2"), "Password Matrix");
}

TEST(SignInViewTest, EachModeShowsItsFieldsTitleAndButton) {
    struct Case {
        std::string_view name;
        Mode mode;
        bool keyring;
        // Entry k stands for field k, and is compared with both its visibility and its enabled
        // state, so a hidden field must be disabled too.
        std::array<bool, 4> fields;
        QString heading;
        QString title;
        QString submit;
    };
    // The first two rows differ only in the keyring setting, and so only in field 3. The
    // passphrase unlock shows field 3 although its row has the keyring on: in an unlock the mode
    // decides, not the setting.
    const Case cases[] = {
        {"new sign-in, keyring",
         Mode::new_sign_in,
         true,
         {true, true, true, false},
         "Accedi a Pomeli",
         "Pomeli — Accedi",
         "Accedi"},
        {"new sign-in, passphrase",
         Mode::new_sign_in,
         false,
         {true, true, true, true},
         "Accedi a Pomeli",
         "Pomeli — Accedi",
         "Accedi"},
        {"passphrase unlock",
         Mode::unlock_passphrase,
         true,
         {false, false, false, true},
         "Sblocca Pomeli",
         "Pomeli — Sblocca",
         "Sblocca"},
        {"keyring unlock",
         Mode::unlock_keyring,
         true,
         {false, false, false, false},
         "Sblocca Pomeli",
         "Pomeli — Sblocca",
         "Riprova"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row, since the keyring setting is given before the first event.
        Fixture f(c.keyring);
        f.deliver(ev::Status{c.mode, Failure::none, 0});
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(shown(f.view->field(k)), c.fields[k]);
            EXPECT_EQ(f.view->field(k)->field_enabled(), c.fields[k]);
        }
        EXPECT_EQ(f.text("signin-title"), c.heading);
        EXPECT_EQ(f.view->title_text(), c.title);
        EXPECT_EQ(f.button("signin-submit")->label(), c.submit);
        EXPECT_TRUE(f.button("signin-submit")->enabled_state());
        EXPECT_EQ(f.text("signin-status"), "");
        if (c.mode == Mode::unlock_passphrase) {
            EXPECT_EQ(f.text("signin-label:3"), "Frase locale · almeno 16 caratteri");
        }
    }
}

TEST(SignInViewTest, TypingAndEnterSendTheKeyringSignIn) {
    Fixture f;
    f.deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
    EXPECT_TRUE(f.view->field(0)->hasFocus()) << "the homeserver field takes the focus";
    f.type_into(0, "https://example.org");
    f.type_into(1, "@anna:example.org");
    f.type_into(2, "segreta");
    // Seven letters give seven bullets: the display text is masked, while the request further down
    // carries the real text.
    EXPECT_EQ(f.view->field(2)->field_display_text(), "•••••••");
    QTest::keyClick(f.view->field(2), Qt::Key_Return);

    auto request = f.request();
    ASSERT_TRUE(request);
    // The variant's type is part of the check: with keyring protection the request has to be the
    // one without a local passphrase.
    const auto* sign_in = std::get_if<req::SignInWithKeyring>(&*request);
    ASSERT_NE(sign_in, nullptr);
    EXPECT_EQ(sign_in->homeserver, "https://example.org");
    EXPECT_EQ(sign_in->user_id, "@anna:example.org");
    EXPECT_EQ(sign_in->password.view(), "segreta");
    EXPECT_EQ(f.view->field(2)->field_display_text(), "") << "the password left the field";

    // The key was sent without the fixture's click, so the waiting state is not drawn until this
    // call.
    f.view->render();
    EXPECT_EQ(f.button("signin-submit")->label(), "Attendere…");
    EXPECT_EQ(f.view->title_text(), "Pomeli — Accedi");
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE(f.view->field(k)->field_enabled());
    EXPECT_EQ(f.view->field(0)->field_display_text(), "https://example.org")
        << "the homeserver survives the new fields";

    // Sent to the view itself, since the fields are disabled by now. The view's own Enter handling
    // has to see that a request is out.
    QTest::keyClick(f.view.get(), Qt::Key_Return);
    EXPECT_FALSE(f.request()) << "Enter while a request is out does nothing";
}

// The user id is left empty as well, yet the message and the focus concern the password. The
// refusal happens before anything is sent, so the worker hears nothing of it.
TEST(SignInViewTest, AnEmptyPasswordIsRefusedInTheViewAndFocusesThePassword) {
    Fixture f;
    f.deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
    f.type_into(0, "https://example.org");
    f.click("signin-submit");
    EXPECT_FALSE(f.request());
    EXPECT_EQ(f.text("signin-status"), "Inserisci la password Matrix.");
    EXPECT_EQ(f.view->title_text(), "Pomeli — Accedi · errore");
    EXPECT_TRUE(f.view->field(2)->hasFocus());
}

TEST(SignInViewTest, APassphraseSignInFocusesTheSecretThatIsMissing) {
    struct Case {
        std::string_view name;
        QString password;
        QString passphrase;
        int focused;
    };
    // With both secrets empty the focus goes to the passphrase, field 3, so it comes before the
    // password. The passphrase typed in the first row has 19 characters, above the 16 the form
    // asks for, so only the password is at fault there.
    const Case cases[] = {
        {"password missing", "", "a local passphrase!", 2},
        {"passphrase missing", "segreta", "", 3},
        {"both missing", "", "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(false);
        f.deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
        // An empty text is not typed, since type_into would still click the field and move the
        // focus. In the first two rows the focus starts in the field that was filled and has to
        // move to the other one.
        if (!c.password.isEmpty())
            f.type_into(2, c.password);
        if (!c.passphrase.isEmpty())
            f.type_into(3, c.passphrase);
        f.click("signin-submit");
        EXPECT_FALSE(f.request());
        EXPECT_EQ(f.text("signin-status"),
                  "Password richiesta; frase locale di almeno 16 caratteri.");
        EXPECT_TRUE(f.view->field(c.focused)->hasFocus());
        // Both fields are emptied, also the one whose secret was acceptable, so the person types
        // both again. The check reads the input's own text, not the masked display.
        EXPECT_EQ(f.view->field(2)->input().text().view(), "") << "the refused secrets are gone";
        EXPECT_EQ(f.view->field(3)->input().text().view(), "");
    }
}

TEST(SignInViewTest, SubmittingWhileTextIsComposedChangesNothing) {
    Fixture f;
    f.deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
    f.type_into(0, "https://example.org");
    f.type_into(2, "segreta");
    // Text that an input method is still composing: shown in the field but not yet committed. A
    // submit now would have to send the password without it or with an unfinished character.
    QInputMethodEvent composing("ò", {});
    QApplication::sendEvent(f.view->field(2), &composing);
    // Makes sure the field took the composition; without a marked range the rest of the test would
    // prove nothing.
    ASSERT_TRUE(f.view->field(2)->input().marked_range());
    f.click("signin-submit");
    EXPECT_FALSE(f.request());
    // The check for composed text comes before any field is read into the form, so a refused
    // submit leaves no half-taken form behind.
    EXPECT_TRUE(f.view->form().homeserver.empty()) << "not even the homeserver is taken";
    EXPECT_TRUE(f.button("signin-submit")->enabled_state());
}

// One pass takes at most one of the two, the setup result first. The failure is drawn while the
// exchange is still at no_secret_storage, and the finished stage follows in the second pass.
TEST(SignInViewTest, ASetupResultAndAnEventWaitingAreTakenInTwoPasses) {
    Fixture f;
    f.deliver(ev::RecoveryStage{Stage::no_secret_storage});
    QTest::keyClick(f.button("signin-recover"), Qt::Key_Return);
    // The creation request is taken off here so that the channel is free again before the answers
    // are queued.
    ASSERT_TRUE(f.request());
    // Both messages are queued by hand: deliver and deliver_setup poll after each send, so the two
    // would never wait together.
    ASSERT_TRUE(f.engine_side.setup_results.try_send(
        setup::Failed{engine::RecoverySetupOutcome::unreachable}));
    ASSERT_TRUE(f.engine_side.events.try_send(ev::RecoveryStage{Stage::finished}));
    EXPECT_FALSE(f.poll());
    EXPECT_EQ(f.text("signin-status"),
              "Server non raggiungibile: il recupero non è stato creato. Riprova o continua senza "
              "recupero.");
    EXPECT_EQ(f.button("signin-recover")->label(), "Riprova a creare la chiave");
    EXPECT_EQ(f.view->form().exchange.stage(), std::optional(Stage::no_secret_storage))
        << "the event waits for the next pass";
    (void)f.poll();
    EXPECT_EQ(f.view->form().exchange.stage(), std::optional(Stage::finished));
}

TEST(SignInViewTest, EngineFailuresShowTheirTextAndFocus) {
    struct Case {
        std::string_view name;
        engine::SignInEvent event;
        QString status;
        // Empty when the failure leaves no field to correct; the focus is not checked then.
        std::optional<int> focused_field;
        bool submit_enabled;
    };
    // A refused homeserver leads to field 0 and a refused user id to field 1. A wrong password and
    // an unreachable server both lead to field 2, since the password was emptied and has to be
    // typed again. The last row is a Failed, after which the form cannot be sent.
    const Case cases[] = {
        {"bad homeserver", ev::Status{Mode::new_sign_in, Failure::homeserver_refused, 0},
         "Inserisci un endpoint homeserver HTTPS valido.", 0, true},
        {"bad user id", ev::Status{Mode::new_sign_in, Failure::user_id_refused, 0},
         "Inserisci l’ID Matrix completo: @nome:server.", 1, true},
        {"wrong password", ev::Status{Mode::new_sign_in, Failure::sign_in_failed, 3},
         "Credenziali non accettate. Riprova.", 2, true},
        {"unreachable", ev::Status{Mode::new_sign_in, Failure::server_unchecked, 0},
         "Server non raggiungibile o certificato TLS non valido.", 2, true},
        {"locked keyring", ev::Failed{Failure::keyring_failure, 0},
         "Portachiavi di sistema non disponibile o bloccato. Sbloccalo e riprova.", std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Opens the form first, so that the failure is drawn over a form in use and not over the
        // view's first waiting state.
        f.deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
        f.deliver(c.event);
        EXPECT_EQ(f.text("signin-status"), c.status);
        EXPECT_EQ(f.view->title_text(), "Pomeli — Accedi · errore");
        EXPECT_EQ(f.button("signin-submit")->enabled_state(), c.submit_enabled);
        EXPECT_EQ(f.button("signin-submit")->label(), c.submit_enabled ? "Accedi" : "Attendere…");
        if (c.focused_field) {
            EXPECT_TRUE(f.view->field(*c.focused_field)->hasFocus());
        }
    }
}

TEST(SignInViewTest, TabCyclesTheFieldsOfTheModeAndTheMainButton) {
    // Without the keyring all four fields take part, which gives the longest cycle of the sign-in
    // form.
    Fixture f(false);
    f.deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
    ASSERT_TRUE(f.view->field(0)->hasFocus());
    // The focus starts in field 0, so the list begins with field 1. Five presses of Tab go through
    // 1, 2, 3 and the button and back to 0, which shows that the cycle closes.
    const QWidget* order[] = {f.view->field(1), f.view->field(2), f.view->field(3),
                              f.button("signin-submit"), f.view->field(0)};
    for (const QWidget* next : order) {
        // The key goes to whichever widget has the focus now, as from a keyboard, so each step
        // starts where the one before ended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
    // Backwards from the first field wraps to the button, the same closed cycle in the other
    // direction.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), f.button("signin-submit"));

    // A second view, since a keyring unlock has no fields and its cycle is the button alone. Tab
    // must then leave the focus where it is and not drop it.
    Fixture unlock;
    unlock.deliver(ev::Status{Mode::unlock_keyring, Failure::none, 0});
    EXPECT_TRUE(unlock.button("signin-submit")->hasFocus());
    QTest::keyClick(unlock.button("signin-submit"), Qt::Key_Tab);
    EXPECT_TRUE(unlock.button("signin-submit")->hasFocus()) << "a list of one keeps its focus";
    // On a button Space presses it; in a field it is text, as the next test shows.
    QTest::keyClick(unlock.button("signin-submit"), Qt::Key_Space);
    auto request = unlock.request();
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<req::UnlockWithKeyring>(*request));
}

TEST(SignInViewTest, SpaceInAFieldIsTextAndAStaleClickDoesNothing) {
    Fixture f;
    f.deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
    f.type_into(2, "a b");
    EXPECT_EQ(f.view->field(2)->input().text().view(), "a b");
    EXPECT_FALSE(f.request());

    // The button was drawn under the first source id; a new word from the engine replaces it.
    SignInButton* submit = f.button("signin-submit");
    // Sent and polled without the fixture, because deliver would also render. The old button is
    // thus still on screen while the view's state has moved on, the moment in which a person's
    // click can come too late.
    EXPECT_TRUE(f.engine_side.events.try_send(ev::Status{Mode::new_sign_in, Failure::none, 0}));
    (void)f.view->poll_signin_events();
    QTest::mouseClick(submit, Qt::LeftButton);
    EXPECT_FALSE(f.request()) << "the click carried the older source id";
    EXPECT_EQ(f.view->field(2)->input().text().view(), "")
        << "every engine event empties the password";
}

// A request that finds the channel full is kept by the view and tried again on each poll. Here the
// first click fills the one place and the second click's request is kept; the test then takes the
// first one, polls, and finds the second.
TEST(SignInViewTest, ARequestTheFullChannelCannotTakeGoesOnTheNextPass) {
    Fixture f;
    f.deliver(ev::Status{Mode::unlock_keyring, Failure::none, 0});
    f.click("signin-submit");
    // The engine answers before it took the first request off the channel's one place.
    f.deliver(ev::Status{Mode::unlock_keyring, Failure::keyring_failure, 0});
    f.click("signin-submit");
    // The form counts the kept request as sent: it waits, and a further click cannot add another.
    EXPECT_EQ(f.button("signin-submit")->label(), "Attendere…");
    EXPECT_EQ(f.text("signin-status"), "") << "a full channel is no failure";
    EXPECT_EQ(f.view->title_text(), "Pomeli — Sblocca");

    ASSERT_TRUE(f.request());
    // Freeing the place is not enough: the view tries again only when it is polled.
    EXPECT_FALSE(f.request());
    (void)f.poll();
    ASSERT_TRUE(f.request()) << "the kept request goes out on the next pass";
    (void)f.poll();
    EXPECT_FALSE(f.request()) << "and only once";
}

TEST(SignInViewTest, AClosedRequestChannelFailsTheSignIn) {
    Fixture f;
    f.deliver(ev::Status{Mode::unlock_passphrase, Failure::none, 0});
    // With the receiving end closed no send can ever succeed. Unlike a full channel this is a
    // failure, so the view reports it and keeps nothing for later.
    f.engine_side.requests.close();
    // 22 characters, so the passphrase passes the view's own minimum of 16 and the request gets as
    // far as the channel.
    f.type_into(3, "a passphrase of length");
    f.click("signin-submit");
    EXPECT_EQ(f.text("signin-status"),
              "Profilo locale non disponibile. Chiudi e verifica il percorso del profilo.");
    EXPECT_EQ(f.view->title_text(), "Pomeli — Sblocca · errore");
    // Trying again could not help, so the button stays off.
    EXPECT_FALSE(f.button("signin-submit")->enabled_state());
}

// Follows one account through a whole sign-in. The number that comes with SignedIn is held back
// while the recovery step runs, and poll hands it out only when the finished stage arrives.
TEST(SignInViewTest, TheRecoveryStepEntersAKeyOrContinuesWithout) {
    Fixture f;
    f.deliver(ev::Status{Mode::new_sign_in, Failure::none, 0});
    f.type_into(0, "https://example.org");
    f.type_into(1, "@anna:example.org");
    f.type_into(2, "segreta");
    f.click("signin-submit");
    ASSERT_TRUE(f.request());
    EXPECT_FALSE(f.deliver(ev::SignedIn{1})) << "a new keyring sign-in waits for recovery";
    EXPECT_FALSE(f.deliver(ev::RecoveryStage{Stage::key_requested}));

    EXPECT_EQ(f.text("signin-title"), "Cronologia cifrata");
    EXPECT_EQ(f.view->title_text(), "Pomeli — Cronologia cifrata");
    EXPECT_EQ(f.text("signin-label:3"), "Chiave di recupero Matrix");
    EXPECT_TRUE(shown(f.view->field(3)));
    EXPECT_TRUE(f.view->field(3)->hasFocus());
    EXPECT_FALSE(shown(f.view->field(0)));
    EXPECT_FALSE(shown(f.find("legacy-adopt")));
    EXPECT_EQ(f.button("signin-recover")->label(), "Recupera cronologia cifrata");
    // The main button changes its meaning here: it leaves the step, while a second button sends
    // the key.
    EXPECT_EQ(f.button("signin-submit")->label(), "Continua senza recupero");

    // Typed without a click, since the field already has the focus. The view does not judge the
    // key: this wrong one is sent as typed and it is the engine's answer that refuses it.
    QTest::keyClicks(f.view->field(3), "EsTc wrong");
    // In the key field Enter stands for the recover button, not for the main one, which would end
    // the step without recovery.
    QTest::keyClick(f.view->field(3), Qt::Key_Return);
    auto key = f.request();
    ASSERT_TRUE(key);
    EXPECT_EQ(std::get<req::RecoveryKey>(*key).recovery_key.view(), "EsTc wrong");
    f.deliver(ev::RecoveryStage{Stage::verifying});
    EXPECT_EQ(f.text("signin-status"),
              "Verifica della chiave e download delle chiavi dal backup in corso…");
    EXPECT_EQ(f.button("signin-recover")->label(), "Verifica in corso…");
    f.deliver(ev::RecoveryStage{Stage::key_not_accepted});
    EXPECT_EQ(f.text("signin-status"),
              "Chiave di recupero Matrix non valida. Controlla e riprova.");
    EXPECT_EQ(f.view->title_text(), "Pomeli — Cronologia cifrata · errore");
    EXPECT_EQ(f.button("signin-recover")->label(), "Riprova recupero");

    // Going on without recovery stays possible after a refused key. The click only sends
    // FinishRecovery; the step ends when the engine answers it.
    f.click("signin-submit");
    auto finish = f.request();
    ASSERT_TRUE(finish);
    EXPECT_TRUE(std::holds_alternative<req::FinishRecovery>(*finish));
    // The same account number that SignedIn brought above, now given to the caller.
    EXPECT_EQ(f.deliver(ev::RecoveryStage{Stage::finished}), std::optional<std::uint64_t>(1));
}

TEST(SignInViewTest, CreatingRecoveryShowsTheKeyOnceAndCopiesIt) {
    struct Case {
        const char* name;
        // Copied over the key before "saved" is pressed; the key's copy is cleared only when
        // it is still there.
        std::optional<QString> copied_since;
    };
    const Case cases[] = {{"the key is still on the clipboard", std::nullopt},
                          {"something else was copied since", QString("altro testo")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The stage can be delivered without a sign-in before it, which keeps the test to the
        // recovery step.
        f.deliver(ev::RecoveryStage{Stage::no_secret_storage});
        EXPECT_FALSE(shown(f.view->field(3)));
        EXPECT_EQ(f.button("signin-recover")->label(), "Crea chiave di recupero");
        EXPECT_TRUE(f.button("signin-recover")->hasFocus());
        QTest::keyClick(f.button("signin-recover"), Qt::Key_Return);
        auto create = f.request();
        ASSERT_TRUE(create);
        EXPECT_TRUE(std::holds_alternative<req::CreateRecovery>(*create));
        f.view->render();
        EXPECT_EQ(f.button("signin-recover")->label(), "Creazione in corso…");
        EXPECT_FALSE(f.button("signin-recover")->enabled_state());

        // The key lives in a secret buffer in the form's exchange and is drawn by its own widget,
        // so the test reads it from the exchange and not from a label.
        f.deliver_setup(setup::Key{mx::SecretBuffer::copy_of(std::string_view("EsTc 1234 5678"))});
        EXPECT_TRUE(shown(f.find("signin-setup-key")));
        EXPECT_EQ(f.view->form().exchange.shown_recovery_key().view(), "EsTc 1234 5678");
        // Keeps the loop below from passing merely because no label was found.
        EXPECT_TRUE(f.view->findChildren<QLabel*>().size() > 0);
        for (const QLabel* label : f.view->findChildren<QLabel*>())
            EXPECT_FALSE(label->text().contains("EsTc")) << "no label keeps a copy of the key";
        EXPECT_FALSE(shown(f.find("signin-recover")));
        EXPECT_EQ(f.button("signin-submit")->label(), "Ho salvato la chiave: continua");
        // Copying is the first thing offered, before the button that makes the key disappear.
        EXPECT_TRUE(f.button("signin-copy")->hasFocus());
        QTest::keyClick(f.button("signin-copy"), Qt::Key_Space);
        EXPECT_EQ(QApplication::clipboard()->text(), "EsTc 1234 5678");
        if (c.copied_since)
            QApplication::clipboard()->setText(*c.copied_since);

        // Pressing "saved" does three things the checks below follow: it sends the request,
        // empties the key held by the form, and clears the clipboard if the key is still on it.
        f.click("signin-submit");
        auto finish = f.request();
        ASSERT_TRUE(finish);
        EXPECT_TRUE(std::holds_alternative<req::FinishRecovery>(*finish));
        f.view->render();
        EXPECT_FALSE(shown(f.find("signin-setup-key"))) << "the key leaves the screen once saved";
        EXPECT_TRUE(f.view->form().exchange.shown_recovery_key().empty());
        // Empty in the first case, as the key's copy was cleared; "altro testo" in the second, as
        // the view must not wipe what the person copied later.
        EXPECT_EQ(QApplication::clipboard()->text(), c.copied_since.value_or(QString()));
        // The clipboard belongs to the application and not to the fixture, so it is emptied here
        // before the next case.
        QApplication::clipboard()->clear();
    }
}

// What the recovery step draws for one stage, or for one setup state on the way to a new key.
enum class Content : std::uint8_t { enter_key, create_key, key_shown };
// Visibility and enabled state in one value: hidden expects a field neither shown nor enabled,
// disabled one that is shown but takes no text.
enum class KeyField : std::uint8_t { hidden, disabled, enabled };
// The Tab cycle from the main button; its first element is where the focus goes. `none`: the step
// waits for the engine and the focus is left where it was.
enum class Cycle : std::uint8_t { none, key, create, copy, submit };

struct Button {
    std::string_view label; // empty: not drawn
    bool enabled = false;
};

// One row of the table: the stage and setup state say what is delivered, the rest is what the view
// must then draw.
struct RecoveryStepCase {
    std::string_view name;
    Stage stage;
    // Empty when the stage alone is delivered and no setup result follows.
    std::optional<RecoverySetupState> setup;
    Content content;
    KeyField key_field;
    Button recover;
    Button submit;
    std::string_view status;
    // Chooses the expected status colour: muted text when true, the danger colour when false, also
    // where the status is empty.
    bool muted;
    // Kept apart from the colour because the two do not go together: without a key backup the
    // status has the danger colour, yet the title names no error.
    bool error_title;
    Cycle cycle;
};

// Turns the state a row expects into the message that leads there, so the table can name states
// only. There is no default label, so a compiler can warn when a new state is not handled here.
engine::RecoverySetupResult setup_result_for(RecoverySetupState state) {
    switch (state) {
    case RecoverySetupState::in_progress:
        return setup::InProgress{};
    case RecoverySetupState::key_shown:
        return setup::Key{mx::SecretBuffer::copy_of(std::string_view("EsTc 1234 5678"))};
    case RecoverySetupState::no_key_backup:
        return setup::NoKeyBackup{};
    // These seven all arrive as the same message, a Failed with an outcome, and share the return
    // below.
    case RecoverySetupState::recovery_exists:
    case RecoverySetupState::partial_recovery:
    case RecoverySetupState::foreign_identity:
    case RecoverySetupState::needs_confirmation:
    case RecoverySetupState::unreachable:
    case RecoverySetupState::too_slow:
    case RecoverySetupState::failed:
        break;
    }
    // Converts by number, so each of the seven states must have the same value as the outcome of
    // the same meaning. Reordering one of the two enums alone would make the rows deliver the
    // wrong failure.
    return setup::Failed{engine::RecoverySetupOutcome(std::to_underlying(state))};
}

// Object names in the order Tab visits them, starting after the main button. Each list that is not
// empty ends with that button, which closes the cycle.
std::vector<QString> cycle_ids(Cycle cycle) {
    switch (cycle) {
    case Cycle::none:
        return {};
    case Cycle::key:
        return {"login-field:3", "signin-recover", "signin-submit"};
    case Cycle::create:
        return {"signin-recover", "signin-submit"};
    case Cycle::copy:
        return {"signin-copy", "signin-submit"};
    case Cycle::submit:
        return {"signin-submit"};
    }
    // Reached only by a value outside the enumerators; every named cycle has returned by now.
    return {};
}

// Delivers each row's stage, then its setup result if it has one, to a fresh view, and compares
// title, texts, buttons, colour and Tab order with the row. A new stage or setup state needs a row
// here and, for setup, a case in setup_result_for.
TEST(SignInViewTest, EachRecoveryStageAndSetupStateDrawsItsStep) {
    using Setup = RecoverySetupState;
    constexpr auto no_setup = std::nullopt;
    const Button recover{"Recupera cronologia cifrata", true};
    const Button recover_off{"Recupera cronologia cifrata", false};
    const Button verifying{"Verifica in corso…", false};
    const Button retry{"Riprova recupero", true};
    const Button create{"Crea chiave di recupero", true};
    const Button creating{"Creazione in corso…", false};
    const Button retry_create{"Riprova a creare la chiave", true};
    // The empty label says that the button must not be drawn; its enabled state is then not looked
    // at.
    const Button none{};
    const Button without{"Continua senza recupero", true};
    const Button saved{"Ho salvato la chiave: continua", true};
    const Button wait{"Attendere…", false};
    // The stage alone does not settle the drawing. For example, no_secret_storage offers to create
    // a key, but with the setup state recovery_exists the same stage asks for the existing key in
    // field 3.
    const RecoveryStepCase cases[] = {
        // The stages of entering a key.
        {"key asked", Stage::key_requested, no_setup, Content::enter_key, KeyField::enabled,
         recover, without, "", false, false, Cycle::key},
        {"verifying", Stage::verifying, no_setup, Content::enter_key, KeyField::disabled, verifying,
         wait, "Verifica della chiave e download delle chiavi dal backup in corso…", true, false,
         Cycle::none},
        {"recovered", Stage::recovered, no_setup, Content::enter_key, KeyField::disabled,
         recover_off, wait, "", false, false, Cycle::none},
        {"continued", Stage::finished, no_setup, Content::enter_key, KeyField::disabled,
         recover_off, wait, "", false, false, Cycle::none},
        {"key not accepted", Stage::key_not_accepted, no_setup, Content::enter_key,
         KeyField::enabled, retry, without,
         "Chiave di recupero Matrix non valida. Controlla e riprova.", false, true, Cycle::key},
        {"unreachable", Stage::unreachable, no_setup, Content::enter_key, KeyField::enabled, retry,
         without, "Server non raggiungibile. Riprova più tardi o continua senza recupero.", false,
         true, Cycle::key},
        {"too slow", Stage::too_slow, no_setup, Content::enter_key, KeyField::enabled, retry,
         without, "Il recupero ha impiegato troppo tempo. Riprova o continua senza recupero.",
         false, true, Cycle::key},
        {"no usable backup", Stage::no_usable_backup, no_setup, Content::enter_key,
         KeyField::enabled, retry, without,
         "Il server non ha un backup delle chiavi utilizzabile. Continua senza recupero.", false,
         true, Cycle::key},
        {"recovery failed", Stage::failed, no_setup, Content::enter_key, KeyField::enabled, retry,
         without, "Recupero non riuscito. Riprova o continua senza recupero.", false, true,
         Cycle::key},
        // Without secret storage, and the states of creating a key.
        {"no secret storage", Stage::no_secret_storage, no_setup, Content::create_key,
         KeyField::hidden, create, without,
         "Questo account non ha un archivio segreto Matrix: nessuna chiave di recupero da "
         "inserire.",
         true, false, Cycle::create},
        {"creating", Stage::no_secret_storage, Setup::in_progress, Content::create_key,
         KeyField::hidden, creating, wait, "Creazione del recupero e del backup in corso…", true,
         false, Cycle::none},
        {"key shown", Stage::no_secret_storage, Setup::key_shown, Content::key_shown,
         KeyField::hidden, none, saved, "", false, false, Cycle::copy},
        {"recovery exists: its key is asked", Stage::no_secret_storage, Setup::recovery_exists,
         Content::enter_key, KeyField::enabled, recover, without,
         "Questo account ha già un recupero: inserisci la chiave di recupero esistente.", false,
         true, Cycle::key},
        {"half configured", Stage::no_secret_storage, Setup::partial_recovery, Content::create_key,
         KeyField::hidden, none, without,
         "Il recupero di questo account è configurato solo a metà: Pomeli non lo modifica. "
         "Continua senza recupero.",
         false, true, Cycle::submit},
        {"foreign identity", Stage::no_secret_storage, Setup::foreign_identity, Content::create_key,
         KeyField::hidden, none, without,
         "Questo account ha già un’identità crittografica che questo dispositivo non possiede: "
         "Pomeli non la sostituisce. Continua senza recupero.",
         false, true, Cycle::submit},
        {"confirmation asked", Stage::no_secret_storage, Setup::needs_confirmation,
         Content::create_key, KeyField::hidden, none, without,
         "Il server chiede una conferma aggiuntiva che Pomeli non supporta. Continua senza "
         "recupero.",
         false, true, Cycle::submit},
        {"creation unreachable", Stage::no_secret_storage, Setup::unreachable, Content::create_key,
         KeyField::hidden, retry_create, without,
         "Server non raggiungibile: il recupero non è stato creato. Riprova o continua senza "
         "recupero.",
         false, true, Cycle::create},
        {"creation too slow", Stage::no_secret_storage, Setup::too_slow, Content::create_key,
         KeyField::hidden, retry_create, without,
         "La creazione ha impiegato troppo tempo. Riprova o continua senza recupero.", false, true,
         Cycle::create},
        {"creation failed", Stage::no_secret_storage, Setup::failed, Content::create_key,
         KeyField::hidden, retry_create, without,
         "Creazione del recupero non riuscita. Riprova o continua senza recupero.", false, true,
         Cycle::create},
        {"no key backup", Stage::no_secret_storage, Setup::no_key_backup, Content::create_key,
         KeyField::hidden, none, without,
         "Il server non offre il backup delle chiavi: nessun recupero da creare. Continua senza "
         "recupero.",
         false, false, Cycle::submit},
    };
    // The fixture sets no theme, so the expected colours come from the default palette.
    const Palette palette = default_palette();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.deliver(ev::RecoveryStage{c.stage});
        // The setup result comes second, since it refines a step that the stage has to open first.
        if (c.setup)
            f.deliver_setup(setup_result_for(*c.setup));

        EXPECT_EQ(f.text("signin-title"), "Cronologia cifrata");
        EXPECT_EQ(f.view->title_text(), c.error_title ? "Pomeli — Cronologia cifrata · errore"
                                                      : "Pomeli — Cronologia cifrata");
        // The widgets that show a new key and the texts that introduce the step exclude each
        // other, so one flag decides both groups.
        const bool key_shown = c.content == Content::key_shown;
        for (const char* id :
             {"signin-key-note", "signin-key-label", "signin-setup-key", "signin-copy"})
            EXPECT_EQ(shown(f.find(id)), key_shown) << id;
        EXPECT_EQ(shown(f.find("signin-recovery-note")), !key_shown);
        EXPECT_EQ(shown(f.find("signin-recovery-intro")), !key_shown);
        if (!key_shown) {
            // Both sides are booleans: the introduction must begin this way when a key is entered
            // and must not when one is created.
            EXPECT_EQ(f.text("signin-recovery-intro").startsWith("Inserisci la chiave"),
                      c.content == Content::enter_key);
        }
        for (int k = 0; k < 3; ++k)
            EXPECT_FALSE(shown(f.view->field(k))) << "only the key field in the recovery step";
        EXPECT_FALSE(shown(f.find("legacy-adopt")));
        EXPECT_EQ(shown(f.view->field(3)), c.key_field != KeyField::hidden);
        EXPECT_EQ(f.view->field(3)->field_enabled(), c.key_field == KeyField::enabled);
        // Checked in every row, also where the field is hidden, so that a recovery key is masked
        // from the first moment it can be typed.
        EXPECT_TRUE(f.view->field(3)->masked());

        SignInButton* recover_button = f.button("signin-recover");
        // The main button is always there, while this one comes and goes: its label and state are
        // compared only when it should be drawn.
        EXPECT_EQ(shown(recover_button), !c.recover.label.empty());
        if (!c.recover.label.empty()) {
            EXPECT_EQ(recover_button->label(), to_qstring(c.recover.label));
            EXPECT_EQ(recover_button->enabled_state(), c.recover.enabled);
        }
        EXPECT_EQ(f.button("signin-submit")->label(), to_qstring(c.submit.label));
        EXPECT_EQ(f.button("signin-submit")->enabled_state(), c.submit.enabled);

        auto* status = f.find<QLabel>("signin-status");
        EXPECT_EQ(status->text(), to_qstring(c.status));
        // Read from the label's own palette, since the same text in the wrong colour would make a
        // plain note look like an error or the reverse.
        EXPECT_EQ(status->palette().color(QPalette::WindowText),
                  to_colour(c.muted ? palette.muted_text : palette.danger));

        const std::vector<QString> cycle = cycle_ids(c.cycle);
        // The step waits for the engine, so nothing is claimed about the focus.
        if (cycle.empty())
            continue;
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        // The first name of the cycle is also where the focus must have gone by itself when the
        // step was drawn.
        EXPECT_EQ(QApplication::focusWidget()->objectName(), cycle.front());
        // The walk starts on the main button so that it follows the list from its front. For a key
        // step, Tab gives field 3, then the recover button, then the main button again; with a
        // list of one, Tab has to stay put.
        f.button("signin-submit")->setFocus(Qt::OtherFocusReason);
        for (const QString& next : cycle) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            // Fatal, because the next line reads the widget's name; a Tab that lost the focus
            // would otherwise end in a null pointer.
            ASSERT_NE(QApplication::focusWidget(), nullptr);
            EXPECT_EQ(QApplication::focusWidget()->objectName(), next);
        }
    }
}

} // namespace
} // namespace pomeli

// Widgets need a QApplication before the first one is built, so the program has its own main and
// does not use the one gtest offers.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
