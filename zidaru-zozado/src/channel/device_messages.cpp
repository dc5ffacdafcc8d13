// Building device rows and snapshots, and the account rules of device messages.
#include "zidaru-zozado/src/channel/device_messages.hpp"

#include "matrix-client/src/core/characters.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace pomeli::engine {
namespace {

// Normalises device rows and verification snapshots as they are built, and ties each request and
// reply to an account. The two builders take their texts by value and move them into the result,
// so equal content compares equal however a missing name or stale number was passed in. The
// refusal check reads the account out of the request variant, and on a mismatch wipes the request
// in place before it returns the reply.
bool blank(std::string_view text) {
    // Holds for an empty text too, as there is no character to fail the test.
    return std::ranges::all_of(text, mx::is_ascii_white_space);
}

// Nothing is trimmed: two spaces become nullopt, but a name with a leading space keeps it.
std::optional<std::string> unless_blank(std::optional<std::string> text) {
    if (text && blank(*text))
        return std::nullopt;
    return text;
}

} // namespace

DeviceRow make_device_row(std::optional<std::uint64_t> last_seen, std::string user_id,
                          std::string device_id, std::optional<std::string> display_name,
                          std::optional<std::string> last_seen_address, bool verified) {
    return DeviceRow{last_seen,
                     std::move(user_id),
                     std::move(device_id),
                     unless_blank(std::move(display_name)),
                     unless_blank(std::move(last_seen_address)),
                     verified};
}

VerificationSnapshot make_verification_snapshot(std::string user_id, std::string device_id,
                                                std::string flow_id, VerificationState state,
                                                std::array<std::uint16_t, 3> decimals,
                                                domain::AccountId account_id, bool verified) {
    // Numbers passed with another state are dropped: {1, 2, 3} with `accepted` is stored as {0, 0,
    // 0}.
    if (state != VerificationState::compare_numbers)
        decimals = {};
    return VerificationSnapshot{std::move(user_id),
                                std::move(device_id),
                                std::move(flow_id),
                                state,
                                decimals,
                                account_id,
                                verified};
}

domain::AccountId device_request_account(const DeviceRequest& request) {
    return std::visit([](const auto& r) { return r.account_id; }, request);
}

domain::AccountId device_reply_account(const DeviceReply& reply) {
    return std::visit(
        [](const auto& r) -> domain::AccountId {
            // `VerificationUpdate` has no `account_id` of its own, so the other branch must not be
            // compiled for it.
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>,
                                         device_reply::VerificationUpdate>)
                return r.snapshot.account_id;
            else
                return r.account_id;
        },
        reply);
}

void wipe_device_request(DeviceRequest& request) noexcept {
    if (auto* removal = std::get_if<device_request::RemoveDevice>(&request))
        removal->password.clear();
}

std::optional<DeviceReply> refuse_foreign_device_request(DeviceRequest& request,
                                                         domain::AccountId session_account) {
    if (device_request_account(request) == session_account)
        return std::nullopt;
    // The caller still owns the refused request, so its password is cleared here; a matching
    // request returns earlier with its password intact.
    wipe_device_request(request);
    return device_reply::RequestFailed{session_account, DeviceFailure::wrong_account};
}

} // namespace pomeli::engine
