// Device reply filtering, the pending device request and the device dialog texts.
#include "dezazo-rurodir/src/signin/device_dialog.hpp"

#include <array>
#include <utility>

namespace pomeli {
namespace {

// Indexed by the verification state's value.
constexpr std::array<std::string_view, 10> verification_texts = {
    "Richiesta inviata · in attesa",
    "Richiesta ricevuta · accetta solo se attesa",
    "Negoziazione SAS in corso",
    "Negoziazione SAS in corso",
    "Confronta i tre numeri sull’altro dispositivo",
    "Confermato qui · in attesa del dispositivo",
    "Verifica completata",
    "Verifica annullata",
    "Numeri diversi · verifica rifiutata",
    "Verifica non riuscita",
};

constexpr std::string_view wrong_password_text = "Password non corretta";
constexpr std::string_view no_password_auth_text = "Non disponibile con questo account";
constexpr std::string_view removal_failed_text = "Non riuscito. Riprova.";

} // namespace

std::string_view verification_state_text(engine::VerificationState state) {
    const std::size_t index = std::to_underlying(state);
    return index < verification_texts.size() ? verification_texts[index] : std::string_view{};
}

std::string_view removal_outcome_text(engine::RemovalOutcome outcome) {
    using enum engine::RemovalOutcome;
    switch (outcome) {
    case wrong_password:
        return wrong_password_text;
    case no_password_auth:
        return no_password_auth_text;
    case this_device:
    case invalid_device_id:
    case no_session:
    case matrix_error:
    case other:
        return removal_failed_text;
    }
    return removal_failed_text;
}

bool device_reply_applies(const engine::DeviceReply& reply, domain::AccountId account_id) {
    return engine::device_reply_account(reply) == account_id;
}

bool PendingDeviceRequest::queue(engine::DeviceRequest& request) {
    if (request_) {
        engine::wipe_device_request(request);
        return false;
    }
    request_.emplace(std::move(request));
    return true;
}

std::optional<engine::DeviceRequest> PendingDeviceRequest::take() {
    return std::exchange(request_, std::nullopt);
}

void PendingDeviceRequest::put_back(engine::DeviceRequest request) {
    if (request_) {
        // Only the request just taken comes back; anything else is dropped safely.
        engine::wipe_device_request(request);
        return;
    }
    request_.emplace(std::move(request));
}

void PendingDeviceRequest::drop() noexcept {
    if (!request_)
        return;
    engine::wipe_device_request(*request_);
    request_.reset();
}

} // namespace pomeli
