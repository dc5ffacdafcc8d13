// The sign-in view's request and answer rules.
#include "dezazo-rurodir/src/signin/signin_form.hpp"

#include "matrix-domain/src/invariant.hpp"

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

std::optional<engine::SignInEvent> secret_length_refusal(const engine::SignInRequest& request,
                                                         engine::SignInMode mode) {
    const engine::SignInEvent refused =
        ev::Status{mode, engine::SignInFailure::secret_missing_or_short, 0};
    return std::visit(
        [&](const auto& r) -> std::optional<engine::SignInEvent> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, req::RecoveryKey>) {
                if (!length_ok(r.recovery_key))
                    return ev::RecoveryStage{engine::RecoveryStage::key_not_accepted};
                return std::nullopt;
            } else {
                bool ok = true;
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

SignInAnswer local_signin_answer(const engine::SignInRequest& request) {
    if (std::holds_alternative<req::RecoveryKey>(request))
        return engine::SignInEvent{ev::RecoveryStage{engine::RecoveryStage::failed}};
    if (std::holds_alternative<req::CreateRecovery>(request))
        return engine::RecoverySetupResult{setup::Failed{engine::RecoverySetupOutcome::failed}};
    return engine::SignInEvent{ev::Failed{engine::SignInFailure::out_of_place, 0}};
}

bool SignInExchange::begin_send(engine::SignInRequest& request) {
    if (!idle()) {
        engine::wipe_signin_request(request);
        return false;
    }
    waiting_ = true;
    if (std::holds_alternative<req::SignInWithKeyring>(request))
        keyring_sign_in_sent_ = true;
    outgoing_.emplace(std::move(request));
    return true;
}

std::optional<engine::SignInRequest> SignInExchange::take_outgoing() {
    return std::exchange(outgoing_, std::nullopt);
}

void SignInExchange::keep_outgoing(engine::SignInRequest request) {
    if (outgoing_) {
        // Only the request just taken comes back; anything else is dropped safely.
        engine::wipe_signin_request(request);
        return;
    }
    outgoing_.emplace(std::move(request));
}

void SignInExchange::outgoing_closed(engine::SignInRequest request) {
    apply_answer(local_signin_answer(request));
    engine::wipe_signin_request(request);
}

std::optional<std::uint64_t> SignInExchange::take_signed_in_report() {
    if (!report_ready_ || !account_)
        return std::nullopt;
    report_ready_ = false;
    return account_;
}

void SignInExchange::new_source() {
    source_ = domain::next_or_exhausted(signin_sources, "sign-in source IDs");
}

void SignInExchange::apply(const engine::SignInEvent& event) {
    if (const auto* status = std::get_if<ev::Status>(&event)) {
        mode_ = status->mode;
        status_ = status->status;
        detail_ = status->detail;
        waiting_ = false;
        new_source();
    } else if (const auto* signed_in = std::get_if<ev::SignedIn>(&event)) {
        // The form keeps waiting: an unlock is done, a keyring sign-in goes on to recovery.
        account_ = signed_in->account;
        report_held_ = keyring_sign_in_sent_;
        report_ready_ = !report_held_;
    } else if (const auto* stage = std::get_if<ev::RecoveryStage>(&event)) {
        shown_key_.clear();
        setup_state_.reset();
        stage_ = stage->stage;
        waiting_ = false;
        if (report_held_ && (stage->stage == engine::RecoveryStage::recovered ||
                             stage->stage == engine::RecoveryStage::finished)) {
            report_held_ = false;
            report_ready_ = true;
        }
        if (stage_invites_action(stage->stage))
            new_source();
        else
            source_.reset();
    } else {
        const auto& failed = std::get<ev::Failed>(event);
        failure_ = failed.code;
        detail_ = failed.detail;
        ended_ = true;
        waiting_ = false;
        source_.reset();
    }
}

void SignInExchange::apply(engine::RecoverySetupResult result) {
    shown_key_.clear();
    waiting_ = false;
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
        setup_state_ = RecoverySetupState::no_key_backup;
    }
    new_source();
}

void SignInExchange::apply_answer(SignInAnswer answer) {
    if (auto* event = std::get_if<engine::SignInEvent>(&answer))
        apply(*event);
    else
        apply(std::move(std::get<engine::RecoverySetupResult>(answer)));
}

} // namespace pomeli
