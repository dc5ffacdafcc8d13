// A started session's running phase against the fixture homeserver, through the restore worker:
// the verification flow, the command loop, the media loop and the room-sync loop serve their
// channels, the channels of tasks this build does not have are closed at once, the exit code says
// whether queued user work was dropped, and decrypted videos are cleared at the stop.
#include "zidaru-zozado/src/worker/restore_worker.hpp"

#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/homeserver/homeserver_rooms.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using test::SignInHarness;

constexpr domain::AccountId account = 5;

class SessionMainIt : public ::testing::Test {
  protected:
    SessionMainIt() {
        auto [link, params] = backend_launch_state(h.root, h.trust_root(), nullptr);
        auto result = h.engine.start(start_account_session(std::move(params), h.engine.runtime()));
        test::ViewSide view(h.engine, std::move(link));
        EXPECT_TRUE(view.next_event());
        EXPECT_TRUE(view.send(test::passphrase_sign_in(h)));
        EXPECT_TRUE(h.engine.pump_until([&] { return result->has_value(); }));
        EXPECT_TRUE(result->has_value() && **result);
        ca_file = h.temp / "ca.pem";
        testing::write_file(ca_file, h.server.ca_pem());
    }

    SpawnedWorker spawn() {
        auto spawned = spawn_worker<RestoreKind>(RestoreParams{
            h.root, mx::SecretBuffer::copy_of(test::local_passphrase), ca_file, 1, account});
        EXPECT_TRUE(spawned);
        return std::move(*spawned);
    }

    // Pumps nothing of the worker (it runs on its own thread); waits for `done`.
    bool eventually(const std::function<bool()>& done) {
        test::EngineRuntime ui;
        return ui.pump_until(done, 20s);
    }

    SignInHarness h;
    std::filesystem::path ca_file;
};

TEST_F(SessionMainIt, TheRunningSessionServesItsTasksChannelsAndClosesTheOthers) {
    h.server.with_state([&](testing::HomeserverState& state) {
        testing::set_profile(state, h.user_id, "Anna", std::nullopt);
    });
    auto [handle, events] = spawn();
    // The verification flow reports the profile as soon as it runs.
    std::optional<DeviceReply> profile;
    ASSERT_TRUE(eventually([&] {
        if (auto r = handle.verification->replies.try_recv())
            profile = std::move(*r);
        return profile.has_value();
    }));
    ASSERT_TRUE(std::holds_alternative<device_reply::Profile>(*profile));
    EXPECT_EQ(std::get<device_reply::Profile>(*profile).user_id, h.user_id);
    EXPECT_EQ(std::get<device_reply::Profile>(*profile).display_name, "Anna");
    EXPECT_EQ(std::get<device_reply::Profile>(*profile).account_id, account);

    ASSERT_TRUE(handle.commands->requests.try_send(command::FetchProfile{"not a user"}));
    std::optional<CommandResult> answer;
    ASSERT_TRUE(eventually([&] {
        if (auto r = handle.commands->replies.try_recv())
            answer = std::move(*r);
        return answer.has_value();
    }));
    EXPECT_EQ(std::get<command_result::ProfileInfo>(*answer).outcome,
              OrCode<ProfileDetails>(std::unexpected(OperationFailure::invalid_input)));

    // The outbox answers a message for a room the account does not have.
    OutboxRequest message{{"!nowhere:localhost", account}, "t1", "ciao", {}, std::nullopt};
    ASSERT_TRUE(handle.outbox->requests.try_send(std::move(message)));
    std::optional<OutboxReport> report;
    ASSERT_TRUE(eventually([&] {
        if (auto r = handle.outbox->replies.try_recv())
            report = std::move(*r);
        return report.has_value();
    }));
    EXPECT_EQ(*report, OutboxReport(outbox_report::Outcome{
                           {"!nowhere:localhost", account},
                           "t1",
                           send_outcome::Failed{SendFailureKind::room_unavailable}}));

    EXPECT_FALSE(handle.outbox->requests.is_closed());
    EXPECT_FALSE(handle.commands->requests.is_closed());
    EXPECT_FALSE(handle.media->requests.is_closed());

    // The media loop answers a picture of a room the account does not have.
    const RequestTicket ticket{
        {"!nowhere:localhost", account}, std::make_shared<std::atomic<std::uint8_t>>(0), 4};
    ASSERT_TRUE(handle.media->requests.try_send(media_request::Thumbnail{ticket, "$e:localhost"}));
    std::optional<MediaResult> picture;
    ASSERT_TRUE(eventually([&] {
        if (auto r = handle.media->replies.try_recv())
            picture = std::move(*r);
        return picture.has_value();
    }));
    ASSERT_TRUE(std::holds_alternative<media_result::MediaData>(*picture));
    EXPECT_EQ(std::get<media_result::MediaData>(*picture).outcome.error(), MediaFailure::refused);
    EXPECT_FALSE(handle.verification->requests.is_closed());
    EXPECT_FALSE(handle.room_sync->requests.is_closed());

    // The room-sync loop answers a request for a room the account does not have, pageless.
    auto history = LiveHistoryRequest{
        {{"!nowhere:localhost", account}, std::make_shared<std::atomic<std::uint8_t>>(0), 9},
        std::nullopt,
        true};
    ASSERT_TRUE(handle.room_sync->requests.try_send(std::move(history)));
    std::optional<LiveHistoryUpdate> update;
    ASSERT_TRUE(eventually([&] {
        if (auto u = handle.room_sync->replies.try_recv())
            update = std::move(*u);
        return update.has_value();
    }));
    EXPECT_EQ(update->ticket.number, 9u);
    EXPECT_FALSE(update->page);

    // A decrypted video handed to the opener does not outlive the session.
    const auto video = h.root / "account-1-video" / "video-tmp" / "4242-0.mp4";
    ASSERT_TRUE(std::filesystem::is_directory(video.parent_path()));
    testing::write_file(video, "a decrypted video");

    EXPECT_EQ(stop_worker(std::move(handle)), SessionExitCode::clean);
    EXPECT_TRUE(open_account_store(h.root, 1)) << "the store's lock is released";
    EXPECT_FALSE(std::filesystem::exists(video));
}

TEST_F(SessionMainIt, UserWorkLeftInAClosedChannelMakesTheExitCodeTwo) {
    struct Case {
        std::string_view name;
        std::function<void(WorkerHandle&)> queue;
        SessionExitCode want;
    };
    const domain::RoomKey room{"!room:localhost", account};
    const Case cases[] = {
        {"nothing queued", [](WorkerHandle&) {}, SessionExitCode::clean},
        // Its failure cannot reach a window that stopped listening.
        {"a picture to send that fails unheard",
         [&](WorkerHandle& w) {
             w.media->replies = {};
             ASSERT_TRUE(w.media->requests.try_send(media_request::SendImage{room, "", {1}}));
         },
         SessionExitCode::work_lost},
        {"a thumbnail",
         [](WorkerHandle& w) {
             ASSERT_TRUE(w.media->requests.try_send(media_request::Thumbnail{{}, "$e"}));
         },
         SessionExitCode::clean},
        {"a history request",
         [](WorkerHandle& w) { ASSERT_TRUE(w.room_sync->requests.try_send(LiveHistoryRequest{})); },
         SessionExitCode::clean},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [handle, events] = spawn();
        c.queue(handle);
        // The session's tasks run once the outbox control is in its slot.
        ASSERT_TRUE(eventually([&] { return handle.outbox_slot.holds_handle(); }));
        EXPECT_EQ(stop_worker(std::move(handle)), c.want);
    }
}

} // namespace
} // namespace pomeli::engine
