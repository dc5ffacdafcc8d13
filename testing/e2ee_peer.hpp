// The independent end-to-end encryption peer (testing/e2ee-peer/peer.mjs) as a child process a
// test talks to: one Matrix device of the published OlmMachine, driven over JSON lines.
//
//     E2eePeer bob;                                   // throws when Node or the peer is missing
//     bob.sign_in(server, "bob");
//     const auto room = bob.call({{"op", "create_room"}, {"invite", {alice_id}}})["room_id"];
//     bob.call({{"op", "send"}, {"room", room}, {"body", "ciao"}});
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <string>

namespace pomeli::testing {

class FixtureHomeserver;

class E2eePeer {
  public:
    // Starts the peer and waits for it to say it is ready. Throws std::runtime_error saying
    // what to install when Node.js or the peer's packages are missing: a test that needs the
    // peer fails, it never passes without it.
    E2eePeer();
    E2eePeer(const E2eePeer&) = delete;
    E2eePeer& operator=(const E2eePeer&) = delete;
    // Asks the peer to quit, and kills it if it does not.
    ~E2eePeer();

    // Sends one command and waits for its answer; throws std::runtime_error when the peer
    // answers with a failure, goes silent past `timeout`, or dies.
    nlohmann::json call(nlohmann::json command,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Registers `localpart` on the server (password "password of <localpart>", as the fixture
    // client's users have) and signs the peer in with a new device. The sign-in answer: user
    // and device ID and the device's identity keys.
    nlohmann::json sign_in(FixtureHomeserver& server, const std::string& localpart);

  private:
    std::string read_line(std::chrono::steady_clock::time_point deadline);
    // Asks the peer to quit, kills it after a grace period, and reaps it.
    void stop();

    pid_t pid_ = -1;
    int to_peer_ = -1;
    int from_peer_ = -1;
    std::string buffered_;
    int next_id_ = 0;
};

} // namespace pomeli::testing
