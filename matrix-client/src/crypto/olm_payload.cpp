// Checking decrypted Olm payloads.
#include "matrix-client/src/crypto/olm_payload.hpp"

#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/json_values.hpp"

#include <string>

namespace pomeli::mx {
namespace {

// Decides whether a decrypted payload may become an event. check_olm_payload parses the text, then
// checks its form, sender, recipient, recipient key and sender key in that order, and the first
// check that fails names the rejection. string_member turns a missing member and one that is not a
// string into the same null, so both are refused alike.
const std::string* string_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = json_member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

} // namespace

std::expected<DecryptedToDevice, PayloadRejection>
check_olm_payload(std::string_view plaintext, const PayloadContext& context) {
    auto payload = parse_json_limited(plaintext);
    if (!payload || !payload->is_object())
        return std::unexpected(PayloadRejection::not_an_object);
    // These pointers look into the tree `payload` owns, so the values are copied into the event
    // before returning.
    const auto* type = string_member(*payload, "type");
    const auto* content = json_member(*payload, "content");
    if (type == nullptr || content == nullptr || !content->is_object())
        return std::unexpected(PayloadRejection::not_an_object);

    const auto* sender = string_member(*payload, "sender");
    if (sender == nullptr || *sender != context.delivered_sender)
        return std::unexpected(PayloadRejection::wrong_sender);
    const auto* recipient = string_member(*payload, "recipient");
    if (recipient == nullptr || *recipient != context.own_user_id)
        return std::unexpected(PayloadRejection::wrong_recipient);
    const auto* recipient_keys = json_member(*payload, "recipient_keys");
    const auto* recipient_ed25519 =
        recipient_keys != nullptr ? string_member(*recipient_keys, "ed25519") : nullptr;
    if (recipient_ed25519 == nullptr || *recipient_ed25519 != context.own_ed25519)
        return std::unexpected(PayloadRejection::wrong_recipient_key);
    const auto* keys = json_member(*payload, "keys");
    const auto* sender_ed25519 = keys != nullptr ? string_member(*keys, "ed25519") : nullptr;
    // An empty key has to stop here: with no known device the comparison below is skipped and it
    // would reach the event.
    if (sender_ed25519 == nullptr || sender_ed25519->empty())
        return std::unexpected(PayloadRejection::no_sender_key);
    // With no known device nothing is compared, and the event's Ed25519 key is then only what the
    // payload claims.
    if (context.sender_device != nullptr && context.sender_device->ed25519 != *sender_ed25519)
        return std::unexpected(PayloadRejection::sender_key_mismatch);

    DecryptedToDevice event;
    event.type = *type;
    event.content = *content;
    event.sender = *sender;
    if (context.sender_device != nullptr)
        event.sender_device = context.sender_device->device_id;
    // Taken from the session's context, not from the payload, which could name any key.
    event.sender_curve25519 = std::string(context.sender_curve25519);
    event.sender_ed25519 = *sender_ed25519;
    return event;
}

} // namespace pomeli::mx
