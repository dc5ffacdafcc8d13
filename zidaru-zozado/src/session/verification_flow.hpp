// The verification flow: the session task that serves the device dialogs' request channel,
// follows the one verification this device started (read every 200 ms, reported when it
// changed) and reports the account's profile (at the start and every 60 s, when it changed).
// Engine-side only (it pulls in Asio).
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/device_messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// One verification this device started.
struct VerificationRecord {
    std::string user_id;
    std::string device_id;
    std::string flow_id;
    // A step failed, or the other device left the crypto store: the record reads as failed
    // from then on.
    bool failed = false;
    // The latest reading, kept so that a final one is never read again.
    std::optional<VerificationSnapshot> last_reading;
};

// What a reading of a verification yields beyond the record's own names.
struct VerificationReading {
    VerificationState state = VerificationState::request_sent;
    std::array<std::uint16_t, 3> decimals{};
    bool verified = false;
};

// The crypto machine's side of a verification: sending the request, reading the state of the
// request or its SAS, and performing a step. The flow decides when each is asked.
class VerificationSteps {
  public:
    virtual ~VerificationSteps() = default;
    // Sends a verification request to the device: the record (its flow ID set), or
    // unknown_device (2) or store_or_server (3).
    virtual boost::asio::awaitable<std::expected<VerificationRecord, DeviceFailure>>
    request(std::string user_id, std::string device_id) = 0;
    // unknown_device (2) or store_or_server (3) when the state cannot be read; the flow ends a
    // verification whose device is unknown.
    virtual boost::asio::awaitable<std::expected<VerificationReading, DeviceFailure>>
    read(const VerificationRecord& record) = 0;
    // Runs the step's operation: step_not_allowed (4) when the SAS it needs is not there,
    // store_or_server (3) when the operation failed.
    virtual boost::asio::awaitable<std::expected<void, DeviceFailure>>
    perform(VerificationRecord& record, VerificationStep step) = 0;
};

// Until the crypto machine exists no verification can be started or read.
std::shared_ptr<VerificationSteps> unavailable_verification_steps();

struct VerificationFlowTiming {
    std::chrono::steady_clock::duration state_period = std::chrono::milliseconds(200);
    std::chrono::steady_clock::duration profile_period = std::chrono::seconds(60);
};

struct VerificationFlowInputs {
    std::shared_ptr<mx::Client> client;
    domain::AccountId account_id = 0;
    ChannelReceiver<DeviceRequest> requests;
    ChannelSender<DeviceReply> replies;
    std::shared_ptr<VerificationSteps> steps = unavailable_verification_steps();
    VerificationFlowTiming timing{};
};

// Ends when the request channel is closed and empty, or when a reply cannot be delivered
// because the UI's end is gone; the session cancels it at the stop.
boost::asio::awaitable<void> verification_flow(VerificationFlowInputs inputs);

// 1 to 255 bytes and no control character (below 32, or 127 to 159).
bool device_id_acceptable(std::string_view device_id);

// The name trimmed of white space, or invalid_name when it is then empty, longer than 128
// characters or holds a control character.
std::expected<std::string, DeviceFailure> check_device_name(std::string_view name);

// Whether `step` may be taken in `state`.
bool step_allowed(VerificationStep step, VerificationState state);

} // namespace pomeli::engine
