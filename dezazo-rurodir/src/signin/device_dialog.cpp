// Device reply filtering, the pending device request, the device dialog texts and the model's
// operations.
#include "dezazo-rurodir/src/signin/device_dialog.hpp"

#include "matrix-domain/src/overloaded.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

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

// The value is turned into an unsigned index, so one bounds check covers every value outside the
// table: 4 gives the line asking to compare the numbers, 10 gives an empty view. The order of the
// table must follow the enum's values.
std::string_view verification_state_text(engine::VerificationState state) {
    const std::size_t index = std::to_underlying(state);
    return index < verification_texts.size() ? verification_texts[index] : std::string_view{};
}

std::string_view removal_outcome_text(engine::RemovalOutcome outcome) {
    using enum engine::RemovalOutcome;
    // There is no default case, so a compiler that checks enum switches can point out a new
    // outcome without a text. The return after the switch serves values that match no enumerator.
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
    // After this move the caller's request is only a moved-from shell. On the refusal path above,
    // the caller still holds its own request.
    request_.emplace(std::move(request));
    return true;
}

std::optional<engine::DeviceRequest> PendingDeviceRequest::take() {
    // The exchange leaves the slot disengaged. Merely moving out of the optional would leave it
    // engaged around a moved-from request, and `empty()` would go on refusing new ones.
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
    // The wipe has to come before the reset, because afterwards there is no request left to reach.
    // An empty slot returned earlier, so dropping twice does nothing the second time.
    engine::wipe_device_request(*request_);
    request_.reset();
}

namespace {

namespace dreq = engine::device_request;
namespace drep = engine::device_reply;

// Takes the request by value so callers can pass a temporary, which `queue` could not bind to its
// reference. A refused one has been wiped by `queue` when this parameter goes.
bool queue_request(DevicesModel& model, engine::DeviceRequest request) {
    return model.pending.queue(request);
}

// The removal in flight can no longer be answered: it goes back to chosen, with the notice that
// invites another try.
bool settle_removal_without_answer(DevicesModel& model) {
    // Only a removal already submitted is settled. One where the user is still typing the password
    // has nothing outstanding and keeps its state.
    if (!model.removal || !model.removal->removing)
        return false;
    model.removal->removing = false;
    model.removal->notice = removal_failed_text;
    return true;
}

} // namespace

DevicesModel new_devices_model(domain::AccountId account_id) {
    DevicesModel model;
    model.account_id = account_id;
    return model;
}

std::optional<std::string_view> this_device_id(const DevicesModel& model) {
    if (!model.identity || !model.identity->device_id)
        return std::nullopt;
    // The view points into `model.identity`. A new profile reply replaces that string, so callers
    // use the result at once and don't keep it across `apply_device_reply`.
    return *model.identity->device_id;
}

bool queue_device_list(DevicesModel& model) {
    if (!model.pending.empty())
        return false;
    return queue_request(model, dreq::ListDevices{model.account_id});
}

bool start_device_verification(DevicesModel& model, std::size_t index) {
    // `pending` covers a request still waiting for the channel, `busy` the time after it was sent
    // until progress or a failure comes back. Both are needed to keep a second click from starting
    // another verification.
    if (!model.pending.empty() || model.busy)
        return false;
    // An unfinished verification blocks a new one, unless the model is marked failed: then the old
    // progress no longer counts and the user can start again.
    if (!model.failed && model.progress && engine::verification_unfinished(model.progress->state))
        return false;
    if (index >= model.devices.size() || model.devices[index].verified)
        return false;
    const engine::DeviceRow& row = model.devices[index];
    // The IDs are copied into the request, so a later listing may replace `devices` while it
    // waits. The result can be ignored, since the slot was checked to be empty above.
    queue_request(model, dreq::RequestVerification{row.user_id, row.device_id, model.account_id});
    // Old progress goes so that the page shows the busy text, which it uses only while there is no
    // progress. A `failed` left set would hide both.
    model.progress.reset();
    model.busy = true;
    model.failed = false;
    return true;
}

bool verification_step_allowed(const DevicesModel& model, engine::VerificationStep step) {
    if (model.failed || !model.pending.empty() || model.busy || !model.progress)
        return false;
    const auto state = model.progress->state;
    switch (step) {
    case engine::VerificationStep::confirm:
    case engine::VerificationStep::reject:
        // The two answers make sense only while the numbers are on screen; in any other state
        // there is nothing to confirm or reject.
        return state == engine::VerificationState::compare_numbers;
    case engine::VerificationStep::cancel:
        return engine::verification_unfinished(state);
    case engine::VerificationStep::accept_request:
    case engine::VerificationStep::start_sas:
    case engine::VerificationStep::accept_sas:
        return false;
    }
    return false;
}

bool request_verification_step(DevicesModel& model, engine::VerificationStep step) {
    if (!verification_step_allowed(model, step))
        return false;
    const engine::VerificationSnapshot& progress = *model.progress;
    queue_request(model, dreq::StepVerification{progress.user_id, progress.flow_id,
                                                progress.account_id, step});
    // Blocks further steps until an update, a failure or a closed channel clears it. The progress
    // stays, so the numbers remain visible after the answer.
    model.busy = true;
    return true;
}

bool begin_device_removal(DevicesModel& model, std::size_t index) {
    if (index >= model.devices.size())
        return false;
    const engine::DeviceRow& row = model.devices[index];
    if (const auto own = this_device_id(model); own && *own == row.device_id)
        return false;
    // A removal already open is kept, not replaced, so its device and notice cannot change under a
    // dialog the user is filling in.
    if (model.removal)
        return false;
    std::string label = row.display_name.value_or(row.device_id);
    // Two devices of one name would be told apart only by the ID the user cannot see here.
    const bool name_shared =
        row.display_name &&
        std::ranges::count(model.devices, row.display_name, &engine::DeviceRow::display_name) > 1;
    // The count includes the row itself, hence more than one. Two devices named "Phone" with the
    // IDs A and B give "Phone · A" and "Phone · B"; a device without a name already has its ID as
    // the label.
    if (name_shared)
        label += " · " + row.device_id;
    // ID and label are copies: a listing that arrives while the dialog is open replaces `devices`,
    // and an index or reference into it would no longer fit.
    model.removal = DeviceRemoval{row.device_id, std::move(label), std::nullopt, false};
    return true;
}

bool close_device_removal(DevicesModel& model) {
    // Only the dialog's state goes; a request already queued is not called back. A removal failure
    // that arrives later finds no removal and is ignored.
    return std::exchange(model.removal, std::nullopt).has_value();
}

bool submit_device_removal(DevicesModel& model, mx::SecretBuffer password) {
    if (!model.removal || model.removal->removing || password.empty() || !model.pending.empty()) {
        password.clear();
        return false;
    }
    model.removal->removing = true;
    model.removal->notice.reset();
    // The device ID is copied, not moved, because the removal still needs it to match the listing
    // or the failure that settles it.
    return queue_request(
        model, dreq::RemoveDevice{model.removal->device_id, std::move(password), model.account_id});
}

bool request_device_rename(DevicesModel& model, std::string name) {
    if (!model.pending.empty())
        return false;
    return queue_request(model, dreq::SetDeviceName{std::move(name), model.account_id});
}

void apply_device_reply(DevicesModel& model, engine::DeviceReply reply) {
    if (!device_reply_applies(reply, model.account_id))
        return;
    std::visit(domain::overloaded{
                   [&](drep::Profile& profile) { model.identity = std::move(profile); },
                   [&](drep::DeviceList& list) {
                       // Success has no reply of its own here: the removal counts as done when a
                       // listing no longer contains its device. This must look at `list.rows`
                       // before they are moved into the model below.
                       if (model.removal && model.removal->removing &&
                           std::ranges::none_of(list.rows, [&](const engine::DeviceRow& row) {
                               return row.device_id == model.removal->device_id;
                           }))
                           model.removal.reset();
                       model.devices = std::move(list.rows);
                   },
                   [&](drep::ThisDevice& own) { model.own_device = std::move(own.row); },
                   [&](drep::VerificationUpdate& update) {
                       // Compared with the old progress before it is replaced. A first "done" for
                       // flow A owes a listing, a repeated one for A does not, and a "done" for
                       // flow B does again.
                       const bool ended_now =
                           update.snapshot.state == engine::VerificationState::done &&
                           (!model.progress ||
                            model.progress->state != engine::VerificationState::done ||
                            model.progress->flow_id != update.snapshot.flow_id);
                       model.list_due |= ended_now;
                       model.progress = std::move(update.snapshot);
                       model.busy = false;
                       model.failed = false;
                   },
                   [&](drep::RequestFailed&) {
                       model.failed = true;
                       // A failed request ends everything in motion: the waiting request is wiped,
                       // and the removal dialog closes without a notice. The last progress is
                       // kept, but `failed` takes precedence over it.
                       model.pending.drop();
                       model.busy = false;
                       model.removal.reset();
                   },
                   [&](drep::RemovalFailed& failed) {
                       // A failure for a dialog since closed, or reopened for another device, must
                       // not touch the current one. The return leaves only this handler.
                       if (!model.removal || model.removal->device_id != failed.device_id)
                           return;
                       model.removal->removing = false;
                       model.removal->notice = removal_outcome_text(failed.outcome);
                   },
               },
               reply);
}

bool flush_device_request(DevicesModel& model,
                          engine::ChannelSender<engine::DeviceRequest>* requests) {
    bool changed = false;
    if (auto request = model.pending.take()) {
        // Read before the send, because the request is moved from afterwards and its kind could no
        // longer be relied on.
        const bool rename = std::holds_alternative<dreq::SetDeviceName>(*request);
        if (requests) {
            auto sent = requests->try_send(std::move(*request));
            if (sent) {
                // The engine answers a rename with nothing: the listing behind it shows the name.
                model.list_due |= rename;
                return false;
            }
            auto& refused = sent.error();
            if (refused.reason != engine::TrySendReason::closed) {
                // The channel hands the refused message back inside the error, so the same request
                // returns to the slot, still complete, for the next pass.
                model.pending.put_back(std::move(refused.message));
                return false;
            }
            engine::wipe_device_request(refused.message);
        } else {
            engine::wipe_device_request(*request);
        }
        // Reached when the channel is closed or absent. Without clearing `busy` here, no reply
        // would ever come to clear it.
        model.busy = false;
        model.failed = true;
        changed = true;
    } else if (std::exchange(model.list_due, false)) {
        // An owed listing waits until the slot is free, so a request of the user goes first. The
        // call recurses once at most: the slot is now filled, so the inner call takes the sending
        // branch. If the channel is full, the listing stays pending and is not lost with the
        // cleared flag.
        if (queue_device_list(model))
            return flush_device_request(model, requests);
    }
    // A removal whose request the channel can no longer carry, or whose answer can no longer come
    // back, would otherwise stay "removing" for good.
    if (!requests || requests->is_closed())
        changed |= settle_removal_without_answer(model);
    return changed;
}

} // namespace pomeli
