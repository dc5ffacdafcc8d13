// Avatar fetches against the fixture homeserver: served from disk once stored, one download for
// two requests at once, at most four downloads at a time, the retry hint of each failure, and
// only pictures that decode within the avatar limits kept.
#include "zidaru-zozado/src/profile/avatar_fetch.hpp"

#include "zidaru-zozado/src/profile/avatar_loader.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/media/media_source.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"
#include "zidaru-zozado/tests/support/test_images.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
namespace fault = testing::fault;
using test::encoded_image;

// A ready answer with status 200, its bytes and its declared type chosen separately, so a test can
// serve content that the avatar code must turn down although the request itself succeeded.
testing::HttpResponse body_of(const test::Bytes& bytes, const char* type) {
    testing::HttpResponse response{.status = 200, .body = std::string(bytes.begin(), bytes.end())};
    response.with_header("Content-Type", type);
    return response;
}

// Runs fetches against a real local server and a directory of its own. Members are destroyed in
// reverse order, so the cache, the client and the engine are gone before the directory and the
// server they work with.
class AvatarFetchIt : public ::testing::Test {
  protected:
    AvatarFetchIt() {
        client = test::signed_in_client(engine, server, dir.path());
        auto files = std::make_shared<AvatarFiles>();
        // The path is set but the directory is not created; a later test relies on its absence to
        // show that nothing was written.
        files->avatar_dir = dir.path() / "account-1-avatars";
        cache = std::make_shared<AvatarCache>(files);
    }

    std::string store(const test::Bytes& bytes, std::string type = "image/png") {
        std::string uri;
        server.with_state([&](testing::HomeserverState& state) {
            uri = testing::store_media(state, std::move(type),
                                       std::string(bytes.begin(), bytes.end()));
        });
        return uri;
    }
    std::string thumbnail_path(const std::string& uri) const {
        return "/_matrix/client/v1/media/thumbnail/" + uri.substr(6);
    }
    // The server's log also holds requests that have nothing to do with avatars, so the count goes
    // by path. Each comparison adds 0 or 1.
    std::size_t thumbnail_requests() const {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path.starts_with("/_matrix/client/v1/media/thumbnail/");
        return count;
    }
    // Where the cache would keep this avatar. The parsed address is used unchecked, so the
    // argument must be a valid mxc address.
    std::filesystem::path file_for(const std::string& uri) const {
        return cache->files().avatar_dir / avatar_file_name(*mx::parse_mxc_uri(uri));
    }

    // Launches a fetch without waiting for it. The reply lands in a slot that is empty until then.
    // The sink shares ownership of the slot, so it stays valid even if the caller has let go of
    // it.
    std::shared_ptr<std::optional<AvatarReply>> start(const std::string& uri) {
        auto slot = std::make_shared<std::optional<AvatarReply>>();
        auto sink = [slot](AvatarReply reply) {
            EXPECT_FALSE(slot->has_value()) << "one reply per fetch";
            *slot = std::move(reply);
        };
        engine.start(
            wrap(run_avatar_fetch(cache, client, engine.runtime().blocking_executor(), uri, sink)));
        return slot;
    }
    // Adapts a coroutine without a result to one that returns bool, the form handed to the engine
    // here. The task is taken by value, so it lives in this coroutine's frame for as long as it
    // runs.
    static boost::asio::awaitable<bool> wrap(boost::asio::awaitable<void> task) {
        co_await std::move(task);
        co_return true;
    }
    // Pumps the engine until the reply is there. If it does not come, the failure is recorded and
    // a default reply returned, so the calling test can go on without reading an empty slot.
    AvatarReply fetch(const std::string& uri) {
        auto slot = start(uri);
        EXPECT_TRUE(engine.pump_until([&] { return slot->has_value(); }));
        return slot->value_or(AvatarReply{});
    }

    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<AvatarCache> cache;
};

TEST_F(AvatarFetchIt, AFetchedAvatarIsStoredAndThenServedFromDisk) {
    const auto uri = store(encoded_image(300, 200, "PNG"));
    auto reply = fetch(uri);
    EXPECT_EQ(reply.uri, uri);
    ASSERT_TRUE(reply.image);
    // The stored picture is 300 by 200, so a square of 96 shows that the cropped thumbnail was
    // used and not the original.
    EXPECT_EQ(reply.image->width, 96u);
    EXPECT_EQ(reply.image->height, 96u);
    EXPECT_TRUE(std::filesystem::exists(file_for(uri)));
    // The thumbnail is the latest request the server saw, so its query is at the back of the log.
    const auto query = server.requests().back().query;
    EXPECT_EQ(query.at("method"), "crop");
    EXPECT_EQ(query.at("width"), "96");

    reply = fetch(uri);
    ASSERT_TRUE(reply.image);
    // Still one request after two fetches: the second came from disk. The lock count below shows
    // that neither fetch left an entry behind.
    EXPECT_EQ(thumbnail_requests(), 1u);
    EXPECT_EQ(cache->locks_held(), 0u);
}

TEST_F(AvatarFetchIt, TheSessionsLoaderStartsAFetchFromTheWindowsThreadAndReturnsAtOnce) {
    const auto uri = store(encoded_image(120, 80, "PNG"));
    const auto loader = session_avatar_loader(cache, client, engine.runtime().executor(),
                                              engine.runtime().blocking_executor());
    auto slot = std::make_shared<std::optional<AvatarReply>>();
    // The window calls in from its own thread; nothing runs until the runtime does.
    std::thread window(
        [&] { loader->load(uri, [slot](AvatarReply reply) { *slot = std::move(reply); }); });
    // The engine is not pumped during the join, so a load() that waited for its reply would hang
    // here.
    window.join();
    EXPECT_FALSE(slot->has_value());
    ASSERT_TRUE(engine.pump_until([&] { return slot->has_value(); }));
    EXPECT_EQ((*slot)->uri, uri);
    ASSERT_TRUE((*slot)->image);
    EXPECT_EQ((*slot)->image->width, 96u);
}

TEST_F(AvatarFetchIt, TwoRequestsAtOnceDownloadOnce) {
    const auto uri = store(encoded_image(64, 64, "PNG"));
    // The delay keeps the first download open while the second request comes in. Without it the
    // second might simply find the stored file, and sharing a download would go untested.
    server.add_fault({.fault = fault::Delay{200ms}, .path = thumbnail_path(uri)});
    auto first = start(uri);
    auto second = start(uri);
    ASSERT_TRUE(engine.pump_until([&] { return first->has_value() && second->has_value(); }));
    EXPECT_TRUE((*first)->image);
    EXPECT_TRUE((*second)->image);
    EXPECT_EQ(thumbnail_requests(), 1u);
}

TEST_F(AvatarFetchIt, AtMostFourDownloadsRunAtOnce) {
    std::vector<std::shared_ptr<std::optional<AvatarReply>>> replies;
    // Seven different addresses, because requests for the same one would share a download. With
    // four at a time, three have to wait.
    for (int i = 0; i < 7; ++i) {
        const auto uri = store(encoded_image(20 + i, 20, "PNG"));
        // Each answer is held back long enough for the downloads to overlap; quick answers might
        // finish before four were under way.
        server.add_fault({.fault = fault::Delay{150ms}, .path = thumbnail_path(uri)});
        replies.push_back(start(uri));
    }
    ASSERT_TRUE(engine.pump_until([&] {
        return std::all_of(replies.begin(), replies.end(), [](auto& r) { return r->has_value(); });
    }));
    for (const auto& reply : replies)
        EXPECT_TRUE((*reply)->image);
    EXPECT_EQ(cache->files().fetches_started.load(), 7u);
    // Exactly four: a higher peak would break the limit, a lower one would mean that the downloads
    // were held back more than needed. The running count must also fall back to zero.
    EXPECT_EQ(cache->files().most_running.load(), 4u);
    EXPECT_EQ(cache->files().fetches_running.load(), 0u);
}

TEST_F(AvatarFetchIt, FailuresGiveNoImageKeepNothingAndHintARetryOnlyWhenItMayPass) {
    const auto svg = std::string("<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    auto truncated_png = encoded_image(90, 90, "PNG");
    // Half a PNG still begins with a valid signature, so it has to be the decoding that turns it
    // down.
    truncated_png.resize(truncated_png.size() / 2);
    struct Case {
        const char* name;
        std::optional<testing::Fault> fault;
        bool retry;
    };
    // The first three rows are troubles that may pass, so they hint a retry. The rest would end
    // the same way next time. 262145 is 256 * 1024 + 1, one byte over the limit.
    const Case cases[] = {
        {"rate limited", fault::RateLimit{1s}, true},
        {"server error", fault::ServerError{503}, true},
        {"connection dropped twice", fault::DropConnection{}, true},
        {"not found",
         testing::Fault{fault::CannedResponse{testing::matrix_error(404, "M_NOT_FOUND", "gone")}},
         false},
        {"svg", fault::CannedResponse{body_of({svg.begin(), svg.end()}, "image/svg+xml")}, false},
        {"bmp", fault::CannedResponse{body_of(encoded_image(50, 50, "BMP"), "image/bmp")}, false},
        {"over 256 KiB", fault::OversizedBody{262145}, false},
        {"over 512 px", fault::CannedResponse{body_of(encoded_image(600, 20, "PNG"), "image/png")},
         false},
        {"truncated PNG", fault::CannedResponse{body_of(truncated_png, "image/png")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new address per row, so no file from an earlier row can answer. The stored picture is
        // a good one; the fault alone makes the fetch fail.
        const auto uri = store(encoded_image(40, 40, "PNG"));
        // curl asks once more on a fresh connection when a reused one closes unanswered.
        server.add_fault({.fault = *c.fault, .path = thumbnail_path(uri), .times = 2});
        const auto reply = fetch(uri);
        EXPECT_FALSE(reply.image);
        EXPECT_EQ(reply.retry, c.retry);
        // A refused picture must not stay on disk, where later fetches would look first.
        EXPECT_FALSE(std::filesystem::exists(file_for(uri)));
        server.clear_faults();
    }
}

TEST_F(AvatarFetchIt, WhatIsNotAMediaUriTouchesNothing) {
    for (const char* uri :
         {"https://example.org/a.png", "mxc://example.org/../../x", "", "mxc://localhost"}) {
        SCOPED_TRACE(uri);
        const auto reply = fetch(uri);
        EXPECT_FALSE(reply.image);
        EXPECT_FALSE(reply.retry);
    }
    // The first successful write would create the directory, so its absence shows that these were
    // turned away before any work on files.
    EXPECT_FALSE(std::filesystem::exists(cache->files().avatar_dir));
    EXPECT_EQ(thumbnail_requests(), 0u);
}

TEST_F(AvatarFetchIt, AStoredFileThatDoesNotDecodeIsReplaced) {
    const auto uri = store(encoded_image(64, 64, "PNG"));
    // 700 by 700 is a sound PNG but over the 512 limit. The write does not look at the content, so
    // the file can be planted this way.
    ASSERT_TRUE(write_avatar_file(cache->files(), avatar_file_name(*mx::parse_mxc_uri(uri)),
                                  encoded_image(700, 700, "PNG")));
    const auto reply = fetch(uri);
    ASSERT_TRUE(reply.image);
    // 64 is the server's picture and 700 the planted one, so the width tells which of the two was
    // used.
    EXPECT_EQ(reply.image->width, 64u);
    EXPECT_EQ(thumbnail_requests(), 1u);
    EXPECT_TRUE(fetch(uri).image) << "the new file is served";
    EXPECT_EQ(thumbnail_requests(), 1u);
}

TEST(AvatarFileName, ServerNamesBecomePlainFileNames) {
    struct Case {
        const char* uri;
        const char* name;
    };
    // Host and media id are joined by a dash, and characters such as colons and brackets become
    // underscores. In "[::1]:8448" the opening bracket and two colons give three, then comes the
    // 1, then the closing bracket and a colon give two: "___1__8448".
    const Case cases[] = {
        {"mxc://example.org/abc", "example.org-abc"},
        {"mxc://example.org:8448/abc", "example.org_8448-abc"},
        {"mxc://[::1]:8448/abc", "___1__8448-abc"},
        {"mxc://1.2.3.4/a_b-c", "1.2.3.4-a_b-c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(avatar_file_name(*mx::parse_mxc_uri(c.uri)), c.name) << c.uri;
}

} // namespace
} // namespace pomeli::engine
