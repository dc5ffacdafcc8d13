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

// The state of the current verification, as a u16.
namespace verification_state {
inline constexpr std::uint16_t request_sent = 0;
inline constexpr std::uint16_t request_received = 1;
inline constexpr std::uint16_t accepted = 2;
inline constexpr std::uint16_t sas_negotiation = 3;
inline constexpr std::uint16_t compare_numbers = 4;
inline constexpr std::uint16_t confirmed_here = 5;
inline constexpr std::uint16_t done = 6;
inline constexpr std::uint16_t cancelled = 7;
inline constexpr std::uint16_t mismatched = 8;
inline constexpr std::uint16_t failed = 9;
} // namespace verification_state

// States 0 to 5 are unfinished, 6 to 9 final.
constexpr bool verification_unfinished(std::uint16_t state) {
    return state <= verification_state::confirmed_here;
}

namespace verification_step {
inline constexpr std::uint8_t accept_request = 0;
inline constexpr std::uint8_t start_sas = 1;
inline constexpr std::uint8_t accept_sas = 2;
inline constexpr std::uint8_t confirm = 3;
inline constexpr std::uint8_t cancel = 4;
inline constexpr std::uint8_t reject = 5;
} // namespace verification_step

// The codes of `RequestFailed`.
namespace device_failure {
inline constexpr std::uint8_t invalid_ids = 0;
inline constexpr std::uint8_t no_session = 1;
inline constexpr std::uint8_t unknown_device = 2;
inline constexpr std::uint8_t store_or_server = 3;
inline constexpr std::uint8_t step_not_allowed = 4;
inline constexpr std::uint8_t not_current = 5;
inline constexpr std::uint8_t wrong_account = 6;
inline constexpr std::uint8_t verification_running = 7;
inline constexpr std::uint8_t too_many_devices = 8;
inline constexpr std::uint8_t invalid_name = 9;
} // namespace device_failure

// Why a device removal did not happen.
namespace removal_outcome {
inline constexpr std::uint8_t this_device = 0;
inline constexpr std::uint8_t invalid_device_id = 1;
inline constexpr std::uint8_t no_session = 2;
inline constexpr std::uint8_t no_password_auth = 3;
inline constexpr std::uint8_t wrong_password = 4;
inline constexpr std::uint8_t matrix_error = 5;
inline constexpr std::uint8_t other = 6;
} // namespace removal_outcome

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
    std::uint16_t state = verification_state::request_sent;
    std::array<std::uint16_t, 3> decimals{}; // set in state 4 only, zero otherwise
    domain::AccountId account_id = 0;
    bool verified = false;

    friend bool operator==(const VerificationSnapshot&, const VerificationSnapshot&) = default;
};

// Builds a snapshot whose decimals are zero outside the comparing state.
VerificationSnapshot make_verification_snapshot(std::string user_id, std::string device_id,
                                                std::string flow_id, std::uint16_t state,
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
    std::uint8_t step = verification_step::cancel;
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
    std::uint8_t code = device_failure::store_or_server;
};
struct RemovalFailed {
    std::string device_id;
    domain::AccountId account_id = 0;
    std::uint8_t outcome = removal_outcome::other;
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
