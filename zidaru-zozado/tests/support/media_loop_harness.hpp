// A media loop over real channels against the fixture homeserver, for tests that play the
// window's side: a signed-in client that has synced one room it shares with another user,
// helpers to post messages and store files there, and the request and answer ends.
#pragma once

#include "zidaru-zozado/src/media/media_loop.hpp"
#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"
#include "zidaru-zozado/tests/support/test_images.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pomeli::engine::test {

class MediaLoopHarness {
  public:
    static constexpr domain::AccountId account = 5;

    MediaLoopHarness();

    // Starts the loop; its video directory is `video_dir()` unless told otherwise.
    void start(std::optional<std::filesystem::path> video_dir);
    void start() { start(video_dir()); }
    std::filesystem::path video_dir() const { return dir.path() / "account-5-video"; }

    // A message from the other member into the shared room; its event ID.
    std::string post(const nlohmann::json& content);
    // A file in the server's media repository; its "mxc://" URI.
    std::string store(const Bytes& bytes, std::string type);
    std::string store(std::string bytes, std::string type);
    // The path of a media download or thumbnail request for `uri`.
    static std::string media_path(const char* what, const std::string& uri);
    std::size_t media_requests(const char* what) const;

    RequestTicket ticket(domain::AccountId owner = account);
    domain::RoomKey room_key() const { return {room, account}; }

    // Sends a request (it must be accepted) and waits for the next answer.
    std::optional<MediaResult> ask(MediaRequest request,
                                   std::chrono::seconds bound = std::chrono::seconds(30));
    std::optional<MediaResult> next_answer(std::chrono::seconds bound = std::chrono::seconds(30));
    // Stops the worker's side and waits for the loop's end; nothing when it did not end.
    std::optional<bool> stop_and_join();

    testing::FixtureHomeserver server;
    testing::TempDir dir;
    EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    WorkerFlag stop;
    ChannelSender<MediaRequest> requests;
    ChannelReceiver<MediaResult> answers;
    JoinHandle<bool> loop;
    std::string room;
    std::string other; // the other member's user ID
};

} // namespace pomeli::engine::test
