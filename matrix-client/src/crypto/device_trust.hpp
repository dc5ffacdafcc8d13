// Devices this device verified itself (by comparing short authentication strings), kept in the
// crypto store with the Ed25519 key that was verified: a device that shows up later with other
// keys is not the one that was verified.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"

#include <expected>

namespace pomeli::mx {

class Client;
class CryptoStore;

// Records `device` as verified by this device. Failures: the store's.
std::expected<void, Error> mark_device_verified(CryptoStore& store, const DeviceKeys& device);

// Whether `device`, with the keys it has now, was verified by this device. Failures: the
// store's (store_damaged for a record that cannot be read).
std::expected<bool, Error> device_locally_verified(const CryptoStore& store,
                                                   const DeviceKeys& device);

// Whether `device` counts as verified: verified by this device, or else signed by its owner's
// self-signing key under an identity we vouch for. Failures: the store's.
std::expected<bool, Error> device_trusted(Client& client, const DeviceKeys& device);

} // namespace pomeli::mx
