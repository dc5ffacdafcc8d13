// The verification flow's crypto side over the client's verification machine.
#include "zidaru-zozado/src/session/verification_steps.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/device_trust.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/verification_machine.hpp"

#include <algorithm>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {
namespace {

namespace asio = boost::asio;

// Needs info.sas to be set. The first three phases give one state, since the user has nothing to
// compare until the keys are exchanged.
VerificationState sas_state(const mx::VerificationInfo& info, bool verified) {
    switch (*info.sas) {
    case mx::SasPhase::created:
    case mx::SasPhase::started:
    case mx::SasPhase::accepted:
        return VerificationState::sas_negotiation;
    case mx::SasPhase::keys_exchanged:
        return VerificationState::compare_numbers;
    case mx::SasPhase::confirmed:
        return VerificationState::confirmed_here;
    case mx::SasPhase::done:
        // Done on the wire but not yet trusted here: still being negotiated, as far as the
        // user can tell.
        return verified ? VerificationState::done : VerificationState::sas_negotiation;
    case mx::SasPhase::cancelled:
        break;
    }
    return VerificationState::cancelled;
}

// Speaks for a verification that has no SAS yet. As with the SAS, a request that is done reads as
// finished only once the device is trusted here; until then it stays request_sent.
VerificationState request_state(const mx::VerificationInfo& info, bool verified) {
    switch (info.request) {
    case mx::RequestPhase::created:
    case mx::RequestPhase::transitioned:
        return VerificationState::request_sent;
    case mx::RequestPhase::requested:
        return VerificationState::request_received;
    case mx::RequestPhase::ready:
        return VerificationState::accepted;
    case mx::RequestPhase::done:
        return verified ? VerificationState::done : VerificationState::request_sent;
    case mx::RequestPhase::cancelled:
        break;
    }
    return VerificationState::cancelled;
}

// Steps over the client's verification machine. The machine is asked for anew in every call and
// not kept, because the client may open its crypto machine again. A missing client or machine is
// answered with a failure or a failed reading.
class ClientSteps final : public VerificationSteps {
  public:
    explicit ClientSteps(std::shared_ptr<mx::Client> client) : client_(std::move(client)) {}

    asio::awaitable<std::expected<VerificationRecord, DeviceFailure>>
    request(std::string user_id, std::string device_id) override {
        // The device is looked up before anything is sent, so an unknown one costs no request and
        // gives unknown_device.
        auto device = find_device(user_id, device_id);
        if (!device)
            co_return std::unexpected(device.error());
        auto machine = client_ ? client_->verification() : nullptr;
        if (!machine)
            co_return std::unexpected(DeviceFailure::store_or_server);
        auto requesting = machine->request(std::move(*device));
        auto flow = co_await std::move(requesting);
        if (!flow)
            co_return std::unexpected(DeviceFailure::store_or_server);
        // The IDs are moved only here, after their last use in the lookup; the string from the
        // machine becomes the flow ID that later finds this verification.
        co_return VerificationRecord{std::move(user_id), std::move(device_id), std::move(*flow),
                                     false, std::nullopt};
    }

    asio::awaitable<std::expected<VerificationReading, DeviceFailure>>
    read(const VerificationRecord& record) override {
        co_return read_now(record);
    }

    asio::awaitable<std::expected<void, DeviceFailure>> perform(VerificationRecord& record,
                                                                VerificationStep step) override {
        auto machine = client_ ? client_->verification() : nullptr;
        if (!machine)
            co_return std::unexpected(DeviceFailure::store_or_server);
        // Taken before the step runs and used only to check that the step still fits.
        const auto info = machine->find(record.user_id, record.flow_id);
        // The switch picks the operation and a single await below runs it. Each case must fill
        // this or return; a new step without a case would leave it empty when it is dereferenced.
        std::optional<asio::awaitable<std::expected<void, mx::Error>>> operation;
        switch (step) {
        // This step and start_sas are not checked here: the flow has already matched them to the
        // state it read.
        case VerificationStep::accept_request:
            operation.emplace(machine->accept_request(record.user_id, record.flow_id));
            break;
        case VerificationStep::start_sas:
            operation.emplace(machine->start_sas(record.user_id, record.flow_id));
            break;
        case VerificationStep::accept_sas:
            // Only here is the exact phase tested, as the flow lets accept_sas through in any
            // state. A refusal gives step_not_allowed, which does not end the verification, unlike
            // store_or_server.
            if (!info || info->sas != mx::SasPhase::started)
                co_return std::unexpected(DeviceFailure::step_not_allowed);
            operation.emplace(machine->accept_sas(record.user_id, record.flow_id));
            break;
        case VerificationStep::confirm:
            if (!info || !info->sas)
                co_return std::unexpected(DeviceFailure::step_not_allowed);
            operation.emplace(machine->confirm(record.user_id, record.flow_id));
            break;
        case VerificationStep::reject:
            if (!info || !info->sas)
                co_return std::unexpected(DeviceFailure::step_not_allowed);
            // Rejecting is a cancellation with its own code; cancelled_state() turns that code
            // into `mismatched`, while the "m.user" of a plain cancel gives `cancelled`.
            operation.emplace(machine->cancel(record.user_id, record.flow_id, "m.mismatched_sas"));
            break;
        case VerificationStep::cancel:
            // A verification the other side ended already has nothing left to cancel.
            if (info && (info->request == mx::RequestPhase::cancelled ||
                         info->request == mx::RequestPhase::done))
                co_return std::expected<void, DeviceFailure>{};
            operation.emplace(machine->cancel(record.user_id, record.flow_id, "m.user"));
            break;
        }
        auto done = co_await std::move(*operation);
        // The flow takes this failure as final and marks the record as failed.
        if (!done)
            co_return std::unexpected(DeviceFailure::store_or_server);
        co_return std::expected<void, DeviceFailure>{};
    }

  private:
    std::expected<mx::DeviceKeys, DeviceFailure> find_device(const std::string& user_id,
                                                             const std::string& device_id) const {
        // The two errors weigh differently in the flow: unknown_device ends a running verification
        // as failed, while after store_or_server it is read again on the next tick. A store that
        // cannot be read must therefore not pass for a missing device.
        auto crypto = client_ ? client_->crypto() : nullptr;
        if (!crypto)
            return std::unexpected(DeviceFailure::store_or_server);
        auto devices = crypto->devices_of(user_id);
        if (!devices)
            return std::unexpected(DeviceFailure::store_or_server);
        auto found = std::ranges::find(*devices, device_id, &mx::DeviceKeys::device_id);
        if (found == devices->end())
            return std::unexpected(DeviceFailure::unknown_device);
        return std::move(*found);
    }

    std::expected<VerificationReading, DeviceFailure>
    read_now(const VerificationRecord& record) const {
        // The order of the checks matters: first the device, then its trust, then a lost or
        // cancelled verification, and only then the phases of one that is still running.
        auto machine = client_ ? client_->verification() : nullptr;
        // Without a machine the result is the same as for a flow the machine does not know.
        const auto info = machine ? machine->find(record.user_id, record.flow_id) : std::nullopt;
        auto device = find_device(record.user_id, record.device_id);
        if (!device) {
            // A device that left the store after its verification ended (the other side
            // cancelled, or the machine's time limit ran out) still reads as that end; any other
            // verification of it can never finish, which the flow settles.
            if (device.error() == DeviceFailure::unknown_device && info &&
                info->request == mx::RequestPhase::cancelled)
                return VerificationReading{info->cancel_code ? cancelled_state(*info->cancel_code)
                                                             : VerificationState::failed};
            return std::unexpected(device.error());
        }
        // Trusted here, or else through cross-signing.
        auto verified = mx::device_trusted(*client_, *device);
        if (!verified)
            return std::unexpected(DeviceFailure::store_or_server);
        VerificationReading reading{.verified = *verified};
        // Tested before the uses of `info` below, which dereference it.
        if (!info) {
            // The machine that followed it is gone (the crypto machine was opened again): it
            // can never move on, so it reads as failed rather than as a fault every tick.
            reading.state = VerificationState::failed;
            return reading;
        }
        if (info->request == mx::RequestPhase::cancelled && !info->cancel_code) {
            // Cancelled here because a message of ours could not be sent.
            reading.state = VerificationState::failed;
            return reading;
        }
        if (info->request == mx::RequestPhase::cancelled) {
            // The code is present, as the case without one has returned above.
            reading.state = cancelled_state(*info->cancel_code);
            return reading;
        }
        // Once a SAS exists its phase decides, and the request's phase no longer counts.
        reading.state = info->sas ? sas_state(*info, *verified) : request_state(*info, *verified);
        // In the other states the numbers stay zero, so they reach the window only while they are
        // to be compared.
        if (reading.state == VerificationState::compare_numbers)
            reading.decimals = info->decimals;
        return reading;
    }

    std::shared_ptr<mx::Client> client_;
};

} // namespace

// A null client is accepted: requests, readings and steps then fail with store_or_server.
std::shared_ptr<VerificationSteps> client_verification_steps(std::shared_ptr<mx::Client> client) {
    return std::make_shared<ClientSteps>(std::move(client));
}

VerificationState cancelled_state(std::string_view cancel_code) {
    // Any code but this one reads as a plain cancellation, "m.user" among them.
    return cancel_code == "m.mismatched_sas" ? VerificationState::mismatched
                                             : VerificationState::cancelled;
}

} // namespace pomeli::engine
