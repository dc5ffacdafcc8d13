// The verification flow's loop: requests, the state tick and the profile tick, one at a time.
#include "zidaru-zozado/src/session/verification_flow.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/session/own_devices.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>
#include <vector>

namespace pomeli::engine {
namespace {

class UnavailableSteps final : public VerificationSteps {
  public:
    asio::awaitable<std::expected<VerificationRecord, DeviceFailure>>
    request(std::string, std::string) override {
        co_return std::unexpected(DeviceFailure::store_or_server);
    }
    asio::awaitable<std::expected<VerificationReading, DeviceFailure>>
    read(const VerificationRecord&) override {
        co_return std::unexpected(DeviceFailure::store_or_server);
    }
    asio::awaitable<std::expected<void, DeviceFailure>> perform(VerificationRecord&,
                                                                VerificationStep) override {
        co_return std::unexpected(DeviceFailure::store_or_server);
    }
};

// Takes a decoded code point, not a byte. The letter U+00C0 is stored as the bytes 195 and 128; a
// test on bytes would refuse the 128, while the code point 192 passes.
bool is_control(char32_t c) {
    return c < 32 || (c >= 127 && c <= 159);
}

// A record that failed or whose latest reading was final cannot change any more.
bool settled(const VerificationRecord& record) {
    // A record that has not been read yet has no last_reading and counts as unsettled, so a new
    // verification gets its first reading.
    return record.failed ||
           (record.last_reading && !verification_unfinished(record.last_reading->state));
}

// The profile as last sent, compared as a whole to decide whether to send again. The device ID is
// not part of it, so a change of that alone sends nothing.
struct PublishedProfile {
    std::string user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
    friend bool operator==(const PublishedProfile&, const PublishedProfile&) = default;
};

// Serves requests and ticks in one coroutine, finishing each before it waits for the next. That
// order lets the methods keep references to current_ across a co_await: only a RequestVerification
// replaces the record, and it cannot run in between. The methods that return a bool give false
// when a reply could not be delivered, which ends the loop.
class Flow {
  public:
    explicit Flow(VerificationFlowInputs& in) : in_(in) {}

    asio::awaitable<void> run() {
        auto executor = co_await asio::this_coro::executor;
        Interval profile_tick(executor, in_.timing.profile_period);
        Interval state_tick(executor, in_.timing.state_period);
        // Takes the present count as already listed, so that only a later answer makes the flow
        // send a list nobody asked for.
        listed_answers_ = own_list_answers();
        for (;;) {
            auto waiting = recv_or_tick(in_.requests, profile_tick, state_tick);
            auto next = co_await std::move(waiting);
            bool delivered = true;
            if (auto* request = std::get_if<0>(&next)) {
                // An empty request means that the channel is closed and drained, which is the
                // normal end of the flow.
                if (!*request)
                    co_return;
                auto handling = handle(std::move(**request));
                delivered = co_await std::move(handling);
            } else if (std::holds_alternative<ProfileTick>(next)) {
                auto refreshing = refresh_profile();
                delivered = co_await std::move(refreshing);
            } else {
                // The user's devices were read again (a sync said they changed, or this device
                // removed one): the window is told without having to ask.
                if (own_list_answers() != listed_answers_) {
                    auto listing = serve_listing();
                    if (!(co_await std::move(listing)))
                        co_return;
                }
                // Only a record that can still change is read: a settled one would be polled
                // for ever, and one whose device has gone since would report a failure every
                // tick, closing the window's open removal and refusing new verifications.
                // An unfinished one whose device goes settles at its next reading.
                if (!current_ || settled(*current_))
                    continue;
                auto ticking = state_tick_step();
                delivered = co_await std::move(ticking);
            }
            if (!delivered)
                co_return;
            // Runs after requests and profile ticks as well as state ticks, so the effect of a
            // step is reported at once. The `continue` above may skip it: a settled record had its
            // last state published at the end of the round that settled it.
            auto publishing = publish();
            if (!(co_await std::move(publishing)))
                co_return;
        }
    }

  private:
    asio::awaitable<bool> send(DeviceReply reply) {
        auto sending = in_.replies.send(std::move(reply));
        auto sent = co_await std::move(sending);
        co_return sent.has_value();
    }

    asio::awaitable<bool> send_failure(DeviceFailure code) {
        auto sending = send(device_reply::RequestFailed{in_.account_id, code});
        co_return co_await std::move(sending);
    }

    // Reads the current record, keeping the reading on it.
    asio::awaitable<std::expected<VerificationSnapshot, DeviceFailure>> read_current() {
        // Needs a current record. On success the reading becomes last_reading, which publish()
        // later compares; on an error other than unknown_device the old last_reading stays and the
        // record remains unsettled.
        auto reading = in_.steps->read(*current_);
        auto read = co_await std::move(reading);
        if (!read && read.error() == DeviceFailure::unknown_device) {
            // The other device left the crypto store (signed out, or removed from here): the
            // verification can never finish. It ends as failed, reported once, instead of a
            // failure on every tick that keeps the next verification from starting.
            current_->failed = true;
            read = VerificationReading{VerificationState::failed};
        }
        if (!read)
            co_return std::unexpected(read.error());
        // The failed flag wins over whatever state was read, so a record marked as failed cannot
        // come back to life.
        VerificationState state = current_->failed ? VerificationState::failed : read->state;
        auto snapshot =
            make_verification_snapshot(current_->user_id, current_->device_id, current_->flow_id,
                                       state, read->decimals, in_.account_id, read->verified);
        current_->last_reading = snapshot;
        co_return snapshot;
    }

    // 255 when done, else the failure code.
    asio::awaitable<std::expected<void, DeviceFailure>> advance(VerificationStep step) {
        // A failed record refuses further steps without being read again. Otherwise the step is
        // judged by a fresh reading, because the last one may be a whole state period old.
        if (current_->failed)
            co_return std::unexpected(DeviceFailure::step_not_allowed);
        auto reading = read_current();
        auto read = co_await std::move(reading);
        if (!read)
            co_return std::unexpected(read.error());
        // The flag is tested a second time because read_current() sets it when the other device
        // has gone.
        if (current_->failed || !step_allowed(step, read->state))
            co_return std::unexpected(DeviceFailure::step_not_allowed);
        auto performing = in_.steps->perform(*current_, step);
        auto performed = co_await std::move(performing);
        // Only store_or_server ends the verification. A step_not_allowed from perform leaves the
        // record as it was, so the user can go on with it.
        if (!performed && performed.error() == DeviceFailure::store_or_server) {
            // From now on the record reads as failed without being asked again.
            current_->failed = true;
            // last_reading is present here, since read_current() has just succeeded. The record is
            // now settled, so publish() will not read it again and sends this altered snapshot;
            // clearing the decimals keeps old numbers out of it.
            current_->last_reading->state = VerificationState::failed;
            current_->last_reading->decimals = {};
        }
        co_return performed;
    }

    // Reads the record and moves it on if the other side has accepted. The window may never be
    // told of `accepted`: advance() starts SAS in the same tick, and publish() then reads again
    // and sends the state that followed.
    asio::awaitable<bool> state_tick_step() {
        auto reading = read_current();
        auto read = co_await std::move(reading);
        if (!read) {
            auto failing = send_failure(read.error());
            co_return co_await std::move(failing);
        }
        if (read->state != VerificationState::accepted)
            co_return true;
        // The other device accepted: this side starts SAS without being asked.
        auto advancing = advance(VerificationStep::start_sas);
        auto advanced = co_await std::move(advancing);
        if (advanced)
            co_return true;
        auto failing = send_failure(advanced.error());
        co_return co_await std::move(failing);
    }

    // Sends the record's state only when it differs from the last one sent. If request_sent is
    // read on ten ticks, it goes out once; the next update follows when a reading gives another
    // state or other numbers.
    asio::awaitable<bool> publish() {
        if (!current_)
            co_return true;
        if (!settled(*current_)) {
            auto reading = read_current();
            // A failed reading is not reported from here; the state tick makes the same reading
            // and sends the failure.
            if (!(co_await std::move(reading)))
                co_return true;
        }
        if (!current_->last_reading || current_->last_reading == published_)
            co_return true;
        published_ = current_->last_reading;
        auto sending = send(device_reply::VerificationUpdate{*published_});
        co_return co_await std::move(sending);
    }

    asio::awaitable<bool> handle(DeviceRequest request) {
        // Comes before anything else, so a request that is refused for this account ID touches
        // neither the client nor the current verification.
        if (auto refused = refuse_foreign_device_request(request, in_.account_id)) {
            auto sending = send(std::move(*refused));
            co_return co_await std::move(sending);
        }
        // Handled apart because a listing can send two replies, while a serve() overload returns
        // at most one.
        if (std::holds_alternative<device_request::ListDevices>(request)) {
            auto listing = serve_listing();
            co_return co_await std::move(listing);
        }
        // std::visit needs the same return type for every alternative, which is why ListDevices
        // has an overload too. The lambda is no coroutine itself: it hands on the awaitable of
        // serve(), whose by-value parameter lives in that coroutine's own frame.
        auto handling = std::visit([this](auto& r) { return serve(std::move(r)); }, request);
        std::optional<DeviceReply> reply = co_await std::move(handling);
        if (!reply)
            co_return true;
        // A removal answers with the list it read after the device went.
        if (std::holds_alternative<device_reply::DeviceList>(*reply))
            listed_answers_ = own_list_answers();
        auto sending = send(std::move(*reply));
        co_return co_await std::move(sending);
    }

    DeviceReply failed(DeviceFailure code) const {
        return device_reply::RequestFailed{in_.account_id, code};
    }

    // Gives a reply in either case, the rows or a RequestFailed; callers tell them apart by the
    // alternative held.
    asio::awaitable<DeviceReply> listing_reply() {
        auto listing = list_own_devices(in_.client.get());
        auto rows = co_await std::move(listing);
        if (!rows)
            co_return failed(rows.error());
        co_return device_reply::DeviceList{std::move(*rows), in_.account_id};
    }

    // The list, then (only once it went out) this device; a failure to read this device is
    // silent, the listing having been answered.
    asio::awaitable<bool> serve_listing() {
        // Noted before the list is read, not after: an answer that arrives while the read is
        // suspended then still differs at the next state tick and brings a new listing.
        listed_answers_ = own_list_answers();
        auto replying = listing_reply();
        DeviceReply reply = co_await std::move(replying);
        const bool listed = std::holds_alternative<device_reply::DeviceList>(reply);
        auto sending = send(std::move(reply));
        if (!(co_await std::move(sending)))
            co_return false;
        if (!listed)
            co_return true;
        auto reading = this_device_row(in_.client.get());
        auto row = co_await std::move(reading);
        if (!row)
            co_return true;
        auto sending_row = send(device_reply::ThisDevice{std::move(*row), in_.account_id});
        co_return co_await std::move(sending_row);
    }

    // Served before it reaches here.
    asio::awaitable<std::optional<DeviceReply>> serve(device_request::ListDevices) {
        co_return std::nullopt;
    }

    // Success sends nothing: the new name shows in the next listing.
    asio::awaitable<std::optional<DeviceReply>> serve(device_request::SetDeviceName r) {
        // The name that comes back is the trimmed one, and that is what gets set.
        auto name = check_device_name(r.name);
        if (!name)
            co_return failed(name.error());
        auto naming = set_this_device_name(in_.client.get(), std::move(*name));
        auto named = co_await std::move(naming);
        if (!named)
            co_return failed(named.error());
        co_return std::nullopt;
    }

    // A removal answers with RemovalFailed, or with the list that no longer holds the device.
    asio::awaitable<std::optional<DeviceReply>> serve(device_request::RemoveDevice r) {
        // Copied first, because the request's own string is moved into the removal and a
        // RemovalFailed must still name the device.
        std::string device_id = r.device_id;
        auto removing =
            remove_own_device(in_.client.get(), std::move(r.device_id), std::move(r.password));
        auto outcome = co_await std::move(removing);
        // The outcome holds a failure, so an empty one means the device was removed. If the list
        // then cannot be read, the answer is RequestFailed, not RemovalFailed.
        if (outcome)
            co_return device_reply::RemovalFailed{std::move(device_id), in_.account_id, *outcome};
        auto replying = listing_reply();
        co_return co_await std::move(replying);
    }

    asio::awaitable<std::optional<DeviceReply>> serve(device_request::RequestVerification r) {
        // A settled record is replaced without a reading. An unsettled one is read afresh, so a
        // verification that ended since the last tick does not block the new one.
        if (current_ && !settled(*current_)) {
            // One verification at a time: an unfinished one, or one whose state cannot be read.
            auto reading = read_current();
            auto read = co_await std::move(reading);
            if (!read || verification_unfinished(read->state))
                co_return failed(DeviceFailure::verification_running);
        }
        if (!mx::UserId::parse(r.user_id) || !device_id_acceptable(r.device_id))
            co_return failed(DeviceFailure::invalid_ids);
        auto requesting = in_.steps->request(std::move(r.user_id), std::move(r.device_id));
        auto record = co_await std::move(requesting);
        if (!record)
            co_return failed(record.error());
        // Reached only once the request went out; on a failure above, the earlier record stays.
        // Clearing last_reading and published_ makes the first reading count as a change, so
        // publish() answers this request with a VerificationUpdate.
        current_ = std::move(*record);
        current_->failed = false;
        current_->last_reading.reset();
        published_.reset();
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<DeviceReply>> serve(device_request::StepVerification r) {
        // A step names the flow it was meant for. One that arrives late, after a new verification
        // has replaced the old, is refused instead of confirming or cancelling the wrong one.
        if (!current_ || r.user_id != current_->user_id || r.flow_id != current_->flow_id)
            co_return failed(DeviceFailure::not_current);
        auto advancing = advance(r.step);
        auto advanced = co_await std::move(advancing);
        if (!advanced)
            co_return failed(advanced.error());
        co_return std::nullopt;
    }

    // False only when the reply could not be delivered.
    asio::awaitable<bool> refresh_profile() {
        const auto* session = in_.client ? in_.client->session() : nullptr;
        if (!session)
            co_return true;
        // Copied before the fetch suspends, so nothing is read through the session pointer
        // afterwards.
        const mx::UserId user = session->user_id;
        std::string device_id = session->device_id;
        auto fetching = in_.client->profile(user);
        auto fetched = co_await std::move(fetching);
        // A failed fetch is silent and leaves profile_ alone; the next profile tick tries again.
        if (!fetched)
            co_return true;
        PublishedProfile profile{user.str(), fetched->display_name, fetched->avatar_url};
        if (profile == profile_)
            co_return true;
        // Stored as a copy, since the fields of `profile` are moved into the reply below.
        profile_ = profile;
        auto sending = send(device_reply::Profile{
            std::move(profile.user_id), std::move(profile.display_name), std::move(device_id),
            std::move(profile.avatar_url), in_.account_id});
        co_return co_await std::move(sending);
    }

    // Counts the answers for the user's own device list, or gives 0 without a client or crypto
    // machine. Callers test for a difference, not for growth, so a count that starts again at 0 is
    // noticed too.
    std::uint64_t own_list_answers() const {
        const auto crypto = in_.client ? in_.client->crypto() : nullptr;
        return crypto ? crypto->device_list_answers(crypto->user_id()) : 0;
    }

    // Refers to the parameter of verification_flow(), which has to outlive this object.
    VerificationFlowInputs& in_;
    // The user's own device list answers as the last listing found them.
    std::uint64_t listed_answers_ = 0;
    // Kept after the verification has settled, until the next successful request replaces it.
    std::optional<VerificationRecord> current_;
    std::optional<VerificationSnapshot> published_;
    std::optional<PublishedProfile> profile_;
};

} // namespace

std::shared_ptr<VerificationSteps> unavailable_verification_steps() {
    return std::make_shared<UnavailableSteps>();
}

bool device_id_acceptable(std::string_view device_id) {
    // The limit counts bytes, not characters: 128 letters of two bytes each make 256 and are
    // refused.
    if (device_id.empty() || device_id.size() > 255)
        return false;
    for (std::size_t i = 0; i < device_id.size();) {
        // The call moves `i` past the character it decodes; the loop has no other step.
        if (is_control(mx::next_code_point_or_replacement(device_id, i)))
            return false;
    }
    return true;
}

std::expected<std::string, DeviceFailure> check_device_name(std::string_view name) {
    struct Char {
        char32_t code_point;
        std::size_t at; // its first byte
    };
    // Decoded into characters with their byte offsets, because the limit of 128 counts characters
    // while the result is cut out by bytes.
    std::vector<Char> chars;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t at = i;
        chars.push_back({mx::next_code_point_or_replacement(name, i), at});
    }
    std::size_t begin = 0, end = chars.size();
    while (begin < end && mx::is_white_space(chars[begin].code_point))
        ++begin;
    while (end > begin && mx::is_white_space(chars[end - 1].code_point))
        --end;
    if (end == begin || end - begin > 128)
        return std::unexpected(DeviceFailure::invalid_name);
    // Looks only at what is left after trimming, so a control character that counts as white space
    // is dropped at either end but refused inside the name.
    for (std::size_t k = begin; k < end; ++k)
        if (is_control(chars[k].code_point))
            return std::unexpected(DeviceFailure::invalid_name);
    // For "  Büro " the characters start at bytes 0, 1, 2, 3, 5, 6 and 7, so begin is 2, end is 6
    // and `to` is 7: five bytes from offset 2, "Büro". When nothing was trimmed at the end there
    // is no character to take the offset from, and the name's size serves.
    const std::size_t to = end < chars.size() ? chars[end].at : name.size();
    return std::string(name.substr(chars[begin].at, to - chars[begin].at));
}

bool step_allowed(VerificationStep step, VerificationState state) {
    switch (step) {
    case VerificationStep::accept_request:
        return state == VerificationState::request_received;
    case VerificationStep::start_sas:
        return state == VerificationState::accepted;
    case VerificationStep::accept_sas:
        // The state cannot decide this one, as sas_negotiation covers several SAS phases. The
        // client's steps check for the `started` phase themselves.
        return true;
    case VerificationStep::confirm:
    case VerificationStep::reject:
        return state == VerificationState::compare_numbers;
    case VerificationStep::cancel:
        // A `mismatched` verification passes this test; the client's steps then find its request
        // cancelled and succeed without sending anything.
        return state != VerificationState::done && state != VerificationState::cancelled;
    }
    return false;
}

asio::awaitable<void> verification_flow(VerificationFlowInputs inputs) {
    // The flow only refers to `inputs`, which lives in this coroutine's frame; awaiting run() here
    // keeps it alive until the loop has ended.
    Flow flow(inputs);
    auto running = flow.run();
    co_await std::move(running);
}

} // namespace pomeli::engine
