// Interactive verification of another device over to-device messages: the request, its answer,
// and the short authentication string (`m.sas.v1`, decimal only) through to the exchange of
// MACs, each verification known by its transaction ID. A device whose MAC checks out against
// the keys its verification began with is recorded as verified in the crypto store, and one of
// our own devices is then signed with our self-signing key when this device holds it.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {

class Client;

// Where the request part of a verification is.
enum class RequestPhase : std::uint8_t {
    created,      // we sent it, no answer yet
    requested,    // it came from the other device, not accepted yet
    ready,        // accepted: either side may start SAS
    transitioned, // SAS started
    done,
    cancelled,
};

// Where its SAS is, once one was started.
enum class SasPhase : std::uint8_t {
    created,        // we sent the start, the other device has not accepted it
    started,        // the other device sent the start, we have not accepted it
    accepted,       // keys are being exchanged
    keys_exchanged, // the numbers can be shown
    confirmed,      // we confirmed the numbers, waiting for the other device's MAC or done
    done,
    cancelled,
};

// One reading of a verification.
struct VerificationInfo {
    std::string user_id;   // the other user
    std::string device_id; // the other device
    std::string flow_id;   // the transaction ID
    bool we_started = false;
    RequestPhase request = RequestPhase::created;
    std::optional<SasPhase> sas{};
    std::array<std::uint16_t, 3> decimals{}; // set from keys_exchanged on
    // The code it was cancelled with (by either side); empty for a local failure to send.
    std::optional<std::string> cancel_code{};
    bool cancelled_by_us = false;
};

struct VerificationOptions {
    // A verification that has not finished this long after it began, or that heard nothing
    // for this long, is cancelled with m.timeout.
    std::chrono::steady_clock::duration timeout = std::chrono::minutes(10);
};

class VerificationMachine : public std::enable_shared_from_this<VerificationMachine> {
  public:
    // Takes the verification messages `olm` receives from now on; answers go out on `executor`,
    // and verified devices are recorded in `client`'s crypto store.
    static std::shared_ptr<VerificationMachine> open(const std::shared_ptr<Client>& client,
                                                     std::shared_ptr<OlmMachine> olm,
                                                     boost::asio::any_io_executor executor,
                                                     VerificationOptions options = {});
    ~VerificationMachine();
    VerificationMachine(const VerificationMachine&) = delete;
    VerificationMachine& operator=(const VerificationMachine&) = delete;

    // Sends a request offering `m.sas.v1` to the device; the new flow's ID. Failures: the
    // network's, invalid_input once closed.
    boost::asio::awaitable<std::expected<std::string, Error>> request(DeviceKeys device);

    // The steps. invalid_input when the flow is unknown or not in the phase the step needs
    // (nothing is sent then); when the message cannot be sent the flow is cancelled here and
    // the network's failure returned.
    boost::asio::awaitable<std::expected<void, Error>> accept_request(std::string user_id,
                                                                      std::string flow_id);
    boost::asio::awaitable<std::expected<void, Error>> start_sas(std::string user_id,
                                                                 std::string flow_id);
    boost::asio::awaitable<std::expected<void, Error>> accept_sas(std::string user_id,
                                                                  std::string flow_id);
    boost::asio::awaitable<std::expected<void, Error>> confirm(std::string user_id,
                                                               std::string flow_id);
    // Cancels an unfinished flow with `code` (m.user, m.mismatched_sas).
    boost::asio::awaitable<std::expected<void, Error>>
    cancel(std::string user_id, std::string flow_id, std::string code);

    std::optional<VerificationInfo> find(const std::string& user_id,
                                         const std::string& flow_id) const;
    std::vector<VerificationInfo> list() const;

    // Stops taking and sending messages; later steps fail with invalid_input.
    void close();

    struct Impl;
    explicit VerificationMachine(std::shared_ptr<Impl> impl);

  private:
    std::shared_ptr<Impl> impl_;
};

} // namespace pomeli::mx
