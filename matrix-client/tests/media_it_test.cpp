// Media downloads, thumbnails and uploads against the fixture homeserver: what arrives whole,
// and how each way a server can fail comes back, a body that stalls included.
#include "matrix-client/src/client/client.hpp"

#include "matrix-client/src/http/http_client.hpp"

#include "testing/encrypted_media.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <chrono>
#include <memory>
#include <string>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using testing::FixtureHomeserver;
namespace fault = testing::fault;

// Real PNG images, encrypted copies of them and plain bytes pass between a logged-in client and a
// local fixture homeserver. Media reaches the server either through the client's own upload or by
// being put straight into the server's state, and is then fetched under its URI. Faults are
// registered for the exact path of a request before it is made, and the tests compare the error's
// kind, status and code with what the server did. The fixture sets up server, stores and session
// anew for each test.
std::string png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkMagenta);
    QByteArray data;
    // The buffer writes into data itself, so data holds the finished file once save returns and
    // has to outlive the buffer.
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data.toStdString();
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The fixture lets go of the client first and the server last, since members are destroyed in
// reverse order of declaration.
class MediaIt : public ::testing::Test {
  protected:
    MediaIt() {
        alice = server.register_user("alice", "correct horse");
        auto http = HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        // A constructor cannot use GoogleTest's fatal ASSERT macros, so the setup steps are
        // checked with EXPECT.
        EXPECT_TRUE(http);
        ClientBuilder b;
        b.homeserver(*parse_url(server.base_url() + "/"))
            .http_client(*http)
            .sqlite_stores(dir.path(), SecretBuffer::copy_of("a store passphrase"))
            .blocking_executor(pool.get_executor());
        auto built = testing::run_awaitable(io, b.build());
        EXPECT_TRUE(built);
        client = *built;
        const auto pw = SecretBuffer::copy_of("correct horse");
        EXPECT_TRUE(testing::run_awaitable(
            io, client->login_password(*UserId::parse(alice), pw, "Pomeli (Linux)")));
    }
    // Work still on the pool finishes here, before the stores' directory and the client are
    // destroyed.
    ~MediaIt() override { pool.join(); }

    // Puts the media into the server's state without a request, so download tests neither depend
    // on uploading nor find an upload among the recorded requests.
    ContentUri store(std::string type, std::string bytes) {
        std::string uri;
        server.with_state([&](testing::HomeserverState& state) {
            uri = testing::store_media(state, std::move(type), std::move(bytes));
        });
        return *ContentUri::parse(uri);
    }
    // Faults are matched by path, so this has to equal the path the client requests. The parts are
    // joined without encoding, which fits the plain names and IDs the fixture server hands out.
    std::string download_path(const ContentUri& uri) const {
        return "/_matrix/client/v1/media/download/" + uri.server_name() + "/" + uri.media_id();
    }

    // A plain URI and a parsed encrypted file both convert to MediaSource, so the two kinds of
    // download share this helper. Limits left out take their defaults.
    std::expected<DownloadedMedia, Error> download(const MediaSource& source,
                                                   MediaTransferLimits limits = {}) {
        return testing::run_awaitable(io, client->download_media(source, limits));
    }

    FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::string alice;
    std::shared_ptr<Client> client;
};

TEST_F(MediaIt, AnUploadComesBackAsSent) {
    const std::string bytes = png(20, 10);
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    const auto uri =
        testing::run_awaitable(io, client->upload_media(data, "image/png", std::string("a b.png")));
    ASSERT_TRUE(uri) << uri.error().detail;
    const auto got = download(*uri);
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->bytes, data);
    EXPECT_EQ(got->content_type, "image/png");
    // The download was the last request, so the upload is the one before it.
    const auto sent = server.requests().at(server.requests().size() - 2);
    // The space in the file name has to arrive as %20 in the query.
    EXPECT_EQ(sent.target, "/_matrix/media/v3/upload?filename=a%20b.png");
    EXPECT_EQ(sent.header("Content-Type"), "image/png");
}

TEST_F(MediaIt, AThumbnailIsAskedForItsBox) {
    // 640 by 480 and 320 by 240 are both 4:3, so scaling halves each side and fills the box
    // exactly. With another ratio, an image scaled to fit would be smaller than the box on one
    // side.
    const auto uri = store("image/png", png(640, 480));
    const auto got = testing::run_awaitable(
        io, client->download_thumbnail(uri, {320, 240, ThumbnailMethod::scale, false},
                                       {.max_body_bytes = thumbnail_answer_cap}));
    ASSERT_TRUE(got) << got.error().detail;
    QImage image;
    ASSERT_TRUE(image.loadFromData(got->bytes.data(), static_cast<int>(got->bytes.size())));
    EXPECT_EQ(image.size(), QSize(320, 240));
    // The method and the animated flag must be sent as words in the query, not merely default to
    // the same result on the server.
    EXPECT_EQ(server.requests().back().query.at("method"), "scale");
    EXPECT_EQ(server.requests().back().query.at("animated"), "false");
}

TEST_F(MediaIt, FailedDownloadsSayHowTheyFailed) {
    const auto uri = store("image/png", png(8, 8));
    const auto path = download_path(uri);
    struct Case {
        const char* name;
        std::optional<testing::Fault> fault;
        std::size_t cap;
        ErrorKind kind;
        int status;
    };
    // A body of 5000 bytes is over the cap of 4096 whether or not its length is announced; without
    // a length the excess shows only while reading. The first three cases keep status 200, because
    // the headers arrived well before the body failed. The last two never get as far as media and
    // carry the server's own status.
    const Case cases[] = {
        {"over the cap", fault::OversizedBody{5000}, 4096, ErrorKind::body_too_large, 200},
        {"over the cap, no length", fault::OversizedBody{5000, false}, 4096,
         ErrorKind::body_too_large, 200},
        {"truncated", fault::TruncatedBody{1000, 100}, 4096, ErrorKind::transport, 200},
        {"rate limited", fault::RateLimit{2s}, 4096, ErrorKind::http, 429},
        {"server error", fault::ServerError{502}, 4096, ErrorKind::http, 502},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.add_fault({.fault = *c.fault, .path = path});
        const auto got = download(uri, {.max_body_bytes = c.cap});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind) << got.error().detail;
        EXPECT_EQ(got.error().http_status, c.status);
    }
    // This URI is well formed but nothing was stored under it, so the refusal comes from the
    // server, with its error code passed on.
    const auto missing = download(*ContentUri::parse("mxc://" + server.server_name() + "/gone"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().http_status, 404);
    EXPECT_EQ(missing.error().errcode, "M_NOT_FOUND");

    // Encoding the same image again gives the same bytes, so this cap equals the stored size. The
    // limit is inclusive: only a body longer than the cap is refused.
    const auto exact = download(uri, {.max_body_bytes = png(8, 8).size()});
    EXPECT_TRUE(exact) << "a body of exactly the cap is whole";
}

TEST_F(MediaIt, AStalledBodyEndsAfterTheIdleTimeNotTheRequestsLimit) {
    const auto uri = store("image/png", png(64, 64));
    // With an hour between pieces the body cannot move again within the idle time of 1 s, while
    // the limit for the whole request is set far off at 60 s.
    server.add_fault({.fault = fault::SlowBody{100, 1h}, .path = download_path(uri)});
    const auto got = download(uri, {.timeout = 60s, .idle_timeout = 1s});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::timeout);

    // A slow body that keeps moving is not idle.
    server.add_fault({.fault = fault::SlowBody{200, 100ms}, .path = download_path(uri)});
    // Each pause of 100 ms is a tenth of the idle time, so the download goes on however many
    // pauses it takes, as long as the total stays under 60 s.
    EXPECT_TRUE(download(uri, {.timeout = 60s, .idle_timeout = 1s}));
}

TEST_F(MediaIt, TheServersContentTypeIsReportedNotTrusted) {
    const auto uri = store("image/png", png(8, 8));
    // The stored type is image/png and only the header is altered. The client hands on what the
    // server said together with the unchanged bytes, so a caller must not take content_type as
    // proof of what the bytes are.
    server.add_fault({.fault = fault::WrongContentType{"text/html"}, .path = download_path(uri)});
    const auto got = download(uri);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->content_type, "text/html");
    EXPECT_EQ(text_of(got->bytes), png(8, 8));
}

TEST_F(MediaIt, AnEncryptedFileIsOpenedOnlyWithItsHash) {
    const std::string plain = png(30, 30);
    auto media = testing::encrypt_media(plain);
    // The URI exists only once the ciphertext is stored, so it is filled in before the description
    // is parsed.
    media.file["url"] = store("application/octet-stream", media.ciphertext).str();
    const auto file = parse_encrypted_file(media.file);
    ASSERT_TRUE(file);
    const auto got = download(*file);
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(text_of(got->bytes), plain);

    // The server hands out other bytes under the same URI.
    std::string changed = media.ciphertext;
    // One flipped bit leaves the length as it was, so only the hash in the file's description can
    // tell the two bodies apart.
    changed[10] ^= 0x20;
    server.add_fault(
        {.fault = fault::CannedResponse{{.status = 200, .headers = {}, .body = changed}},
         .path = download_path(file->url)});
    // The same parsed file is used again: key, IV and expected hash are those that worked a moment
    // ago, and only the body differs.
    const auto refused = download(*file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::bad_response);
}

TEST_F(MediaIt, UploadsTheServerRefusesFail) {
    server.with_state([](testing::HomeserverState& state) { state.data.upload_size = 10; });
    // Eleven bytes are one more than the limit of 10 just set.
    const std::vector<std::uint8_t> data(11, 'x');
    const auto refused =
        testing::run_awaitable(io, client->upload_media(data, "text/plain", std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().http_status, 413);
    EXPECT_EQ(refused.error().errcode, "M_TOO_LARGE");

    // The status says success, but an https address is not a media URI, so the upload must fail
    // instead of returning something that cannot be downloaded.
    server.add_fault({.fault = fault::CannedResponse{{.status = 200,
                                                      .headers = {},
                                                      .body = R"({"content_uri":"https://x/y"})"}},
                      .path = "/_matrix/media/v3/upload"});
    // Only the first 5 of the 11 bytes are sent, which keeps this upload under the limit of 10, so
    // size plays no part in the error.
    const auto bad =
        testing::run_awaitable(io, client->upload_media({data.data(), 5}, "text/plain", {}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::bad_response);
}

} // namespace
} // namespace pomeli::mx
