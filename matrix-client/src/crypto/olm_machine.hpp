// The crypto machine a client owns: its Olm account and identity keys, the devices of the users it
// tracks, the Olm sessions with them and the to-device traffic encrypted over those sessions. Room
// encryption builds on it: it asks for current device lists, sends its room keys through it and
// hears of every room key that arrives, inside the sync transaction that brought it.
#pragma once

#include "matrix-client/src/core/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

class Client;
class CryptoStore;
class StoreTransaction;
struct SlidingExtensions;

// One device of a user as its keys were published and checked.
struct DeviceKeys {
    std::string user_id;
    std::string device_id;
    std::string curve25519; // base64, unpadded
    std::string ed25519;
    std::vector<std::string> algorithms;
    std::optional<std::string> display_name;
    // The device's own Ed25519 signature over its keys checked out. The machine lists no device
    // whose signature fails; the flag is there for records that come from elsewhere.
    bool signature_verified = false;
};

// A to-device event that came encrypted over Olm, decrypted and checked: the payload named us
// and our keys, and its sender is the user the server delivered it from.
struct DecryptedToDevice {
    std::string type; // the payload's own type (m.room_key, m.dummy…)
    nlohmann::json content;
    std::string sender;                       // user ID
    std::optional<std::string> sender_device; // when the sender's Curve25519 key is a known device
    std::string sender_curve25519;            // the key the Olm session runs with
    std::string sender_ed25519;               // the key the payload claims (`keys.ed25519`)
};

// Hears one decrypted to-device event inside the crypto store transaction the sync answer is
// stored in: what it writes there lands with the answer or not at all. A failure rolls the whole
// answer back, so the event comes again with the next sync.
using ToDeviceHandler = std::function<std::expected<void, Error>(
    const DecryptedToDevice& event, CryptoStore& store, StoreTransaction& transaction)>;

// A to-device event that came in the clear: only what a protocol can check by other means (the
// key verification messages, whose MACs prove who sent them) may be taken from one.
struct ClearToDevice {
    std::string type;
    nlohmann::json content;
    std::string sender; // user ID, as the server delivered it
};

using ClearToDeviceHandler = std::function<std::expected<void, Error>(
    const ClearToDevice& event, CryptoStore& store, StoreTransaction& transaction)>;

enum class UnreachedReason : std::uint8_t {
    no_one_time_key,  // no session yet, and the server had no one-time or fallback key
    claim_failed,     // no session yet, and the key claim itself failed
    bad_one_time_key, // the claimed key's signature failed, or no session could be made from it
    encryption_failed,
};

struct UnreachedDevice {
    std::string user_id;
    std::string device_id;
    UnreachedReason reason;
};

// Which devices an encrypted to-device send reached, and which it could not.
struct ToDeviceReport {
    std::vector<DeviceKeys> sent;
    std::vector<UnreachedDevice> unreached;
};

class OlmMachineImpl;

class OlmMachine : public std::enable_shared_from_this<OlmMachine> {
  public:
    // Loads the account of `client`'s session from the crypto store, or makes one for a device
    // that has none (a new sign-in). Failures: invalid_input (no session, shut down), the store's.
    static std::expected<std::shared_ptr<OlmMachine>, Error> open(std::shared_ptr<Client> client);
    ~OlmMachine();
    OlmMachine(const OlmMachine&) = delete;
    OlmMachine& operator=(const OlmMachine&) = delete;

    const std::string& user_id() const;
    const std::string& device_id() const;
    const std::string& curve25519_key() const;
    const std::string& ed25519_key() const;

    // `object` with this device's signature added (under our user ID and "ed25519:<device>").
    std::expected<nlohmann::json, Error> sign_json(nlohmann::json object) const;

    // The devices of `user_id` as last queried (our own device left out). Failures: the store's.
    std::expected<std::vector<DeviceKeys>, Error> devices_of(const std::string& user_id) const;
    // How many `/keys/query` answers for the user were taken since the machine opened: when it
    // moves, the user's devices may have changed.
    std::uint64_t device_list_answers(const std::string& user_id) const;
    // The device of `user_id` with `curve25519` that some query answer listed and a later one no
    // longer did: its messages from before still name a device the user had. Failures: the store's.
    std::expected<std::optional<DeviceKeys>, Error>
    departed_device(const std::string& user_id, std::string_view curve25519) const;

    // Tracks these users from now on (members of encrypted rooms) and makes sure their device
    // lists are current: those never queried, or changed since, are queried now with one
    // `/keys/query`. Failures: the network's and the store's; a user the server could not answer
    // for stays outdated and is asked again next time.
    boost::asio::awaitable<std::expected<void, Error>>
    update_device_lists(std::vector<std::string> user_ids);

    // Queries these tracked users' device lists now, whether or not a sync said they changed:
    // after a change this device made itself (a device deleted), before the server tells.
    boost::asio::awaitable<std::expected<void, Error>>
    refresh_device_lists(std::vector<std::string> user_ids);

    // Encrypts `type` and `content` for each device over Olm (claiming one-time keys and making
    // sessions where there are none) and sends them all with one `/sendToDevice`. A device that
    // cannot be reached is reported, never a reason to fail the rest. Failures: the network's for
    // the send itself, the store's.
    boost::asio::awaitable<std::expected<ToDeviceReport, Error>>
    send_encrypted(std::string type, nlohmann::json content, std::vector<DeviceKeys> devices);

    // Registers the handler for decrypted to-device events of `type` (one per type, replacing any
    // earlier one). Register before the sync starts: an event nobody handles is dropped once the
    // answer that brought it is stored, and the server will not send it again.
    void on_to_device(std::string type, ToDeviceHandler handler);
    // The same for to-device events of `type` that came unencrypted.
    void on_clear_to_device(std::string type, ClearToDeviceHandler handler);

    // Sends `content` unencrypted to one device with one `/sendToDevice`. Failures: the
    // network's, invalid_input once closed.
    boost::asio::awaitable<std::expected<void, Error>> send_clear(std::string type,
                                                                  std::string user_id,
                                                                  std::string device_id,
                                                                  nlohmann::json content);

    // Takes what a sync answer brought (to-device events, key counts, device list changes, and
    // `members_arrived`: users the answer showed invited to or joining an encrypted room, whose
    // tracked lists become outdated) inside `transaction`, a transaction of the client's crypto
    // store that the caller commits before it commits the answer's position. Undecryptable or
    // unchecked events are dropped. Failures: the store's, a handler's.
    std::expected<void, Error> receive_sync(const SlidingExtensions& extensions,
                                            const std::vector<std::string>& members_arrived,
                                            StoreTransaction& transaction);

    // What a sync answer leaves to do over the network: upload device keys and top one-time and
    // fallback keys up, query outdated device lists, and send the dummy events that unwedge
    // sessions. Failures: the network's and the store's; what failed is tried again next time.
    boost::asio::awaitable<std::expected<void, Error>> process_outgoing();

    // Ends the machine's work: later calls fail with invalid_input.
    void close();

    // Made by open.
    explicit OlmMachine(std::unique_ptr<OlmMachineImpl> impl);

  private:
    std::unique_ptr<OlmMachineImpl> impl_;
};

} // namespace pomeli::mx
