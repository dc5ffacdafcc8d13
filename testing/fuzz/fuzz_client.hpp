// A fresh signed-in client for one fuzz input: its four stores in a scratch directory, its
// session restored (so its crypto machine, room store and event cache are the real ones), and
// no server: nothing a target does sends a request. The fuzz tree derives store keys in one
// round, so making one costs milliseconds.
#pragma once

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/crypto/olm_session.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>

namespace pomeli::fuzz {

inline constexpr std::string_view fuzz_user = "@u38fuzz:localhost";
inline constexpr std::string_view fuzz_device = "FUZZDEVICE";

// A device of another user that the client already checked in a keys answer, so that what it
// sends is read as from a known device: the same keys in every client of one run.
inline constexpr std::string_view peer_user = "@u38peer:localhost";
inline constexpr std::string_view peer_device = "PEERDEVICE";
const mx::OlmAccountKeys& peer_account();
const nlohmann::json& peer_device_keys();

class FuzzClient {
  public:
    // With `knows_peer`, the peer's device is in the client's device lists before its crypto
    // machine opens.
    explicit FuzzClient(bool knows_peer = false);
    FuzzClient(const FuzzClient&) = delete;
    FuzzClient& operator=(const FuzzClient&) = delete;
    ~FuzzClient();

    mx::Client& client() { return *client_; }
    const std::string& curve25519_key() const { return curve25519_; }
    const std::string& ed25519_key() const { return ed25519_; }

    // An `m.room.encrypted` to-device event from the peer's device with `plaintext` inside, in
    // one real Olm session with this client's account (started from its one-time key with the
    // first message): only with `knows_peer`.
    nlohmann::json olm_event_from_peer(std::string_view plaintext);
    boost::asio::io_context& io() { return io_; }

    // What the sync connection does with an answer: to-device events into the crypto machine,
    // the rooms' events into the event cache, the rooms into the room store, each store's
    // transaction committed. Whether every step succeeded.
    bool take_answer(const mx::SlidingSyncResponse& answer);
    // Runs whatever the answer left queued on the io_context (room key arrivals, timeline
    // updates) until nothing is left.
    void settle();

  private:
    testing::TempDir dir_;
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{1};
    std::shared_ptr<mx::Client> client_;
    std::string curve25519_;
    std::string ed25519_;
    std::string one_time_key_;
    std::optional<mx::OlmSessionKeys> peer_session_;
};

} // namespace pomeli::fuzz
