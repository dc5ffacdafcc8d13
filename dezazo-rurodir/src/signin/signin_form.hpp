// The sign-in view's exchange with the sign-in worker, without any widgets: at most one
// request in flight, the answers it makes itself when a request cannot be handed over, the
// checks of typed secret lengths, and how the engine's events and recovery-setup results move
// the form between idle and waiting. Over it, the form the view reads: the typed texts and
// secrets, the keyring flag, the status and the one status line.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/signin_messages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pomeli {

// What the view reads in one pump pass, or applies in place of an engine answer.
using SignInAnswer = std::variant<engine::SignInEvent, engine::RecoverySetupResult>;

// Where creating recovery stands: the engine's failed outcomes under their own values 0 to 6,
// and the states the view adds to them.
enum class RecoverySetupState : std::uint8_t {
    recovery_exists = 0,
    partial_recovery = 1,
    foreign_identity = 2,
    needs_confirmation = 3,
    unreachable = 4,
    too_slow = 5,
    failed = 6,
    in_progress = 7,
    key_shown = 8,
    no_key_backup = 10,
};

// The failed outcomes keep their values, so the conversion is the identity on the byte.
constexpr RecoverySetupState setup_state_of(engine::RecoverySetupOutcome outcome) {
    return static_cast<RecoverySetupState>(std::to_underlying(outcome));
}

// A new sign-in request as the keyring flag chooses it: with the flag on the kind that keeps
// the store key in the keyring (the passphrase is wiped, it is not needed), else the kind with
// the local passphrase.
engine::SignInRequest new_signin_request(bool keyring_flag, std::string homeserver,
                                         std::string user_id, mx::SecretBuffer password,
                                         mx::SecretBuffer passphrase);

// When a typed secret of the request is not 1 to 4096 bytes: the answer the view shows
// instead of sending (status code 2 in the current mode; for a recovery key, stage 0).
std::optional<engine::SignInEvent> secret_length_refusal(const engine::SignInRequest& request,
                                                         engine::SignInMode mode);

// The answer the view applies itself when the request channel is closed: a failed event with code
// 11 for sign-in, unlock and finish requests, recovery stage 4 for a recovery key, recovery-setup
// failure 6 for a creation.
SignInAnswer local_signin_answer(const engine::SignInRequest& request);

// One message per pump pass: the recovery-setup channel first, the event channel only when
// the first had nothing. Each reader is a callable returning an optional message.
template <class ReadSetup, class ReadEvent>
std::optional<SignInAnswer> read_one_signin_message(ReadSetup&& read_setup,
                                                    ReadEvent&& read_event) {
    if (std::optional<engine::RecoverySetupResult> setup = read_setup())
        return SignInAnswer{std::in_place_index<1>, std::move(*setup)};
    if (std::optional<engine::SignInEvent> event = read_event())
        return SignInAnswer{std::in_place_index<0>, std::move(*event)};
    return std::nullopt;
}

class SignInExchange {
  public:
    // Idle: the user can act and no request is in flight.
    bool idle() const { return !ended_ && !waiting_ && source_.has_value(); }
    // A request was taken and no answer has come back yet.
    bool waiting() const { return waiting_; }
    // After a failed event the form accepts no further request.
    bool ended() const { return ended_; }
    // The view's current sign-in source number, if the user can act.
    std::optional<std::uint64_t> source() const { return source_; }

    std::optional<engine::SignInMode> mode() const { return mode_; }
    engine::SignInFailure status() const { return status_; }
    std::uint8_t detail() const { return detail_; }
    std::optional<engine::RecoveryStage> stage() const { return stage_; }
    std::optional<RecoverySetupState> setup_state() const { return setup_state_; }
    std::optional<std::uint64_t> signed_in_account() const { return account_; }
    std::optional<engine::SignInFailure> failure() const { return failure_; }
    // The signed-in account, once, when the window may be told of it: at once after an
    // unlock or a passphrase sign-in; after a keyring sign-in only once recovery has ended
    // (stage 7 or 9), so the window does not open under the recovery stage.
    std::optional<std::uint64_t> take_signed_in_report();

    // The new recovery key while it is shown; empty otherwise.
    const mx::SecretBuffer& shown_recovery_key() const { return shown_key_; }
    // The user saved the shown key: it is wiped and the setup state cleared.
    void acknowledge_shown_key();

    // Takes the request the view built. Outside idle it is refused and its secrets wiped;
    // otherwise it becomes the one outgoing request and the form waits for an answer.
    bool begin_send(engine::SignInRequest& request);
    // The outgoing request, for the pump to hand to `try_send`.
    std::optional<engine::SignInRequest> take_outgoing();
    // A request `try_send` found the channel busy or full for: it is offered again on the next
    // pass. A momentary lock or a not yet drained slot must not end the whole sign-in.
    void keep_outgoing(engine::SignInRequest request);
    // A request `try_send` found the channel closed for: the local answer is applied and the
    // request's secrets are wiped.
    void outgoing_closed(engine::SignInRequest request);

    void apply(const engine::SignInEvent& event);
    void apply(engine::RecoverySetupResult result);
    // A message read from either channel, or a local answer.
    void apply_answer(SignInAnswer answer);

  private:
    void new_source();

    bool ended_ = false;
    bool waiting_ = false;
    std::optional<std::uint64_t> source_;
    std::optional<engine::SignInMode> mode_;
    engine::SignInFailure status_ = engine::SignInFailure::none;
    std::uint8_t detail_ = 0;
    std::optional<engine::RecoveryStage> stage_;
    std::optional<RecoverySetupState> setup_state_;
    std::optional<std::uint64_t> account_;
    std::optional<engine::SignInFailure> failure_;
    bool keyring_sign_in_sent_ = false;
    bool report_held_ = false;
    bool report_ready_ = false;
    mx::SecretBuffer shown_key_;
    std::optional<engine::SignInRequest> outgoing_;
};

// The form's status as the view and the status line read it.
enum class SignInStatusTag : std::uint8_t {
    idle = 0,
    input = 1,
    sent = 2,
    signed_in = 3,
    failed = 4
};

struct SignInStatus {
    SignInStatusTag tag = SignInStatusTag::idle;
    engine::SignInMode mode = engine::SignInMode::new_sign_in; // input
    engine::SignInFailure code = engine::SignInFailure::none;  // input (none: no code), failed
    std::uint8_t detail = 0;                                   // input, failed
    std::uint64_t account = 0;                                 // signed in
    friend bool operator==(const SignInStatus&, const SignInStatus&) = default;
};

// The sign-in view's form: what the user typed as of the last submit and the secrets taken out
// of the fields until they go into a request. The view takes a field's text only when nothing
// is being composed in it, so the form never sees half-composed text.
struct SignInForm {
    SignInExchange exchange;
    mx::SecretBuffer password_input;
    // The local passphrase or, in the recovery step, the typed recovery key.
    mx::SecretBuffer passphrase_input;
    std::string homeserver;
    std::string matrix_id;
    // New accounts keep their store key in the system keyring: no local passphrase is asked.
    bool keyring = false;
};

// The source id the user's actions must carry; none while a request is out or after a failure.
std::optional<std::uint64_t> form_source(const SignInForm& form);
SignInStatus signin_status(const SignInForm& form);
// The recovery step that follows a new keyring sign-in: the engine has named a stage.
bool in_recovery_step(const SignInForm& form);

// Builds the sign-in or unlock request of the mode the engine asked for and queues it for the
// channel; true when queued. Both taken secrets are consumed: what does not go into the request
// is wiped. A secret outside 1 to 4096 bytes is refused here with code 2 and a new source id.
bool signin_request(SignInForm& form);
// The typed recovery key, with the source id of the action: only at stage 5 or a failed stage.
// A key outside 1 to 4096 bytes turns the stage into 0 with a new source id; a key that goes
// out turns it into "verifying" and clears the setup state.
bool recovery_key_request(SignInForm& form, std::uint64_t source);
// Creating a new recovery key (stage 10, nothing under way or a retryable failure): the setup
// state becomes "in progress" at once.
bool create_recovery_request(SignInForm& form, std::uint64_t source);
// Leaving the recovery step; a shown key is acknowledged (wiped) first.
bool finish_recovery_request(SignInForm& form, std::uint64_t source);

// Offers the queued request to the channel: sent; kept for the next pass when the channel was
// busy or full; answered inside the form when the channel is closed.
enum class SignInFlush : std::uint8_t { nothing, sent, kept, closed };
SignInFlush flush_signin_request(SignInForm& form,
                                 engine::ChannelSender<engine::SignInRequest>& requests);

// Applies an engine event or a recovery-setup result; every event wipes the taken secrets.
void apply_signin_event(SignInForm& form, const engine::SignInEvent& event);
void apply_setup_result(SignInForm& form, engine::RecoverySetupResult result);

// The one status line, or none.
std::optional<std::string_view> signin_status_text(const SignInForm& form);

} // namespace pomeli
