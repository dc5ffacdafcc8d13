// Devices this device verified itself, one record per device in the crypto store.
#include "matrix-client/src/crypto/device_trust.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string>

namespace pomeli::mx {
namespace {

// User IDs cannot hold a newline, so the pair cannot be read two ways.
std::string trust_key(const DeviceKeys& device) {
    return "trust:" + device.user_id + "\n" + device.device_id;
}

} // namespace

std::expected<void, Error> mark_device_verified(CryptoStore& store, const DeviceKeys& device) {
    const std::string text = nlohmann::json{{"ed25519", device.ed25519}}.dump();
    // The span only borrows the bytes, so `text` has to be a named string that lives until put
    // returns.
    return store.put(trust_key(device),
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<bool, Error> device_locally_verified(const CryptoStore& store,
                                                   const DeviceKeys& device) {
    auto value = store.get(trust_key(device));
    if (!value)
        return std::unexpected(std::move(value.error()));
    if (!*value)
        return false;
    auto record = parse_json_limited((*value)->view());
    // A record that does not parse and one without a string key end in the same error, so damage
    // is never taken for a plain "not verified".
    const auto* key = record ? json_member(*record, "ed25519") : nullptr;
    if (key == nullptr || !key->is_string())
        return std::unexpected(Error::make(ErrorKind::store_damaged, "unreadable trust record"));
    // A device recorded with key A that now shows key B gives false, not an error. An empty key
    // matches nothing, not even an empty recorded one.
    return !device.ed25519.empty() && key->get_ref<const std::string&>() == device.ed25519;
}

std::expected<bool, Error> device_trusted(Client& client, const DeviceKeys& device) {
    if (!client.stores().crypto)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "no crypto store"));
    auto local = device_locally_verified(*client.stores().crypto, device);
    // Cross-signing is asked only after a clean local "no". A store error is returned at once, so
    // a damaged trust record is reported even for a device that is cross-signed.
    if (!local || *local)
        return local;
    return device_cross_signed(client, device);
}

} // namespace pomeli::mx
