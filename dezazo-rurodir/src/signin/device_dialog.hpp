// The device dialogs' side of device messages: which replies an account's dialog applies,
// the one pending request per account (whose removal password is wiped on every path that
// drops it), the texts shown for verification states and removal outcomes, and the model behind
// the device page and the removal dialog with the operations its buttons call.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/device_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // Moves with its account's state when the user switches accounts.
    PendingDeviceRequest(PendingDeviceRequest&& other) noexcept
        : request_(std::exchange(other.request_, std::nullopt)) {}
    PendingDeviceRequest& operator=(PendingDeviceRequest&& other) noexcept {
        if (this != &other) {
            drop();
            request_ = std::exchange(other.request_, std::nullopt);
        }
        return *this;
    }
    ~PendingDeviceRequest() { drop(); }

    bool empty() const { return !request_; }
    const engine::DeviceRequest* peek() const { return request_ ? &*request_ : nullptr; }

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

// The device the user chose to remove: present exactly while the removal dialog is shown.
struct DeviceRemoval {
    std::string device_id;
    std::string label; // the display name, else the device ID, taken when the removal began
    std::optional<std::string_view> notice; // the last attempt's failure text
    // A removal request was queued and no answer has settled it yet.
    bool removing = false;
};

// One account's device dialogs: what the engine last reported of its devices and of the running
// verification, the one request waiting for the channel, and the removal the user started. It
// moves with its account's state; replies of another account never touch it.
struct DevicesModel {
    std::optional<engine::DeviceRow> own_device;
    std::vector<engine::DeviceRow> devices;
    std::optional<DeviceRemoval> removal;
    std::optional<engine::VerificationSnapshot> progress;
    // The signed-in user and this device's ID, as the engine last reported them.
    std::optional<engine::device_reply::Profile> identity;
    PendingDeviceRequest pending;
    domain::AccountId account_id = 0;
    // A verification request or step went out and no progress came back since.
    bool busy = false;
    // The engine refused a request or the request channel was found closed.
    bool failed = false;
    // A listing is owed: after a rename went out, to show the new name, and after a
    // verification ended, to show the device's new trust.
    bool list_due = false;
};

DevicesModel new_devices_model(domain::AccountId account_id);

// This session's own device ID, once the engine reported it.
std::optional<std::string_view> this_device_id(const DevicesModel& model);

// Each returns whether anything was queued or changed.
bool queue_device_list(DevicesModel& model);
bool start_device_verification(DevicesModel& model, std::size_t index);
// Only confirm, reject (state 4) and cancel (a running verification) are ever queued.
bool request_verification_step(DevicesModel& model, engine::VerificationStep step);
// Whether `request_verification_step` would queue the step now: the view draws it enabled.
bool verification_step_allowed(const DevicesModel& model, engine::VerificationStep step);
bool begin_device_removal(DevicesModel& model, std::size_t index);
bool close_device_removal(DevicesModel& model);
// Takes the password over; a refused one is wiped over its whole capacity before it goes.
bool submit_device_removal(DevicesModel& model, mx::SecretBuffer password);
// Sets this device's display name; the listing after it shows the result.
bool request_device_rename(DevicesModel& model, std::string name);
void apply_device_reply(DevicesModel& model, engine::DeviceReply reply);

// The pump's step for one account: offers the pending request to the channel (none: the worker
// is gone). Busy or full keeps it for the next pass; closed drops it, marks the dialogs failed
// and settles a removal in flight with its failure text, as does a closed channel under a
// removal already sent, whose answer can no longer come. True when something shown changed.
bool flush_device_request(DevicesModel& model,
                          engine::ChannelSender<engine::DeviceRequest>* requests);

} // namespace pomeli
