// Device reply filtering, the pending device request and the device dialog texts.
#include "dezazo-rurodir/src/signin/device_dialog.hpp"

#include <array>
#include <utility>

namespace pomeli {
namespace {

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

} // namespace

std::string_view verification_state_text(std::uint16_t state) {
    return state < verification_texts.size() ? verification_texts[state] : std::string_view{};
}

std::string_view removal_outcome_text(std::uint8_t outcome) {
    switch (outcome) {
    case engine::removal_outcome::wrong_password:
        return "Password non corretta";
    case engine::removal_outcome::no_password_auth:
        return "Non disponibile con questo account";
    default:
        return "Non riuscito. Riprova.";
    }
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
