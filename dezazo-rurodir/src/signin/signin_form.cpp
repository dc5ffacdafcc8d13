// The sign-in view's request and answer rules.
#include "dezazo-rurodir/src/signin/signin_form.hpp"

#include "matrix-domain/src/invariant.hpp"
#include "zidaru-zozado/src/profile/keyring_failure.hpp"

#include <atomic>
#include <type_traits>
#include <utility>

namespace pomeli {
namespace {

namespace req = engine::signin_request;
namespace ev = engine::signin_event;
namespace setup = engine::recovery_setup_result;

// Process-wide: a number is never handed out twice while the program runs.
std::atomic<std::uint64_t> signin_sources{0};

bool length_ok(const mx::SecretBuffer& secret) {
    return secret.size() >= engine::min_typed_secret_bytes &&
           secret.size() <= engine::max_typed_secret_bytes;
}

// Relies on the numbering of the stages: whatever is numbered up to and including failed counts as
// a failure. The same number indexes text::recovery_failed, so a stage added at or below failed
// needs its own text at the same position.
bool stage_failed(engine::RecoveryStage stage) {
    return std::to_underlying(stage) <= std::to_underlying(engine::RecoveryStage::failed);
}

// No state means creation has not been tried yet. Of the outcomes, the three listed here may be
// tried again; the others, such as partial_recovery or no_key_backup, and a creation in progress
// or a key on show, make create_recovery_request refuse.
bool setup_retryable(std::optional<RecoverySetupState> state) {
    return !state || state == RecoverySetupState::unreachable ||
           state == RecoverySetupState::too_slow || state == RecoverySetupState::failed;
}

// Takes a secret out of the form's slot, leaving the slot empty.
mx::SecretBuffer take_secret(mx::SecretBuffer& slot) {
    // A bare move would leave the slot in whatever state the buffer's move leaves behind; the
    // exchange assigns a fresh empty buffer, so a second take yields an empty secret.
    return std::exchange(slot, mx::SecretBuffer{});
}

namespace text {
constexpr std::string_view enter_password = "Inserisci la password Matrix.";
constexpr std::string_view enter_passphrase = "Inserisci la frase locale del profilo.";
constexpr std::string_view creating = "Creazione del recupero e del backup in corso…";
constexpr std::string_view no_key_backup = "Il server non offre il backup delle chiavi: nessun "
                                           "recupero da creare. Continua senza recupero.";
constexpr std::string_view no_secret_storage =
    "Questo account non ha un archivio segreto Matrix: nessuna chiave di recupero da inserire.";

// Indexed by the numeric value of RecoverySetupState in signin_status_text, so the order is fixed:
// recovery_exists must be 0 and failed 6, with the five others between them in the order of these
// texts. Reordering the enum or the table alone shows the wrong message.
constexpr std::string_view setup_failed[] = {
    "Questo account ha già un recupero: inserisci la chiave di recupero esistente.",
    "Il recupero di questo account è configurato solo a metà: Pomeli non lo modifica. Continua "
    "senza recupero.",
    "Questo account ha già un’identità crittografica che questo dispositivo non possiede: Pomeli "
    "non la sostituisce. Continua senza recupero.",
    "Il server chiede una conferma aggiuntiva che Pomeli non supporta. Continua senza recupero.",
    "Server non raggiungibile: il recupero non è stato creato. Riprova o continua senza "
    "recupero.",
    "La creazione ha impiegato troppo tempo. Riprova o continua senza recupero.",
    "Creazione del recupero non riuscita. Riprova o continua senza recupero.",
};

// Indexed by the numeric value of engine::RecoveryStage once stage_failed has accepted it. The
// five texts stand for key_not_accepted, unreachable, too_slow, no_usable_backup and failed,
// numbered 0 to 4.
constexpr std::string_view recovery_failed[] = {
    "Chiave di recupero Matrix non valida. Controlla e riprova.",
    "Server non raggiungibile. Riprova più tardi o continua senza recupero.",
    "Il recupero ha impiegato troppo tempo. Riprova o continua senza recupero.",
    "Il server non ha un backup delle chiavi utilizzabile. Continua senza recupero.",
    "Recupero non riuscito. Riprova o continua senza recupero.",
};

constexpr std::string_view bad_homeserver = "Inserisci un endpoint homeserver HTTPS valido.";
constexpr std::string_view bad_user_id = "Inserisci l’ID Matrix completo: @nome:server.";
constexpr std::string_view missing_secret =
    "Password richiesta; frase locale di almeno 16 caratteri.";
constexpr std::string_view unreachable = "Server non raggiungibile o certificato TLS non valido.";
constexpr std::string_view no_password_login =
    "Questo server non offre login password. SSO/OIDC non supportati.";
constexpr std::string_view no_sliding_sync = "Questo server non supporta lo sliding sync";
constexpr std::string_view profile_in_use =
    "Profilo già aperto in un’altra istanza. Chiudila e riavvia.";
constexpr std::string_view keyring_locked =
    "Portachiavi di sistema non disponibile o bloccato. Sbloccalo e riprova.";
constexpr std::string_view key_not_in_keyring =
    "La chiave del profilo non è nel portachiavi di sistema. Il profilo non è stato modificato.";
constexpr std::string_view key_already_in_keyring =
    "Il portachiavi di sistema ha già una chiave per questo account. Il profilo non è stato "
    "modificato.";
constexpr std::string_view keys_unclear_in_keyring =
    "Il portachiavi di sistema ha più chiavi, o una chiave non valida, per questo account. Il "
    "profilo non è stato modificato.";
constexpr std::string_view local_files_unopened =
    "I file locali dell’account sono danneggiati o non si aprono con la chiave del portachiavi. "
    "Nulla è stato cancellato: per accedere di nuovo avvia Pomeli con --signin e un nuovo "
    "profilo.";
// Damage the engine proved, after which it set the account aside and asks for a new sign-in, or
// could not.
constexpr std::string_view session_set_aside =
    "La sessione salvata dell’account è danneggiata. L’account è stato messo da parte senza "
    "cancellare nulla: accedi di nuovo per continuare su un nuovo dispositivo; la cronologia "
    "cifrata precedente si legge con la chiave di recupero.";
constexpr std::string_view crypto_set_aside =
    "Le chiavi di cifratura di questo dispositivo sono danneggiate. L’account è stato messo da "
    "parte senza cancellare nulla: accedi di nuovo per continuare su un nuovo dispositivo; la "
    "cronologia cifrata precedente si legge con la chiave di recupero.";
constexpr std::string_view session_kept =
    "La sessione salvata dell’account è danneggiata. Nulla è stato cancellato: per accedere di "
    "nuovo avvia Pomeli con --signin e un nuovo profilo.";
constexpr std::string_view crypto_kept =
    "Le chiavi di cifratura di questo dispositivo sono danneggiate. Nulla è stato cancellato: per "
    "accedere di nuovo avvia Pomeli con --signin e un nuovo profilo.";
constexpr std::string_view credentials_refused = "Credenziali non accettate. Riprova.";
constexpr std::string_view sign_in_failed =
    "Accesso/sblocco non riuscito. Controlla le credenziali e riprova.";
constexpr std::string_view profile_unavailable =
    "Profilo locale non disponibile. Chiudi e verifica il percorso del profilo.";
} // namespace text

// The code table; code 2 reads as the caller chooses. The mode matters only where the same
// failure means something else with a typed secret than with the keyring's key.
std::string_view failure_text(engine::SignInFailure code, std::uint8_t detail,
                              std::optional<engine::SignInMode> mode) {
    using enum engine::SignInFailure;
    // There is no default label, so a compiler that checks enum switches can name a newly added
    // code that has no text. A value outside the enum falls past the switch to the last return.
    switch (code) {
    case homeserver_refused:
        return text::bad_homeserver;
    case user_id_refused:
        return text::bad_user_id;
    case secret_missing_or_short:
        return text::missing_secret;
    case trust_root_unusable:
    case server_unchecked:
        return text::unreachable;
    case no_password_login:
        return text::no_password_login;
    case no_sliding_sync:
        return text::no_sliding_sync;
    case profile_in_use:
        return text::profile_in_use;
    case keyring_failure:
        // Items that are there but cannot serve must not read as a missing one.
        switch (static_cast<engine::KeyringFailure>(detail)) {
        case engine::KeyringFailure::unusable:
        case engine::KeyringFailure::locked:
            return text::keyring_locked;
        case engine::KeyringFailure::item_exists:
            return text::key_already_in_keyring;
        case engine::KeyringFailure::ambiguous:
            return text::keys_unclear_in_keyring;
        case engine::KeyringFailure::no_item:
            break;
        }
        // Reached for no_item, and also for a detail number that matches none of the cases, since
        // the cast accepts any value of the byte.
        return text::key_not_in_keyring;
    case sign_in_failed:
        // The detail picks the text within this one code. For example, 3 reads as refused
        // credentials whatever the mode, while 7 has its own text under unlock_keyring and
        // otherwise falls through to the general sign_in_failed text.
        if (detail == 3)
            return text::credentials_refused;
        // A local failure under the keyring's key: no credential the user could correct, only
        // files that do not open.
        if (detail == 7 && mode == engine::SignInMode::unlock_keyring)
            return text::local_files_unopened;
        // The mode tells whether the account was set aside: if the form is now asking for a new
        // sign-in, it was. In an unlock mode, or with no mode because the exchange has ended, the
        // text says that the saved files were kept.
        if (detail == 8)
            return mode == engine::SignInMode::new_sign_in ? text::session_set_aside
                                                           : text::session_kept;
        if (detail == 9)
            return mode == engine::SignInMode::new_sign_in ? text::crypto_set_aside
                                                           : text::crypto_kept;
        return text::sign_in_failed;
    case profile_path_refused:
    case bad_profile_state:
    case profile_has_account:
    case out_of_place:
    case no_free_account_dir:
    case protection_mismatch:
    // signin_status_text returns no text for none while the form takes input, so this label
    // matters for an exchange that ended with that code.
    case none:
        return text::profile_unavailable;
    }
    // Codes above 15 the engine may add later.
    return text::profile_unavailable;
}

// Decides whether a stage gives the form a source number. The stages answering false leave it
// without one, and the recovery requests are refused until a later event supplies a number.
bool stage_invites_action(engine::RecoveryStage stage) {
    using enum engine::RecoveryStage;
    switch (stage) {
    case key_not_accepted:
    case unreachable:
    case too_slow:
    case no_usable_backup:
    case failed:
    case key_requested:
    case no_secret_storage:
        return true;
    case verifying:
    case recovered:
    case finished:
        return false;
    }
    return false;
}

} // namespace

// The secrets are taken by value and moved on, so the caller must hand them over with std::move.
// With the keyring flag set the passphrase has no place in the request and is cleared here instead
// of travelling along.
engine::SignInRequest new_signin_request(bool keyring_flag, std::string homeserver,
                                         std::string user_id, mx::SecretBuffer password,
                                         mx::SecretBuffer passphrase) {
    if (keyring_flag) {
        passphrase.clear();
        return req::SignInWithKeyring{std::move(homeserver), std::move(user_id),
                                      std::move(password)};
    }
    return req::SignInWithPassphrase{std::move(homeserver), std::move(user_id), std::move(password),
                                     std::move(passphrase)};
}

// Returns the event the form should apply in place of an engine answer, or nothing if the request
// may go out. The request is only read; wiping a refused one is left to the caller.
std::optional<engine::SignInEvent> secret_length_refusal(const engine::SignInRequest& request,
                                                         engine::SignInMode mode) {
    // The status carries the caller's mode unchanged, so applying it shows the error while the
    // form stays on the same kind of sign-in.
    const engine::SignInEvent refused =
        ev::Status{mode, engine::SignInFailure::secret_missing_or_short, 0};
    return std::visit(
        [&](const auto& r) -> std::optional<engine::SignInEvent> {
            using R = std::decay_t<decltype(r)>;
            // A recovery key is refused with a stage, not a status, which keeps the form in the
            // recovery step and offers the key field again. The mode argument plays no part in
            // this branch.
            if constexpr (std::is_same_v<R, req::RecoveryKey>) {
                if (!length_ok(r.recovery_key))
                    return ev::RecoveryStage{engine::RecoveryStage::key_not_accepted};
                return std::nullopt;
            } else {
                bool ok = true;
                // Secrets are found by member name at compile time. A request with neither a
                // password nor a passphrase, such as UnlockWithKeyring, keeps ok at true and
                // passes; one with both needs both in range. A secret stored under another member
                // name would go unchecked.
                if constexpr (requires { r.password; })
                    ok = ok && length_ok(r.password);
                if constexpr (requires { r.passphrase; })
                    ok = ok && length_ok(r.passphrase);
                if (!ok)
                    return refused;
                return std::nullopt;
            }
        },
        request);
}

// Builds the answer for a request that could not be delivered, in the shape its step expects. A
// recovery key or a creation gets a failure the user can retry from; other requests get Failed,
// which ends the exchange.
SignInAnswer local_signin_answer(const engine::SignInRequest& request) {
    if (std::holds_alternative<req::RecoveryKey>(request))
        return engine::SignInEvent{ev::RecoveryStage{engine::RecoveryStage::failed}};
    if (std::holds_alternative<req::CreateRecovery>(request))
        return engine::RecoverySetupResult{setup::Failed{engine::RecoverySetupOutcome::failed}};
    return engine::SignInEvent{ev::Failed{engine::SignInFailure::out_of_place, 0}};
}

// Accepts one request at a time. On refusal the caller's request is wiped in place, so its secrets
// do not outlive the call; on success it is moved into the outgoing slot, to be picked up by
// flush_signin_request.
bool SignInExchange::begin_send(engine::SignInRequest& request) {
    if (!idle()) {
        engine::wipe_signin_request(request);
        return false;
    }
    waiting_ = true;
    // Remembered for the later SignedIn event, which does not say how the user signed in: after a
    // keyring sign-in the report of the account waits for the recovery step.
    if (std::holds_alternative<req::SignInWithKeyring>(request))
        keyring_sign_in_sent_ = true;
    outgoing_.emplace(std::move(request));
    return true;
}

std::optional<engine::SignInRequest> SignInExchange::take_outgoing() {
    // Moving the value out of the optional would leave it engaged with an emptied request, and the
    // next flush would send that. The exchange disengages it.
    return std::exchange(outgoing_, std::nullopt);
}

// Puts back a request the channel did not accept. waiting_ is not touched, so the form stays busy
// and the next flush tries the same request again.
void SignInExchange::keep_outgoing(engine::SignInRequest request) {
    if (outgoing_) {
        // Only the request just taken comes back; anything else is dropped safely.
        engine::wipe_signin_request(request);
        return;
    }
    outgoing_.emplace(std::move(request));
}

void SignInExchange::outgoing_closed(engine::SignInRequest request) {
    // The answer depends on the kind of request, so it is worked out before the request is wiped.
    apply_answer(local_signin_answer(request));
    engine::wipe_signin_request(request);
}

void SignInExchange::acknowledge_shown_key() {
    shown_key_.clear();
    // Only the key_shown state goes away with the key. Other states, such as no_key_backup, stay
    // and keep their text on screen.
    if (setup_state_ == RecoverySetupState::key_shown)
        setup_state_.reset();
}

// Hands out the signed-in account once: the ready flag drops on the first successful call, and
// later calls return nothing unless an event raises it again.
std::optional<std::uint64_t> SignInExchange::take_signed_in_report() {
    if (!report_ready_ || !account_)
        return std::nullopt;
    report_ready_ = false;
    return account_;
}

// Called whenever the form starts to invite a new action. A button drawn earlier still holds the
// old number, so its click no longer matches and is refused. The counter is shared by all
// exchanges, so a number from one form cannot match another.
void SignInExchange::new_source() {
    source_ = domain::next_or_exhausted(signin_sources, "sign-in source IDs");
}

void SignInExchange::apply(const engine::SignInEvent& event) {
    // A status puts the form back into input: the wait ends and a fresh source replaces the
    // previous one, even when the mode and code are the same as before.
    if (const auto* status = std::get_if<ev::Status>(&event)) {
        mode_ = status->mode;
        status_ = status->status;
        detail_ = status->detail;
        waiting_ = false;
        new_source();
    } else if (const auto* signed_in = std::get_if<ev::SignedIn>(&event)) {
        // The form keeps waiting: an unlock is done, a keyring sign-in goes on to recovery.
        account_ = signed_in->account;
        // Without a keyring sign-in the report is ready at once. With one it is held until the
        // recovery step ends, so take_signed_in_report returns nothing while the user is still
        // dealing with the recovery key.
        report_held_ = keyring_sign_in_sent_;
        report_ready_ = !report_held_;
    } else if (const auto* stage = std::get_if<ev::RecoveryStage>(&event)) {
        // Setup state takes precedence over the stage in signin_status_text, so a leftover one
        // would hide the text of the new stage.
        shown_key_.clear();
        setup_state_.reset();
        stage_ = stage->stage;
        waiting_ = false;
        // Releases a held report. For example, SignedIn after a keyring sign-in holds it,
        // no_secret_storage leaves it held, and finished makes it ready.
        if (report_held_ && (stage->stage == engine::RecoveryStage::recovered ||
                             stage->stage == engine::RecoveryStage::finished)) {
            report_held_ = false;
            report_ready_ = true;
        }
        // A repeated stage also gets a new number: a second key_not_accepted invalidates the
        // buttons drawn for the first. Clearing waiting_ above is not enough to allow an action,
        // because a stage without a source matches no request.
        if (stage_invites_action(stage->stage))
            new_source();
        else
            source_.reset();
    } else {
        // The last alternative is assumed here; a new kind of event without its own branch would
        // make std::get throw.
        const auto& failed = std::get<ev::Failed>(event);
        failure_ = failed.code;
        detail_ = failed.detail;
        ended_ = true;
        waiting_ = false;
        source_.reset();
    }
}

// Taken by value so that a recovery key can be moved out instead of copied. Any earlier key is
// cleared first, whatever the result is.
void SignInExchange::apply(engine::RecoverySetupResult result) {
    shown_key_.clear();
    waiting_ = false;
    // Returns before new_source at the end: while creation runs the form has no source, so neither
    // another creation nor a finish is accepted.
    if (std::holds_alternative<setup::InProgress>(result)) {
        setup_state_ = RecoverySetupState::in_progress;
        source_.reset();
        return;
    }
    if (auto* key = std::get_if<setup::Key>(&result)) {
        shown_key_ = std::move(key->recovery_key);
        setup_state_ = RecoverySetupState::key_shown;
    } else if (const auto* failed = std::get_if<setup::Failed>(&result)) {
        setup_state_ = setup_state_of(failed->outcome);
        // The account already has recovery: let the user enter the existing key.
        if (failed->outcome == engine::RecoverySetupOutcome::recovery_exists)
            stage_ = engine::RecoveryStage::key_requested;
    } else {
        // Whatever is not InProgress, Key or Failed reads as a missing key backup, so a new kind
        // of result needs its own branch above.
        setup_state_ = RecoverySetupState::no_key_backup;
    }
    // Each result that ends the creation gets a number, which lets the user retry, finish, or type
    // the existing key.
    new_source();
}

void SignInExchange::apply_answer(SignInAnswer answer) {
    if (auto* event = std::get_if<engine::SignInEvent>(&answer))
        apply(*event);
    else
        apply(std::move(std::get<engine::RecoverySetupResult>(answer)));
}

// Returns nothing while the exchange is busy. Callers compare this optional directly with a
// number, and an empty optional differs from every number, so a busy form refuses without a
// separate check.
std::optional<std::uint64_t> form_source(const SignInForm& form) {
    if (!form.exchange.idle())
        return std::nullopt;
    return form.exchange.source();
}

// The order of the checks is the precedence: a failure wins over a signed-in account, and the
// account over waiting, which still holds after SignedIn. Before the first status there is no
// mode, and the default status is returned.
SignInStatus signin_status(const SignInForm& form) {
    const SignInExchange& x = form.exchange;
    if (const auto failure = x.failure())
        return SignInStatus{.tag = SignInStatusTag::failed, .code = *failure, .detail = x.detail()};
    if (const auto account = x.signed_in_account())
        return SignInStatus{.tag = SignInStatusTag::signed_in, .account = *account};
    if (!x.mode())
        return SignInStatus{};
    if (x.waiting())
        return SignInStatus{.tag = SignInStatusTag::sent};
    return SignInStatus{
        .tag = SignInStatusTag::input, .mode = *x.mode(), .code = x.status(), .detail = x.detail()};
}

bool in_recovery_step(const SignInForm& form) {
    return form.exchange.stage().has_value();
}

// Both typed secrets are taken out before any check, so the inputs are empty afterwards even when
// the call is refused.
bool signin_request(SignInForm& form) {
    mx::SecretBuffer password = take_secret(form.password_input);
    mx::SecretBuffer passphrase = take_secret(form.passphrase_input);
    const SignInStatus status = signin_status(form);
    if (status.tag != SignInStatusTag::input || in_recovery_step(form))
        return false;
    // The starting value serves the unlock_keyring case as it is, since that request carries no
    // typed secret.
    engine::SignInRequest request = req::UnlockWithKeyring{};
    switch (status.mode) {
    case engine::SignInMode::unlock_keyring:
        break;
    case engine::SignInMode::unlock_passphrase:
        request = req::UnlockWithPassphrase{std::move(passphrase)};
        break;
    case engine::SignInMode::new_sign_in:
        // The homeserver and the Matrix ID are copied, so they stay in the form for another
        // attempt, while the secrets are moved out.
        request = new_signin_request(form.keyring, form.homeserver, form.matrix_id,
                                     std::move(password), std::move(passphrase));
        break;
    }
    // Whatever did not go into the request goes now.
    password.clear();
    // In unlock_passphrase mode, for example, a typed password was taken but not used, and it is
    // cleared here rather than left until the function ends.
    passphrase.clear();
    // The refusal is applied as though the engine had sent it: the form shows the error under a
    // new source, and nothing is put in the outgoing slot.
    if (const auto refusal = secret_length_refusal(request, status.mode)) {
        engine::wipe_signin_request(request);
        form.exchange.apply(*refusal);
        return false;
    }
    return form.exchange.begin_send(request);
}

// The recovery key is typed into the passphrase input, which is emptied even if the call is
// refused. A key is accepted when one was asked for or after a failed stage, not during verifying
// and not once recovery is done.
bool recovery_key_request(SignInForm& form, std::uint64_t source) {
    mx::SecretBuffer key = take_secret(form.passphrase_input);
    const auto stage = form.exchange.stage();
    if (form_source(form) != source || !stage ||
        (*stage != engine::RecoveryStage::key_requested && !stage_failed(*stage)))
        return false;
    engine::SignInRequest request = req::RecoveryKey{std::move(key)};
    // The mode passed here has no effect, because a refused key comes back as a key_not_accepted
    // stage. That stage brings a new source, so the next attempt must use the new number.
    if (const auto refusal = secret_length_refusal(request, engine::SignInMode::new_sign_in)) {
        engine::wipe_signin_request(request);
        form.exchange.apply(*refusal);
        return false;
    }
    // Sending must come before the verifying stage is applied: applying it first would remove the
    // source and clear waiting_, which begin_send then has to set for the request in flight.
    if (!form.exchange.begin_send(request))
        return false;
    // The step shows the check under way at once, and no earlier failure or setup text stays on
    // screen while the engine has yet to say anything about the new key.
    form.exchange.apply(engine::SignInEvent{ev::RecoveryStage{engine::RecoveryStage::verifying}});
    return true;
}

// The stage stays no_secret_storage through an unreachable or slow attempt, so the user can try
// again. After recovery_exists the stage has become key_requested, and the way on is
// recovery_key_request.
bool create_recovery_request(SignInForm& form, std::uint64_t source) {
    if (form_source(form) != source ||
        form.exchange.stage() != engine::RecoveryStage::no_secret_storage ||
        !setup_retryable(form.exchange.setup_state()))
        return false;
    engine::SignInRequest request = req::CreateRecovery{};
    if (!form.exchange.begin_send(request))
        return false;
    // The button shows the creation under way before the engine's first word about it.
    form.exchange.apply(engine::RecoverySetupResult{setup::InProgress{}});
    return true;
}

bool finish_recovery_request(SignInForm& form, std::uint64_t source) {
    if (form_source(form) != source || !in_recovery_step(form))
        return false;
    const bool key_shown = form.exchange.setup_state() == RecoverySetupState::key_shown;
    // The state and the key must agree. With key_shown and a key present, or with neither, both
    // sides match and the call goes on; a key_shown state with an empty buffer, or a key without
    // that state, is refused.
    if (key_shown != !form.exchange.shown_recovery_key().empty())
        return false;
    // Finishing counts as the user's acknowledgement, so the key is erased before the request goes
    // out and cannot be shown again afterwards.
    form.exchange.acknowledge_shown_key();
    engine::SignInRequest request = req::FinishRecovery{};
    return form.exchange.begin_send(request);
}

// Moves at most one request to the channel per call. If the channel does not take it, the error
// hands the request back, so its secrets are neither lost nor copied.
SignInFlush flush_signin_request(SignInForm& form,
                                 engine::ChannelSender<engine::SignInRequest>& requests) {
    std::optional<engine::SignInRequest> request = form.exchange.take_outgoing();
    if (!request)
        return SignInFlush::nothing;
    auto sent = requests.try_send(std::move(*request));
    if (sent)
        return SignInFlush::sent;
    // A closed channel will never accept the request, so a local answer ends the wait. For any
    // other reason the request goes back into its slot, and the caller should flush again later.
    if (sent.error().reason == engine::TrySendReason::closed) {
        form.exchange.outgoing_closed(std::move(sent.error().message));
        return SignInFlush::closed;
    }
    form.exchange.keep_outgoing(std::move(sent.error().message));
    return SignInFlush::kept;
}

// Every engine event empties both secret inputs, including text typed since the last request. A
// setup result leaves them alone.
void apply_signin_event(SignInForm& form, const engine::SignInEvent& event) {
    form.password_input.clear();
    form.passphrase_input.clear();
    form.exchange.apply(event);
}

void apply_setup_result(SignInForm& form, engine::RecoverySetupResult result) {
    form.exchange.apply(std::move(result));
}

// Looks at the setup state first, then the recovery stage, then the sign-in status, so the latest
// step speaks over the earlier ones. Nothing is returned when there is no message to show.
std::optional<std::string_view> signin_status_text(const SignInForm& form) {
    const SignInExchange& x = form.exchange;
    if (const auto setup = x.setup_state()) {
        switch (*setup) {
        case RecoverySetupState::key_shown:
            // While a key is on show this returns at once, so the no_secret_storage text of the
            // stage beneath does not appear beside it.
            return std::nullopt;
        case RecoverySetupState::in_progress:
            return text::creating;
        case RecoverySetupState::no_key_backup:
            return text::no_key_backup;
        case RecoverySetupState::recovery_exists:
        case RecoverySetupState::partial_recovery:
        case RecoverySetupState::foreign_identity:
        case RecoverySetupState::needs_confirmation:
        case RecoverySetupState::unreachable:
        case RecoverySetupState::too_slow:
        case RecoverySetupState::failed:
            return text::setup_failed[std::to_underlying(*setup)];
        }
        return std::nullopt;
    }
    if (const auto stage = x.stage()) {
        // Stages such as key_requested and verifying have no text here and fall through to the
        // sign-in status.
        if (stage_failed(*stage))
            return text::recovery_failed[std::to_underlying(*stage)];
        if (*stage == engine::RecoveryStage::no_secret_storage)
            return text::no_secret_storage;
    }
    const SignInStatus status = signin_status(form);
    if (status.tag == SignInStatusTag::input) {
        if (status.code == engine::SignInFailure::none)
            return std::nullopt;
        // The general text for this code names both secrets. Where the form asks for just one, a
        // narrower text names that one; a new sign-in without the keyring keeps the general text.
        if (status.code == engine::SignInFailure::secret_missing_or_short) {
            if (status.mode == engine::SignInMode::new_sign_in && form.keyring)
                return text::enter_password;
            if (status.mode == engine::SignInMode::unlock_passphrase)
                return text::enter_passphrase;
        }
        return failure_text(status.code, status.detail, status.mode);
    }
    if (status.tag == SignInStatusTag::failed)
        return failure_text(status.code, status.detail, std::nullopt);
    return std::nullopt;
}

} // namespace pomeli
