// The device dialogs' side of device messages: which replies an account's dialog applies,
// the one pending request per account (whose removal password is wiped on every path that
// drops it), and the texts shown for verification states and removal outcomes.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/device_messages.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace pomeli {

// The text the device dialog shows for a verification state; empty for an unknown state.
std::string_view verification_state_text(engine::VerificationState state);
// The notice the removal dialog shows for a failed removal.
std::string_view removal_outcome_text(engine::RemovalOutcome outcome);

// A reply is applied to an account's dialog state only when it carries that account's ID.
bool device_reply_applies(const engine::DeviceReply& reply, domain::AccountId account_id);

// The account's one pending device request, offered to the channel on every pump pass.
class PendingDeviceRequest {
  public:
    PendingDeviceRequest() = default;
    PendingDeviceRequest(const PendingDeviceRequest&) = delete;
    PendingDeviceRequest& operator=(const PendingDeviceRequest&) = delete;
    ~PendingDeviceRequest() { drop(); }

    bool empty() const { return !request_; }

    // Queues the request when none is pending. Refused, it stays with the caller with its
    // password already wiped, so a refused removal never keeps the secret around.
    bool queue(engine::DeviceRequest& request);
    // Takes the request out to hand it to `try_send`.
    std::optional<engine::DeviceRequest> take();
    // Puts back a request the channel was busy or full for; it keeps its place.
    void put_back(engine::DeviceRequest request);
    // Wipes and forgets the pending request (a closed channel, a dialog that gave up).
    void drop() noexcept;

  private:
    std::optional<engine::DeviceRequest> request_;
};

} // namespace pomeli
