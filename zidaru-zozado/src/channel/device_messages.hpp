// The device dialogs' requests to the verification flow and its replies: the own devices,
// this device, the profile, verification of another own device, renaming this device and
// removing another one with the account password.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-domain/src/room_key.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pomeli::engine {

// The state of the current verification; the one code carried as two bytes.
enum class VerificationState : std::uint16_t {
    request_sent = 0,
    request_received = 1,
    accepted = 2,
    sas_negotiation = 3,
    compare_numbers = 4,
    confirmed_here = 5,
    done = 6,
    cancelled = 7,
    mismatched = 8,
    failed = 9,
};

// States 0 to 5 are unfinished, 6 to 9 final.
constexpr bool verification_unfinished(VerificationState state) {
    switch (state) {
    case VerificationState::request_sent:
    case VerificationState::request_received:
    case VerificationState::accepted:
    case VerificationState::sas_negotiation:
    case VerificationState::compare_numbers:
    case VerificationState::confirmed_here:
        return true;
    case VerificationState::done:
    case VerificationState::cancelled:
    case VerificationState::mismatched:
    case VerificationState::failed:
        return false;
    }
    return false;
}

enum class VerificationStep : std::uint8_t {
    accept_request = 0,
    start_sas = 1,
    accept_sas = 2,
    confirm = 3,
    cancel = 4,
    reject = 5,
};

// The codes of `RequestFailed`.
enum class DeviceFailure : std::uint8_t {
    invalid_ids = 0,
    no_session = 1,
    unknown_device = 2,
    store_or_server = 3,
    step_not_allowed = 4,
    not_current = 5,
    wrong_account = 6,
    verification_running = 7,
    too_many_devices = 8,
    invalid_name = 9,
};

// Why a device removal did not happen.
enum class RemovalOutcome : std::uint8_t {
    this_device = 0,
    invalid_device_id = 1,
    no_session = 2,
    no_password_auth = 3,
    wrong_password = 4,
    matrix_error = 5,
    other = 6,
};

struct DeviceRow {
    std::optional<std::uint64_t> last_seen; // ms since the Unix epoch
    std::string user_id;
    std::string device_id;
    std::optional<std::string> display_name;      // never present and blank
    std::optional<std::string> last_seen_address; // never present and blank
    bool verified = false;

    friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

// Builds a row, leaving out a display name or address that is empty or blank.
DeviceRow make_device_row(std::optional<std::uint64_t> last_seen, std::string user_id,
                          std::string device_id, std::optional<std::string> display_name,
                          std::optional<std::string> last_seen_address, bool verified);

struct VerificationSnapshot {
    std::string user_id;
    std::string device_id;
    std::string flow_id;
    VerificationState state = VerificationState::request_sent;
    std::array<std::uint16_t, 3> decimals{}; // set in state 4 only, zero otherwise
    domain::AccountId account_id = 0;
    bool verified = false;

    friend bool operator==(const VerificationSnapshot&, const VerificationSnapshot&) = default;
};

// Builds a snapshot whose decimals are zero outside the comparing state.
VerificationSnapshot make_verification_snapshot(std::string user_id, std::string device_id,
                                                std::string flow_id, VerificationState state,
                                                std::array<std::uint16_t, 3> decimals,
                                                domain::AccountId account_id, bool verified);

namespace device_request {
struct ListDevices {
    domain::AccountId account_id = 0;
};
struct RequestVerification {
    std::string user_id;
    std::string device_id;
    domain::AccountId account_id = 0;
};
struct StepVerification {
    std::string user_id;
    std::string flow_id;
    domain::AccountId account_id = 0;
    VerificationStep step = VerificationStep::cancel;
};
struct SetDeviceName {
    std::string name;
    domain::AccountId account_id = 0;
};
// The password is wiped over its whole capacity wherever the request ends.
struct RemoveDevice {
    std::string device_id;
    mx::SecretBuffer password;
    domain::AccountId account_id = 0;
};
} // namespace device_request

using DeviceRequest = std::variant<device_request::ListDevices, device_request::RequestVerification,
                                   device_request::StepVerification, device_request::SetDeviceName,
                                   device_request::RemoveDevice>;

namespace device_reply {
struct Profile {
    std::string user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> device_id; // this device's ID
    std::optional<std::string> avatar_url;
    domain::AccountId account_id = 0;

    friend bool operator==(const Profile&, const Profile&) = default;
};
// The user's devices other than this one, in display order.
struct DeviceList {
    std::vector<DeviceRow> rows;
    domain::AccountId account_id = 0;
};
struct ThisDevice {
    DeviceRow row;
    domain::AccountId account_id = 0;
};
// The reply's account ID is the snapshot's.
struct VerificationUpdate {
    VerificationSnapshot snapshot;
};
struct RequestFailed {
    domain::AccountId account_id = 0;
    DeviceFailure code = DeviceFailure::store_or_server;
};
struct RemovalFailed {
    std::string device_id;
    domain::AccountId account_id = 0;
    RemovalOutcome outcome = RemovalOutcome::other;
};
} // namespace device_reply

using DeviceReply = std::variant<device_reply::Profile, device_reply::DeviceList,
                                 device_reply::ThisDevice, device_reply::VerificationUpdate,
                                 device_reply::RequestFailed, device_reply::RemovalFailed>;

domain::AccountId device_request_account(const DeviceRequest& request);
domain::AccountId device_reply_account(const DeviceReply& reply);

// Wipes the secret a request carries (the removal password), whatever happens to it next:
// for every path where a request is refused, dropped or consumed.
void wipe_device_request(DeviceRequest& request) noexcept;

// The engine's rule for a request of another account: `RequestFailed` code 6 stamped with the
// session's own ID and nothing else; none when the request is the session's. The refused
// request's password is wiped.
std::optional<DeviceReply> refuse_foreign_device_request(DeviceRequest& request,
                                                         domain::AccountId session_account);

} // namespace pomeli::engine
