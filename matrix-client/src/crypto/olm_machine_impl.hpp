// What the crypto machine keeps between calls, shared by its incoming and outgoing halves. State
// that lives in the crypto store is read back from it whenever a transaction that wrote it rolls
// back, so memory never runs ahead of the file. The crypto area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/crypto/device_list.hpp"
#include "matrix-client/src/crypto/keys_api.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/olm_session_store.hpp"
#include "matrix-client/src/http/matrix_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pomeli::mx {

class Client;
class CryptoStore;
class StoreTransaction;
struct ToDeviceResult;
struct E2eeResult;

// A session that stopped decrypting is replaced at most this often per device: both sides
// replacing sessions in answer to each other's failures would otherwise never settle.
inline constexpr std::chrono::hours unwedge_interval{1};

class OlmMachineImpl {
  public:
    OlmMachineImpl(std::weak_ptr<Client> client, std::string user_id, std::string device_id,
                   OlmAccountKeys account, bool device_keys_uploaded, DeviceLists lists,
                   SecretBuffer pickle_key)
        : client_(std::move(client)), user_id_(std::move(user_id)),
          device_id_(std::move(device_id)), account_(std::move(account)),
          device_keys_uploaded_(device_keys_uploaded), lists_(std::move(lists)),
          pickle_key_(std::move(pickle_key)) {}

    // Incoming (olm_machine.cpp).
    std::expected<void, Error> receive_sync(const SlidingExtensions& extensions,
                                            const std::vector<std::string>& members_arrived,
                                            StoreTransaction& transaction);
    std::expected<std::vector<DeviceKeys>, Error> devices_of(const std::string& user_id);

    // Outgoing (olm_machine_outgoing.cpp).
    using ClaimedKeys = std::map<std::string, std::map<std::string, ClaimedKey>>;
    // A session to make from a claimed key, one per device of a send (empty where none).
    struct NewSession {
        DeviceKeys device;
        std::optional<ClaimedKey> claimed;
        std::optional<OlmSessionKeys> session;
    };
    boost::asio::awaitable<std::expected<void, Error>>
    update_device_lists(std::vector<std::string> user_ids);
    boost::asio::awaitable<std::expected<ToDeviceReport, Error>>
    send_encrypted(std::string type, nlohmann::json content, std::vector<DeviceKeys> devices,
                   bool new_sessions);
    boost::asio::awaitable<std::expected<void, Error>> process_outgoing();
    boost::asio::awaitable<std::expected<void, Error>> send_clear(std::string type,
                                                                  std::string user_id,
                                                                  std::string device_id,
                                                                  nlohmann::json content);

    // The account record, written in whatever transaction is open.
    std::expected<void, Error> save_account(CryptoStore& store);
    // Reads the account and the device lists back after a rollback.
    void reload();
    // The crypto store, or an error once the client is gone or shut down.
    std::expected<CryptoStore*, Error> store() const;
    // Sends one request with the session's token.
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> call(MatrixRequest request);
    std::chrono::milliseconds request_timeout() const;

    std::weak_ptr<Client> client_;
    std::string user_id_;
    std::string device_id_;
    OlmAccountKeys account_;
    bool device_keys_uploaded_;
    DeviceLists lists_;
    // Query answers taken for each user since the machine opened: a count that moves whenever a
    // list may have changed, for those who show one.
    std::map<std::string, std::uint64_t> answers_;
    SecretBuffer pickle_key_;
    std::map<std::string, ToDeviceHandler> handlers_;
    std::map<std::string, ClearToDeviceHandler> clear_handlers_;
    // What the last sync said of the keys the server holds for us; nothing until one said it.
    std::optional<std::uint64_t> one_time_key_count_;
    std::optional<bool> fallback_key_unused_;
    // Devices whose session stopped decrypting, owed a new session and a dummy event: sender
    // user ID and Curve25519 key.
    std::set<std::pair<std::string, std::string>> wedged_;
    bool outgoing_running_ = false;
    bool closed_ = false;
    // Gone with the machine: what is called back later (a transaction's end) checks it first.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);

  private:
    std::shared_ptr<std::vector<NewSession>>
    claimed_sessions_to_make(const std::vector<DeviceKeys>& devices,
                             const std::map<std::string, std::set<std::string>>& to_claim,
                             const ClaimedKeys& claimed) const;
    boost::asio::awaitable<std::expected<std::shared_ptr<std::vector<NewSession>>, Error>>
    make_sessions(const std::vector<DeviceKeys>& devices,
                  const std::map<std::string, std::set<std::string>>& to_claim,
                  const ClaimedKeys& claimed);
    std::expected<void, Error> receive_to_device(CryptoStore& store, const nlohmann::json& event,
                                                 StoreTransaction& transaction);
    std::expected<std::optional<SecretBuffer>, Error> decrypt_olm(CryptoStore& store,
                                                                  const std::string& sender,
                                                                  const std::string& sender_key,
                                                                  const OlmCiphertext& message);
};

std::int64_t now_ms();

} // namespace pomeli::mx
