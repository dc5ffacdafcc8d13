// The sign-in view: its actions, its one message per pump pass, its key handling and its
// layout; its painted widgets are in signin_widgets.
#include "dezazo-rurodir/src/signin/signin_view.hpp"

#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "zidaru-zozado/src/profile/protection_key.hpp"
#include "zidaru-zozado/src/session/start_session.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>

namespace pomeli {
namespace {

using Mode = engine::SignInMode;
using Stage = engine::RecoveryStage;

namespace text {
// The window title is put together by title_text from this name, a dash, one of the title_ strings
// and, after a failure, title_error. The heading_ strings are for the label at the top of the
// column.
constexpr std::string_view product = "Pomeli";
constexpr std::string_view title_sign_in = "Accedi";
constexpr std::string_view title_unlock = "Sblocca";
constexpr std::string_view title_recovery = "Cronologia cifrata";
constexpr std::string_view title_error = " · errore";
constexpr std::string_view heading_sign_in = "Accedi a Pomeli";
constexpr std::string_view heading_unlock = "Sblocca Pomeli";
// Indexed by field number, so the order has to match fields_ and field_of_mode: 0 homeserver, 1
// user id, 2 password, 3 local passphrase. In the recovery step render replaces entry 3 with
// key_label, because the same field then takes the recovery key.
constexpr std::string_view labels[] = {"Homeserver HTTPS", "ID Matrix completo", "Password Matrix",
                                       "Frase locale · almeno 16 caratteri"};
constexpr std::string_view key_note =
    "Questa chiave viene mostrata una sola volta e Pomeli non la conserva. Salvala in un gestore "
    "di password o in un luogo sicuro: senza di essa non potrai ripristinare la cronologia "
    "cifrata.";
constexpr std::string_view key_label = "Chiave di recupero Matrix";
constexpr std::string_view copy_key = "Copia chiave";
constexpr std::string_view recovery_note =
    "Senza recupero la cronologia cifrata precedente non sarà leggibile su questo dispositivo.";
constexpr std::string_view recovery_create_intro =
    "Questo account non ha ancora un recupero Matrix. Puoi crearne uno nuovo: Pomeli genera una "
    "chiave di recupero e un backup delle chiavi di cifratura.";
constexpr std::string_view recovery_key_intro =
    "Inserisci la chiave di recupero Matrix del tuo account (non è la frase locale del profilo). "
    "Il backup può non contenere tutti i messaggi: non tutti i vecchi messaggi sono garantiti.";
constexpr std::string_view retry_recovery = "Riprova recupero";
constexpr std::string_view verifying_button = "Verifica in corso…";
constexpr std::string_view recover = "Recupera cronologia cifrata";
constexpr std::string_view create_key = "Crea chiave di recupero";
constexpr std::string_view retry_create = "Riprova a creare la chiave";
constexpr std::string_view creating = "Creazione in corso…";
constexpr std::string_view saved_continue = "Ho salvato la chiave: continua";
constexpr std::string_view continue_without = "Continua senza recupero";
constexpr std::string_view submit_sign_in = "Accedi";
constexpr std::string_view submit_unlock = "Sblocca";
constexpr std::string_view submit_retry = "Riprova";
// The main button shows this whenever it is disabled, whatever the reason.
constexpr std::string_view wait = "Attendere…";
constexpr std::string_view verifying_status =
    "Verifica della chiave e download delle chiavi dal backup in corso…";
constexpr std::string_view legacy_profile = "Hai un profilo Yorv precedente.";
constexpr std::string_view legacy_adopt = "Usa il profilo esistente";
constexpr std::string_view legacy_ignore = "Ignora";
constexpr std::string_view legacy_key = "Chiave del profilo precedente trovata nel portachiavi.";
constexpr std::string_view vault_copy = "Copia la chiave";
constexpr std::string_view vault_skip = "Non ora";
constexpr std::string_view moved = "Profilo spostato. Riapri Pomeli per sbloccarlo.";
constexpr std::string_view move_failed =
    "Impossibile spostare il profilo: quello vecchio è intatto.";
constexpr std::string_view copied = "Chiave copiata. Quella vecchia è rimasta dov'era.";
constexpr std::string_view copy_failed = "Impossibile copiare la chiave: quella vecchia è intatta.";
} // namespace text

// Distance in pixels from the top of the view to the column; layout_column also takes it off the
// height the column may use.
constexpr int column_top = 56;
constexpr int side_margin = static_cast<int>(1.5f * rem);
constexpr int column_gap = static_cast<int>(0.5f * rem);
constexpr int title_px = 24;
constexpr int small_text_px = 12;

// Relies on the failed stages being numbered from 0 up to Stage::failed, with the other stages
// above it. Stage 0, set for a key of a refused length, therefore counts as failed: field 3 opens
// again and the button offers a retry. A new stage numbered inside that range would be treated the
// same way.
bool stage_failed(Stage stage) {
    return std::to_underlying(stage) <= std::to_underlying(Stage::failed);
}

// Failures 4 to 6, after which the create button is offered again. Outcomes 0 to 3 are failures
// too, but render then hides that button and leaves just the one that continues without recovery.
bool setup_failed_retryable(std::optional<RecoverySetupState> setup) {
    return setup == RecoverySetupState::unreachable || setup == RecoverySetupState::too_slow ||
           setup == RecoverySetupState::failed;
}

// Covers the engine's outcomes 0 to 6. The view's own states 7, 8 and 10 lie above the limit and
// do not mark the title as an error, and neither does an empty state.
bool setup_failed(std::optional<RecoverySetupState> setup) {
    return setup && std::to_underlying(*setup) <= std::to_underlying(RecoverySetupState::failed);
}

// Works on a copy of the widget's palette, so the roles not named here keep their colours.
void set_text_colour(QWidget* widget, Rgb rgb) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, to_colour(rgb));
    palette.setColor(QPalette::Text, to_colour(rgb));
    widget->setPalette(palette);
}

// Plain text format keeps Qt from reading markup into the strings. Word wrap makes a label's
// height depend on its width, which is why layout_column asks the layout for a height at a given
// width.
QLabel* new_text(QWidget* parent, const QString& id, int pixel_size) {
    auto* label = new QLabel(parent);
    label->setObjectName(id);
    label->setWordWrap(true);
    label->setFont(signin_font(pixel_size));
    label->setTextFormat(Qt::PlainText);
    return label;
}

// render runs after each change and passes mostly unchanged strings; comparing first spares the
// label a needless relayout and repaint.
void set_text(QLabel* label, std::string_view text) {
    const QString wanted = to_qstring(text);
    if (label->text() != wanted)
        label->setText(wanted);
}

// Fields 2 and 3 hold secrets; every field starts disabled until the engine asks for input.
LoginField* new_signin_field(QWidget* parent, int index, std::string_view initial) {
    return new_login_field(parent, QString("login-field:%1").arg(index), QString(), index >= 2,
                           false, initial);
}

// A marked range is text an input method has not committed yet. Taking the field's text at that
// moment would cut the composition short.
bool composing(const LoginField* field) {
    return field->input().marked_range().has_value();
}

} // namespace

// The widgets must exist before the first render, which dereferences them without checks. The link
// may be null: flush_request then answers requests locally and poll_signin_events reads nothing.
SignInView::SignInView(std::shared_ptr<engine::SignInLink> link, QWidget* parent)
    : QWidget(parent), link_(std::move(link)) {
    setObjectName("signin");
    setAutoFillBackground(true);
    build();
    render();
}

SignInView::~SignInView() = default;

// Creates the widgets once, in the order they appear from top to bottom, including those of steps
// that exclude one another; render later shows and hides them. The four fields are the exception,
// as recreate_fields swaps them for new ones in the same layout places.
void SignInView::build() {
    column_ = new QWidget(this);
    column_->setObjectName("signin-column");
    layout_ = new QVBoxLayout(column_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(column_gap);

    title_ = new_text(column_, "signin-title", title_px);
    title_->setFont(signin_font(title_px, QFont::DemiBold));
    layout_->addWidget(title_);

    key_note_ = new_text(column_, "signin-key-note", small_text_px);
    layout_->addWidget(key_note_);
    key_label_ = new_text(column_, "signin-key-label", small_text_px);
    layout_->addWidget(key_label_);
    key_box_ = new RecoveryKeyBox(column_, form_.exchange);
    layout_->addWidget(key_box_);
    copy_ = new SignInButton(column_, "signin-copy", ButtonStyle::outline);
    layout_->addWidget(copy_);
    recovery_note_ = new_text(column_, "signin-recovery-note", small_text_px);
    layout_->addWidget(recovery_note_);
    recovery_intro_ = new_text(column_, "signin-recovery-intro", small_text_px);
    layout_->addWidget(recovery_intro_);

    for (int k = 0; k < 4; ++k) {
        labels_[k] = new_text(column_, QString("signin-label:%1").arg(k), small_text_px);
        layout_->addWidget(labels_[k]);
        fields_[k] = new_signin_field(column_, k, {});
        // Passing this as context ends the connection with the view. recreate_fields has to make
        // the same connection for each replacement field, or typing there would no longer reach
        // changed.
        connect(fields_[k], &LoginField::changed, this, [this] { changed(); });
        layout_->addWidget(fields_[k]);
    }
    recover_ = new SignInButton(column_, "signin-recover", ButtonStyle::filled);
    layout_->addWidget(recover_);

    // The row and both buttons are passed by reference to pointer, so the call fills the view's
    // members. The stretch at the end keeps the two buttons together at the start of the row.
    auto small_row = [&](QWidget*& row, SignInButton*& first, const char* first_id,
                         SignInButton*& second, const char* second_id) {
        row = new QWidget(column_);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(column_gap);
        first = new SignInButton(row, first_id, ButtonStyle::small);
        second = new SignInButton(row, second_id, ButtonStyle::small);
        line->addWidget(first);
        line->addWidget(second);
        line->addStretch(1);
        layout_->addWidget(row);
    };
    legacy_text_ = new_text(column_, "legacy-text", small_text_px);
    layout_->addWidget(legacy_text_);
    small_row(legacy_row_, legacy_adopt_, "legacy-adopt", legacy_ignore_, "legacy-ignore");
    profile_notice_label_ = new_text(column_, "legacy-notice", small_text_px);
    layout_->addWidget(profile_notice_label_);
    vault_text_ = new_text(column_, "vault-text", small_text_px);
    layout_->addWidget(vault_text_);
    small_row(vault_row_, vault_copy_, "vault-copy", vault_skip_, "vault-skip");
    key_notice_label_ = new_text(column_, "vault-notice", small_text_px);
    layout_->addWidget(key_notice_label_);

    submit_ = new SignInButton(column_, "signin-submit", ButtonStyle::filled);
    layout_->addWidget(submit_);
    status_ = new_text(column_, "signin-status", small_text_px);
    layout_->addWidget(status_);
}

// The flag decides whether a new sign-in shows field 3, and which kind of request is built on
// submit.
void SignInView::set_keyring(bool keyring) {
    form_.keyring = keyring;
    changed();
}

void SignInView::set_profile_offer(std::optional<ProfileOffer> offer) {
    profile_offer_ = std::move(offer);
    changed();
}

// When a callback is set it takes the place of the direct render, so whoever sets it must see to
// it that render runs. Without one the view repaints itself at once.
void SignInView::changed() {
    if (changed_)
        changed_();
    else
        render();
}

// Decides which fields are shown, enabled and reachable by Tab outside the recovery step. A new
// sign-in uses fields 0 to 2 with the keyring flag on and 0 to 3 with it off; a passphrase unlock
// uses field 3 alone; a keyring unlock uses none. The last return covers a value outside the
// enumerators.
bool SignInView::field_of_mode(int index) const {
    switch (mode_) {
    case Mode::new_sign_in:
        return index < 3 || !form_.keyring;
    case Mode::unlock_passphrase:
        return index == 3;
    case Mode::unlock_keyring:
        return false;
    }
    return false;
}

bool SignInView::any_field_composing() const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [](LoginField* field) { return composing(field); });
}

// The result of the flush needs no handling here: a kept request stays in the form and goes out
// with a later poll_signin_events, and a closed channel has already been answered inside the form.
void SignInView::flush_request() {
    if (!link_) {
        // No worker to talk to: the request is answered as a closed channel.
        if (auto request = form_.exchange.take_outgoing())
            form_.exchange.outgoing_closed(std::move(*request));
        return;
    }
    (void)flush_signin_request(form_, link_->requests);
}

// The source comes from the button as last rendered or from the form at the moment of a key press.
// In the recovery step the main button means leaving that step; elsewhere it sends the typed
// sign-in or unlock.
void SignInView::submit_signin(std::optional<std::uint64_t> source) {
    if (!source)
        return;
    if (in_recovery_step(form_)) {
        // Must come before finish_recovery_request, which wipes the shown key. After that there
        // would be nothing left to compare the clipboard with, and the copied key would stay
        // there.
        forget_copied_recovery_key();
        (void)finish_recovery_request(form_, *source);
        flush_request();
        refresh_signin_fields();
        changed();
        return;
    }
    // A click that carries an outdated source is dropped. After a first click has sent the
    // request, for example, form_source is empty and no longer equals the number the button still
    // holds, so a second click sends nothing.
    if (form_source(form_) != source || any_field_composing())
        return;
    form_.homeserver = fields_[0]->field_display_text();
    form_.matrix_id = fields_[1]->field_display_text();
    // Has to be worked out before the secrets are taken out of the fields just below. It is true
    // for a new sign-in with an empty password and a filled passphrase, the one case where the
    // usual focus choice would point at the wrong field.
    const bool password_missing = mode_ == Mode::new_sign_in &&
                                  fields_[2]->input().text().empty() &&
                                  !fields_[3]->input().text().empty();
    form_.password_input = fields_[2]->take_field_text();
    form_.passphrase_input = fields_[3]->take_field_text();
    if (signin_request(form_))
        flush_request();
    refresh_signin_fields();
    const SignInStatus status = signin_status(form_);
    // refresh_signin_fields puts the focus on field 3 for this code when the keyring flag is off.
    // With an empty password and a 20-character passphrase it is field 2 that needs typing, so the
    // choice is replaced before changed leads to a render.
    if (password_missing && status.tag == SignInStatusTag::input &&
        status.code == engine::SignInFailure::secret_missing_or_short)
        pending_focus_ = SignInFocus::field_2;
    changed();
}

// The one recovery button has two meanings. Without secret storage it asks for a new recovery key;
// at the other stages it sends the key typed in field 3. The source is handed on to the form
// functions with the action.
void SignInView::recovery_action(std::optional<std::uint64_t> source) {
    if (!source)
        return;
    const auto stage = form_.exchange.stage();
    if (stage != Stage::no_secret_storage) {
        // Field 3 is the one field the recovery step uses, so the others need no check here.
        if (composing(fields_[3]))
            return;
        form_.passphrase_input = fields_[3]->take_field_text();
        if (recovery_key_request(form_, *source))
            flush_request();
    } else if (create_recovery_request(form_, *source)) {
        flush_request();
    }
    refresh_signin_fields();
    changed();
}

// Does nothing once the key has been acknowledged, since the exchange then holds an empty buffer.
void SignInView::copy_recovery_key() {
    const mx::SecretBuffer& key = form_.exchange.shown_recovery_key();
    if (key.empty())
        return;
    // One plain-text entry, nothing else that a clipboard manager might keep about it.
    auto* data = new QMimeData;
    // The length is passed explicitly, because a view is not guaranteed to end in a null
    // character.
    data->setText(QString::fromUtf8(key.view().data(), qsizetype(key.view().size())));
    // The clipboard takes ownership of the object, so it must not be deleted here.
    QApplication::clipboard()->setMimeData(data);
}

// Called while the key is still held, just before the recovery step is finished. With no key
// shown, the clipboard is not even read.
void SignInView::forget_copied_recovery_key() {
    const mx::SecretBuffer& key = form_.exchange.shown_recovery_key();
    if (key.empty())
        return;
    QClipboard* clipboard = QApplication::clipboard();
    QString held = clipboard->text();
    // Once saved, the key has no reason to stay where any program may read it; whatever the
    // user copied since is theirs and stays.
    // Compared in place: the key's text is ASCII, and no further copy of it is made.
    if (held == QLatin1String(key.view().data(), qsizetype(key.view().size())))
        clipboard->clear();
    held.fill(QChar(0));
}

// Works in two parts. When the form's source has changed, the fields are replaced and the next
// focus is chosen; then, on each call, the fields are enabled or disabled to suit the current
// stage and mode. The focus is just noted in pending_focus_, and render applies it once visibility
// is settled.
void SignInView::refresh_signin_fields() {
    const auto source = form_source(form_);
    if (source != fields_source_) {
        // The source also changes to empty when a request goes out, so typed secrets leave the
        // widgets at that point and not just when the engine asks again.
        recreate_fields();
        fields_source_ = source;
        const SignInStatus status = signin_status(form_);
        const auto stage = form_.exchange.stage();
        const auto setup = form_.exchange.setup_state();
        if (status.tag == SignInStatusTag::input && !stage) {
            switch (status.mode) {
            case Mode::unlock_passphrase:
                pending_focus_ = SignInFocus::field_3;
                break;
            case Mode::unlock_keyring:
                pending_focus_ = SignInFocus::submit;
                break;
            case Mode::new_sign_in:
                switch (status.code) {
                case engine::SignInFailure::none:
                case engine::SignInFailure::homeserver_refused:
                    pending_focus_ = SignInFocus::field_0;
                    break;
                case engine::SignInFailure::user_id_refused:
                    pending_focus_ = SignInFocus::field_1;
                    break;
                case engine::SignInFailure::secret_missing_or_short:
                    // With the keyring flag on no passphrase is asked and field 3 is hidden, so
                    // the missing secret can only be the password.
                    pending_focus_ = form_.keyring ? SignInFocus::field_2 : SignInFocus::field_3;
                    break;
                case engine::SignInFailure::sign_in_failed:
                    // An account set aside asks for a sign-in from its first field.
                    pending_focus_ = status.detail == 8 || status.detail == 9
                                         ? SignInFocus::field_0
                                         : SignInFocus::field_2;
                    break;
                default:
                    pending_focus_ = SignInFocus::field_2;
                    break;
                }
                break;
            }
        } else if (stage) {
            // The choice follows what render shows for the same state: the key field while a key
            // can be typed, the copy button for a shown key, the create button while creating can
            // be started or retried, and otherwise the main button. After foreign_identity, a
            // failure that cannot be retried, the create button is hidden and the focus goes to
            // the main button.
            if (*stage == Stage::key_requested || stage_failed(*stage))
                pending_focus_ = SignInFocus::field_3;
            else if (!setup)
                pending_focus_ =
                    *stage == Stage::no_secret_storage ? SignInFocus::recover : SignInFocus::submit;
            else if (setup == RecoverySetupState::key_shown)
                pending_focus_ = SignInFocus::copy;
            else if (setup_failed_retryable(setup) && *stage == Stage::no_secret_storage)
                pending_focus_ = SignInFocus::recover;
            else
                pending_focus_ = SignInFocus::submit;
        }
    }
    // Runs even when the source is unchanged, and also enables fields that were just replaced,
    // since those start out disabled.
    const auto stage = form_.exchange.stage();
    for (int k = 0; k < 4; ++k) {
        bool enabled = false;
        if (stage)
            enabled = k == 3 && source && (*stage == Stage::key_requested || stage_failed(*stage));
        else
            enabled = signin_status(form_).tag == SignInStatusTag::input && field_of_mode(k);
        if (enabled)
            fields_[k]->enable_field();
        else
            fields_[k]->disable_field();
    }
}

// Replaces the four fields with new ones, carrying over the homeserver and user id and leaving the
// two secret fields empty. Both texts are read before the old fields are wiped, and they are kept
// as strings here because initial is a view into them.
void SignInView::recreate_fields() {
    const std::string homeserver = fields_[0]->field_display_text();
    const std::string matrix_id = fields_[1]->field_display_text();
    for (int k = 0; k < 4; ++k) {
        LoginField* old = fields_[k];
        old->disable_and_wipe_field(std::size_t(k));
        std::string_view initial;
        if (k == 0)
            initial = homeserver;
        else if (k == 1)
            initial = matrix_id;
        LoginField* fresh = new_signin_field(column_, k, initial);
        connect(fresh, &LoginField::changed, this, [this] { changed(); });
        // The layout hands back the old field's item, which is ours to delete.
        delete layout_->replaceWidget(old, fresh);
        fields_[k] = fresh;
        // Hidden before it loses its parent, since a widget without a parent is a window of its
        // own. Once detached it is also no longer found among the column's children.
        old->hide();
        old->setParent(nullptr);
        // The old field may be the one whose Enter key led here through keyPressEvent and
        // submit_signin. Deleting it at once would destroy a widget that is still handling its
        // event, so this waits for the event loop.
        old->deleteLater();
    }
}

// Handles at most one message per call and returns an account at the moment the window may open
// it. An empty result covers everything else, from no message at all to a sign-in whose recovery
// step is still open.
std::optional<std::uint64_t> SignInView::poll_signin_events() {
    // A request a busy or full channel kept goes out before anything new is read.
    flush_request();
    if (!link_)
        return std::nullopt;
    // When a setup result is found the call ends with it; a waiting event stays in its channel for
    // the next call.
    auto setup = link_->setup_results.try_recv();
    if (setup) {
        apply_setup_result(form_, std::move(*setup));
        refresh_signin_fields();
        changed();
        return std::nullopt;
    }
    auto event = link_->events.try_recv();
    if (!event)
        return std::nullopt;
    // Cleared directly, because refresh_signin_fields replaces the fields only when the source
    // changes, and a secret must not outlast the event otherwise.
    fields_[2]->clear_field();
    fields_[3]->clear_field();
    // Must be set before refresh_signin_fields below, which enables fields through field_of_mode
    // and so reads mode_.
    if (const auto* phase = std::get_if<engine::signin_event::Status>(&*event))
        mode_ = phase->mode;
    // Read before the event is applied, since applying it changes the status. It tells a sign-in
    // that came out of the form from one that arrived while the form was still idle.
    const bool was_idle = signin_status(form_).tag == SignInStatusTag::idle;
    apply_signin_event(form_, *event);
    refresh_signin_fields();
    changed();
    if (const auto* signed_in = std::get_if<engine::signin_event::SignedIn>(&*event)) {
        // A new sign-in the user typed goes on to the recovery step first.
        if (form_.keyring && !was_idle && mode_ == Mode::new_sign_in) {
            // Held back so that the window does not open over the recovery step. The account is
            // handed out further down, when the stage becomes recovered or finished.
            pending_account_ = signed_in->account;
            return std::nullopt;
        }
        return signed_in->account;
    }
    if (const auto* stage = std::get_if<engine::signin_event::RecoveryStage>(&*event)) {
        // The exchange empties pending_account_, so the account is reported once. If none was held
        // back, the result is empty and nothing is opened.
        if (stage->stage == Stage::recovered || stage->stage == Stage::finished)
            return std::exchange(pending_account_, std::nullopt);
    }
    return std::nullopt;
}

// Stores the colours without repainting; they take effect at the next render.
void SignInView::apply_signin_theme(const Palette& palette) {
    palette_ = palette;
}

// A new sign-in refused with a code gives "Pomeli — Accedi · errore". Inside the recovery step the
// step's own title replaces the one of the mode, and both unlock modes share one title.
QString SignInView::title_text() const {
    const SignInStatus status = signin_status(form_);
    const auto stage = form_.exchange.stage();
    std::string title(text::product);
    title += " \u2014 ";
    if (stage)
        title += text::title_recovery;
    else
        title += mode_ == Mode::new_sign_in ? text::title_sign_in : text::title_unlock;
    const bool error =
        status.tag == SignInStatusTag::failed ||
        (status.tag == SignInStatusTag::input && status.code != engine::SignInFailure::none) ||
        (stage && stage_failed(*stage)) || setup_failed(form_.exchange.setup_state());
    if (error)
        title += text::title_error;
    return to_qstring(title);
}

QWidget* SignInView::focus_widget_of(SignInFocus target) const {
    switch (target) {
    case SignInFocus::field_0:
    case SignInFocus::field_1:
    case SignInFocus::field_2:
    case SignInFocus::field_3:
        // The enumerators field_0 to field_3 must keep the values 0 to 3, as they are used as
        // indices here and made from indices in tab_cycle and focused_target. A target is kept as
        // an enumerator and not as a pointer because recreate_fields replaces the widgets.
        return fields_[std::size_t(target)];
    case SignInFocus::submit:
        return submit_;
    case SignInFocus::recover:
        return recover_;
    case SignInFocus::copy:
        return copy_;
    }
    return submit_;
}

// Brings the widgets in line with the form and the offers, and can be called at any time. Texts,
// colours and visibility come first, then the column's geometry, then the focus, as each step
// depends on the one before. The button actions capture the source read here, which is how a later
// click can be recognised as outdated.
void SignInView::render() {
    const Palette& p = palette_;
    QPalette background = palette();
    background.setColor(QPalette::Window, to_colour(p.background));
    background.setColor(QPalette::WindowText, to_colour(p.text));
    setPalette(background);
    for (LoginField* field : fields_)
        field->apply_field_theme(p);

    const SignInStatus status = signin_status(form_);
    const auto source = form_source(form_);
    const auto stage = form_.exchange.stage();
    const auto setup = form_.exchange.setup_state();
    const bool recovery = stage.has_value();
    const bool key_shown = !form_.exchange.shown_recovery_key().empty();

    const QFont title_font = signin_font(title_px, QFont::DemiBold);
    if (title_->font() != title_font)
        title_->setFont(title_font);
    set_text(title_, recovery                     ? text::title_recovery
                     : mode_ == Mode::new_sign_in ? text::heading_sign_in
                                                  : text::heading_unlock);
    // The search goes through nested children, so labels inside the rows are covered as well. The
    // status line is left out because it gets its own colour further down.
    for (QLabel* label : column_->findChildren<QLabel*>())
        if (label != status_)
            set_text_colour(label, p.text);

    // Recovery content.
    key_note_->setVisible(recovery && key_shown);
    key_label_->setVisible(recovery && key_shown);
    key_box_->setVisible(recovery && key_shown);
    copy_->setVisible(recovery && key_shown);
    set_text(key_note_, text::key_note);
    set_text(key_label_, text::key_label);
    key_box_->set_palette(p);
    // The click compares this number with the form's current one, so a button rendered for an
    // earlier state copies nothing. An empty source is refused too.
    const auto copy_source = source;
    copy_->set_state(
        to_qstring(text::copy_key), true,
        [this, copy_source] {
            if (copy_source && copy_source == form_source(form_))
                copy_recovery_key();
        },
        p, ButtonStyle::outline);

    recovery_note_->setVisible(recovery && !key_shown);
    recovery_intro_->setVisible(recovery && !key_shown);
    set_text(recovery_note_, text::recovery_note);
    set_text(recovery_intro_, stage == Stage::no_secret_storage ? text::recovery_create_intro
                                                                : text::recovery_key_intro);

    // Fields: those of the mode outside the recovery step, field 3 for the key inside it.
    for (int k = 0; k < 4; ++k) {
        bool shown = false;
        if (!recovery)
            shown = field_of_mode(k);
        else
            shown = k == 3 && !key_shown && stage != Stage::no_secret_storage;
        // In the recovery step the key field gives way once a new key is shown, and it is not
        // offered at all without secret storage, where there is no key to type.
        labels_[k]->setVisible(shown);
        fields_[k]->setVisible(shown);
        set_text(labels_[k], recovery && k == 3 ? text::key_label : text::labels[k]);
    }

    // The recovery button: entering a key, or creating one without secret storage.
    bool recover_shown = false;
    if (recovery && !key_shown && stage != Stage::no_secret_storage) {
        recover_shown = true;
        const std::string_view label = stage_failed(*stage)        ? text::retry_recovery
                                       : stage == Stage::verifying ? text::verifying_button
                                                                   : text::recover;
        // While a key is being verified the form has no source, so the button stays visible with
        // its progress label but cannot be pressed.
        recover_->set_state(
            to_qstring(label), source.has_value(), [this, source] { recovery_action(source); }, p,
            ButtonStyle::filled);
    } else if (recovery && !key_shown &&
               (!setup || setup_failed_retryable(setup) ||
                setup == RecoverySetupState::in_progress)) {
        // Reached just for the stage without secret storage, since the branch above took the
        // others. The button is there before a first attempt, during it and after a failure that
        // can be retried. After recovery_exists, for example, neither branch applies and the
        // button is hidden.
        recover_shown = true;
        const bool creating = setup == RecoverySetupState::in_progress;
        const std::string_view label = creating ? text::creating
                                       : setup  ? text::retry_create
                                                : text::create_key;
        recover_->set_state(
            to_qstring(label), !creating && source.has_value(),
            [this, source] { recovery_action(source); }, p, ButtonStyle::outline);
    }
    recover_->setVisible(recover_shown);

    // The earlier profile's offers: only outside the recovery step, and only for a new sign-in.
    const bool legacy_block = !recovery && mode_ == Mode::new_sign_in;
    legacy_text_->setVisible(legacy_block && profile_offer_.has_value());
    legacy_row_->setVisible(legacy_block && profile_offer_.has_value());
    // The notice needs the offer to be gone, so the two never show together. Ignoring the offer
    // also clears it but sets no notice, and then nothing is shown.
    profile_notice_label_->setVisible(legacy_block && !profile_offer_ && profile_notice_);
    set_text(legacy_text_, text::legacy_profile);
    set_text(profile_notice_label_, profile_notice_.value_or(std::string_view{}));
    // The offers' buttons act on the stored offer and not on an engine request, so they carry no
    // source and stay enabled while a request is out.
    legacy_adopt_->set_state(
        to_qstring(text::legacy_adopt), true, [this] { adopt_legacy_profile(); }, p,
        ButtonStyle::small);
    legacy_ignore_->set_state(
        to_qstring(text::legacy_ignore), true,
        [this] {
            profile_offer_.reset();
            changed();
        },
        p, ButtonStyle::small);
    vault_text_->setVisible(legacy_block && key_offer_.has_value());
    vault_row_->setVisible(legacy_block && key_offer_.has_value());
    key_notice_label_->setVisible(legacy_block && !key_offer_ && key_notice_);
    set_text(vault_text_, text::legacy_key);
    set_text(key_notice_label_, key_notice_.value_or(std::string_view{}));
    vault_copy_->set_state(
        to_qstring(text::vault_copy), true,
        [this] {
            // Taking the offer out at once means a second click finds none, so one offer starts a
            // single copy.
            auto offer = std::exchange(key_offer_, std::nullopt);
            if (!offer)
                return;
            // The copy runs on a pool thread and may outlast the view. The guarded pointer is
            // merely passed along there; it is tested and used in the queued call, which runs on
            // the application object's thread, where the view lives.
            QPointer<SignInView> view(this);
            QThreadPool::globalInstance()->start([view, offer = std::move(*offer)] {
                const bool success = copy_legacy_key(offer);
                QMetaObject::invokeMethod(
                    qApp,
                    [view, success] {
                        if (view)
                            view->on_legacy_key_copied(success);
                    },
                    Qt::QueuedConnection);
            });
            changed();
        },
        p, ButtonStyle::small);
    vault_skip_->set_state(
        to_qstring(text::vault_skip), true,
        [this] {
            key_offer_.reset();
            changed();
        },
        p, ButtonStyle::small);

    // The main button.
    const bool submit_enabled =
        recovery ? source.has_value() : status.tag == SignInStatusTag::input;
    std::string_view submit_label = text::wait;
    // In the recovery step the main button leaves the step and needs a source; outside it the
    // engine must have asked for input. A keyring unlock has nothing to type, so its label offers
    // a retry.
    if (submit_enabled) {
        if (recovery)
            submit_label = setup == RecoverySetupState::key_shown ? text::saved_continue
                                                                  : text::continue_without;
        else
            submit_label = mode_ == Mode::new_sign_in         ? text::submit_sign_in
                           : mode_ == Mode::unlock_passphrase ? text::submit_unlock
                                                              : text::submit_retry;
    }
    submit_->set_state(
        to_qstring(submit_label), submit_enabled, [this, source] { submit_signin(source); }, p,
        ButtonStyle::filled);

    // The status line.
    const bool verifying = stage == Stage::verifying;
    const std::optional<std::string_view> line =
        verifying ? std::optional(text::verifying_status) : signin_status_text(form_);
    set_text(status_, line.value_or(std::string_view{}));
    // Progress and the plain offer to create a key are not errors and get the muted colour; other
    // lines use the danger colour.
    const bool muted = verifying || (stage == Stage::no_secret_storage &&
                                     (!setup || setup == RecoverySetupState::in_progress));
    set_text_colour(status_, muted ? p.muted_text : p.danger);

    // Comes after the visibility and text changes, because the column's height depends on which
    // widgets are shown and how their text wraps.
    layout_column();

    // Emptied as it is read, so the focus moves once per request and later renders do not pull it
    // away from where the user has put it.
    if (auto target = std::exchange(pending_focus_, std::nullopt)) {
        QWidget* widget = focus_widget_of(*target);
        // A hidden target is skipped while the view is on screen. Before the view is shown none of
        // its children count as visible, so the test would reject them all; the focus is then set
        // anyway and takes effect when the view appears.
        if (widget->isVisible() || !isVisible())
            widget->setFocus(Qt::OtherFocusReason);
    }
    if (QWidget* top = window(); top != nullptr && top->windowTitle() != title_text())
        top->setWindowTitle(title_text());
}

// Centres the column and limits it in both directions. In a view 600 pixels tall the column may
// use 600 - 56 = 544: content that wants 300 gets 300, content that wants 700 gets 544. The lower
// bounds of 0 keep a very small view from producing a negative size.
void SignInView::layout_column() {
    const int width =
        std::max(std::min(signin_column_max_width, this->width() - 2 * side_margin), 0);
    const int height = std::max(this->height() - column_top, 0);
    column_->setGeometry((this->width() - width) / 2, column_top, width, height);
    // Takes in pending changes of text and visibility, so the height asked for next belongs to the
    // current content.
    layout_->activate();
    // The column is as tall as its content; what is left below it stays background.
    const int wanted = layout_->hasHeightForWidth() ? layout_->heightForWidth(width)
                                                    : layout_->sizeHint().height();
    column_->setGeometry((this->width() - width) / 2, column_top, width,
                         std::max(std::min(wanted, height), 0));
}

void SignInView::resizeEvent(QResizeEvent*) {
    layout_column();
}

// Tab belongs to the view's own key handling.
bool SignInView::focusNextPrevChild(bool) {
    // Returning false tells Qt that the focus did not move, and the Tab key then goes on to
    // keyPressEvent.
    return false;
}

// Lists the stops in visual order, matching what render shows. A new sign-in with the keyring flag
// on gives fields 0, 1 and 2 and then the main button. The main button is added in each state, so
// the list is never empty, which handle_tab relies on.
std::vector<SignInFocus> SignInView::tab_cycle() const {
    std::vector<SignInFocus> cycle;
    const auto stage = form_.exchange.stage();
    const auto setup = form_.exchange.setup_state();
    if (!stage) {
        for (int k = 0; k < 4; ++k)
            if (field_of_mode(k))
                cycle.push_back(SignInFocus(k));
    } else if (setup == RecoverySetupState::key_shown) {
        cycle.push_back(SignInFocus::copy);
    } else if (*stage != Stage::no_secret_storage) {
        cycle.push_back(SignInFocus::field_3);
        cycle.push_back(SignInFocus::recover);
    } else if (!setup || setup_failed_retryable(setup)) {
        cycle.push_back(SignInFocus::recover);
    }
    cycle.push_back(SignInFocus::submit);
    return cycle;
}

// Empty when the focus is elsewhere, for instance on one of the small buttons of the profile and
// key offers, which have no enumerator.
std::optional<SignInFocus> SignInView::focused_target() const {
    for (int k = 0; k < 4; ++k)
        if (fields_[k]->hasFocus())
            return SignInFocus(k);
    if (recover_->hasFocus())
        return SignInFocus::recover;
    if (copy_->hasFocus())
        return SignInFocus::copy;
    if (submit_->hasFocus())
        return SignInFocus::submit;
    return std::nullopt;
}

// A focus outside the cycle counts as the last place, the main button, so Tab then goes to the
// first stop. In a cycle of four, Tab from place 3 gives (3 + 1) % 4 = 0, and Shift+Tab from place
// 0 gives (0 + 4 - 1) % 4 = 3. Adding the size first keeps the unsigned subtraction from going
// below zero.
void SignInView::handle_tab(bool backwards) {
    const std::vector<SignInFocus> cycle = tab_cycle();
    const SignInFocus current = focused_target().value_or(SignInFocus::submit);
    auto at = std::find(cycle.begin(), cycle.end(), current);
    const std::size_t position =
        at == cycle.end() ? cycle.size() - 1 : std::size_t(at - cycle.begin());
    const std::size_t next =
        backwards ? (position + cycle.size() - 1) % cycle.size() : (position + 1) % cycle.size();
    focus_widget_of(cycle[next])->setFocus(Qt::TabFocusReason);
    changed();
}

// Enter acts from any focus, Space just on the three main buttons. Outside the recovery step Enter
// submits the form, whichever field has the focus. Inside it, Enter on the main button leaves the
// step, while Enter in the key field or on the recovery button starts the recovery action.
void SignInView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    const auto focused = focused_target();
    const bool on_button = focused == SignInFocus::submit || focused == SignInFocus::recover ||
                           focused == SignInFocus::copy;
    if (enter || (key == Qt::Key_Space && on_button)) {
        event->accept();
        const auto source = form_source(form_);
        if (focused == SignInFocus::copy) {
            copy_recovery_key();
        } else if (!in_recovery_step(form_) || focused == SignInFocus::submit) {
            if (source)
                submit_signin(source);
        } else if (source) {
            recovery_action(source);
        }
        return;
    }
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        event->accept();
        // Shift+Tab can arrive as its own Backtab key or as Tab with the Shift modifier, so both
        // are tested.
        handle_tab(key == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier));
        return;
    }
    // Leaves the key to the parent widget.
    event->ignore();
}

// Taking the offer out first makes a repeated click harmless. Without a mover the outcome keeps
// its default values. The notice follows from whether the move succeeded, while a new link is
// taken over whenever one comes back, so the two are tested separately.
void SignInView::adopt_legacy_profile() {
    auto offer = std::exchange(profile_offer_, std::nullopt);
    if (!offer)
        return;
    ProfileMoveOutcome outcome;
    if (mover_)
        outcome = mover_(*offer);
    profile_notice_ = outcome.moved ? text::moved : text::move_failed;
    if (outcome.link) {
        // A new worker serves the profile place: the form starts over with its first word.
        link_ = std::move(outcome.link);
        // The keyring flag is a setting and not part of the sign-in under way, so it survives the
        // reset. The form is assigned over in place, and key_box_, which was built with its
        // exchange, still refers to the same object.
        const bool keyring = form_.keyring;
        form_ = SignInForm{};
        form_.keyring = keyring;
        mode_ = Mode::new_sign_in;
        // An account held back from the earlier link must not be reported under the new one.
        pending_account_.reset();
        // fields_source_ still has the number from the old form. If there was one, it differs from
        // the empty source of the new form, and the fields are replaced along with their secrets.
        refresh_signin_fields();
    }
    changed();
}

// The search runs on a pool thread so that it cannot hold up the interface. The result returns
// through a queued call on the application object's thread and is dropped if the view is gone by
// then.
void SignInView::start_key_probe(LegacyKeyProbe probe) {
    QPointer<SignInView> view(this);
    QThreadPool::globalInstance()->start([view, probe = std::move(probe)] {
        auto found = find_legacy_key(probe);
        QMetaObject::invokeMethod(
            qApp,
            [view, found = std::move(found)] {
                if (view)
                    view->on_legacy_key_found(found);
            },
            Qt::QueuedConnection);
    });
}

// An empty result clears the offer, and render then hides its text and buttons.
void SignInView::on_legacy_key_found(std::optional<KeyOffer> offer) {
    key_offer_ = std::move(offer);
    changed();
}

// The notice can show because the offer was already taken out when the copy began; render hides it
// while an offer is present.
void SignInView::on_legacy_key_copied(bool success) {
    key_notice_ = success ? text::copied : text::copy_failed;
    changed();
}

// Runs on a pool thread and touches nothing of the view. The first candidate with a count above
// zero wins, so the order of the candidates is their order of preference. The offer pairs that
// candidate with the current root.
std::optional<KeyOffer> find_legacy_key(const LegacyKeyProbe& probe) {
    for (const auto& candidate : probe.candidates)
        if (engine::has_legacy_profile_key(candidate, probe.current_root) > 0)
            return KeyOffer{candidate, probe.current_root};
    return std::nullopt;
}

// Also runs on a pool thread. The pair is read as find_legacy_key built it, earlier profile first
// and current root second; swapping them would reverse the roles in the copy.
bool copy_legacy_key(const KeyOffer& offer) {
    return engine::copy_legacy_profile_keys(offer.first, offer.second).has_value();
}

} // namespace pomeli
