// The fixture homeserver's media repository as a client sees it: uploads read back, thumbnails
// made to the asked box, the create-then-upload pair's rules, and the media faults.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <chrono>
#include <string>

namespace pomeli::testing {
namespace {

using namespace std::chrono_literals;

// Each test starts its own homeserver with one logged-in client and compares replies with bytes it
// made itself. Media enters either by an HTTP upload, where uploading is the point, or through
// store(), which writes straight into the server's state when only reading back matters. Both ways
// give an mxc URI, and media_path() turns it into the tail that the download and thumbnail paths
// share. Pictures are encoded and measured in memory with Qt, so the tests need no image files.
// Limits and faults set by a test go away with its fixture object.
const std::string v1 = "/_matrix/client/v1/media";
const std::string upload_path = "/_matrix/media/v3/upload";

// The format must be named, since a buffer has no file suffix for Qt to guess it from. The
// returned string is a copy of its own and keeps zero bytes, which encoded images contain.
std::string encode(const QImage& image, const char* format) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return data.toStdString();
}

std::string picture(int width, int height, const char* format = "PNG") {
    QImage image(width, height, QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels, so without the fill the picture's contents would be
    // undefined.
    image.fill(Qt::darkCyan);
    return encode(image, format);
}

QImage decode(const std::string& bytes) {
    QImage image;
    // No format is passed, so Qt detects it from the bytes. Bytes it can't read leave a null image
    // of width and height 0, which then fails the size checks.
    image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                       static_cast<int>(bytes.size()));
    return image;
}

// "mxc://server/id" to "server/id".
std::string media_path(const std::string& uri) {
    return uri.substr(6);
}

class FixtureMediaTest : public ::testing::Test {
  protected:
    std::string store(std::string type, std::string bytes,
                      std::optional<std::string> name = std::nullopt) {
        std::string uri;
        // The lambda fills `uri` by reference, so this relies on with_state having run it before
        // returning.
        server.with_state([&](HomeserverState& state) {
            uri = store_media(state, std::move(type), std::move(bytes), std::move(name));
        });
        return uri;
    }

    // The server is declared before the client because members are built in this order and
    // destroyed in reverse, so alice never outlives the server she was given.
    FixtureHomeserver server;
    UserClient alice{server, "alice"};
};

TEST_F(FixtureMediaTest, AnUploadIsDownloadedAsItWasSent) {
    const std::string bytes = picture(40, 30);
    const auto uploaded = alice.call({.method = "POST",
                                      .path = upload_path + "?filename=cat%20photo.png",
                                      .body = bytes,
                                      .headers = {"Content-Type: image/png"}});
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    const std::string uri = uploaded.json_body().value("content_uri", "");
    ASSERT_TRUE(uri.starts_with("mxc://" + server.server_name() + "/")) << uri;

    auto got = alice.get(v1 + "/download/" + media_path(uri));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, bytes);
    EXPECT_EQ(got.header("content-type"), "image/png");
    // The name was sent as "cat%20photo.png" in the query and comes back decoded, with a plain
    // space inside the quotes.
    EXPECT_EQ(got.header("content-disposition"), "inline; filename=\"cat photo.png\"");

    // A file name at the end of the download path replaces the stored one in the header.
    got = alice.get(v1 + "/download/" + media_path(uri) + "/other.png");
    EXPECT_EQ(got.header("content-disposition"), "inline; filename=\"other.png\"");

    // HTML must be offered as an attachment, so that a browser saves it instead of running its
    // script. It's stored without a name, hence the bare header value.
    const auto html = store("text/html", "<script></script>");
    EXPECT_EQ(alice.get(v1 + "/download/" + media_path(html)).header("content-disposition"),
              "attachment");
}

TEST_F(FixtureMediaTest, DownloadsAnswerErrorsAsAServerDoes) {
    const auto uri = store("image/png", picture(4, 4));
    struct Case {
        const char* name;
        std::string path;
        // No value means the request is made as alice; an empty string means it's made without a
        // login. The loop tells only these two apart.
        std::optional<std::string> token;
        long status;
        const char* errcode;
    };
    const Case cases[] = {
        {"no token", v1 + "/download/" + media_path(uri), "", 401, "M_MISSING_TOKEN"},
        {"unknown id",
         v1 + "/download/" + server.server_name() + "/nothing",
         {},
         404,
         "M_NOT_FOUND"},
        {"other server", v1 + "/download/elsewhere.example/media1", {}, 404, "M_NOT_FOUND"},
        {"thumbnail without size",
         v1 + "/thumbnail/" + media_path(uri),
         {},
         400,
         "M_MISSING_PARAM"},
        {"unknown method",
         v1 + "/thumbnail/" + media_path(uri) + "?width=9&height=9&method=x",
         {},
         400,
         "M_INVALID_PARAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Call call{.path = c.path};
        if (c.token && c.token->empty())
            call.access_token = std::string();
        // The request without a login goes through a bare HttpsClient, given the server's CA
        // certificate to check it against, and so doesn't involve alice's session.
        const auto reply = c.token && c.token->empty()
                               ? HttpsClient(server.ca_pem()).call(server.base_url(), call)
                               : alice.call(call);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.json_body().value("errcode", ""), c.errcode);
    }
}

TEST_F(FixtureMediaTest, ThumbnailsFitOrFillTheAskedBox) {
    struct Case {
        int width, height;
        const char* format;
        std::string query;
        int want_width, want_height;
        const char* want_type;
    };
    // Scaling keeps the proportions: 400x300 into 100x100 shrinks by 4 to 100x75. Cropping fills
    // the box: by the height, 300 to 96, the width becomes 128 and is cut to 96. Nothing is
    // enlarged, so 50x40 stays as it is and 1000x10 cropped to 96x96 keeps its height of 10.
    const Case cases[] = {
        {400, 300, "PNG", "width=320&height=240&method=scale", 320, 240, "image/png"},
        {400, 300, "PNG", "width=100&height=100&method=scale", 100, 75, "image/png"},
        {400, 300, "PNG", "width=96&height=96&method=crop", 96, 96, "image/png"},
        {50, 40, "PNG", "width=320&height=240&method=scale", 50, 40, "image/png"},
        {1000, 10, "JPEG", "width=96&height=96&method=crop", 96, 10, "image/jpeg"},
        {64, 64, "WEBP", "width=32&height=32", 32, 32, "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " of " + std::to_string(c.width) + "x" + std::to_string(c.height));
        // The std::string makes this compare text rather than pointers. The WEBP case takes the
        // second branch, so its bytes are stored under image/png.
        const auto uri = store(c.format == std::string("JPEG") ? "image/jpeg" : "image/png",
                               picture(c.width, c.height, c.format));
        const auto reply = alice.get(v1 + "/thumbnail/" + media_path(uri) + "?" + c.query);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("content-type"), c.want_type);
        const QImage got = decode(reply.body);
        EXPECT_EQ(got.width(), c.want_width);
        EXPECT_EQ(got.height(), c.want_height);
    }
    // The media exists but can't be made into a thumbnail, so the answer is 400 and not the 404 of
    // an unknown ID.
    const auto text = store("text/plain", "not a picture");
    EXPECT_EQ(alice.get(v1 + "/thumbnail/" + media_path(text) + "?width=9&height=9").status, 400);
}

TEST_F(FixtureMediaTest, UploadsOverTheServersLimitAreRefused) {
    // The limit is inclusive: with 100 set, a body of 101 bytes is refused and one of exactly 100
    // is taken.
    server.with_state([](HomeserverState& state) { state.data.upload_size = 100; });
    auto reply = alice.call({.method = "POST", .path = upload_path, .body = std::string(101, 'x')});
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.json_body().value("errcode", ""), "M_TOO_LARGE");
    // A header name with nothing after the colon makes libcurl leave out the header it would add
    // by itself. The upload then has no type, and the download must fall back to
    // application/octet-stream.
    reply = alice.call({.method = "POST",
                        .path = upload_path,
                        .body = std::string(100, 'x'),
                        .headers = {"Content-Type:"}});
    EXPECT_EQ(reply.status, 200);
    const auto uri = reply.json_body().value("content_uri", "");
    EXPECT_EQ(alice.get(v1 + "/download/" + media_path(uri)).header("content-type"),
              "application/octet-stream");
}

TEST_F(FixtureMediaTest, ACreatedIdTakesOneUploadFromItsCreator) {
    const auto created = alice.post("/_matrix/media/v1/create", nlohmann::json::object());
    ASSERT_EQ(created.status, 200);
    const auto uri = created.json_body().value("content_uri", "");
    const auto put_path = "/_matrix/media/v3/upload/" + media_path(uri);
    EXPECT_EQ(alice.get(v1 + "/download/" + media_path(uri)).status, 404) << "nothing uploaded";

    UserClient bob{server, "bob"};
    // Bob's refused upload must not use up the ID, which alice's first PUT right after it proves
    // by succeeding.
    EXPECT_EQ(bob.call({.method = "PUT", .path = put_path, .body = "x"}).status, 403);
    const auto first = alice.call({.method = "PUT",
                                   .path = put_path,
                                   .body = "hello",
                                   .headers = {"Content-Type: text/plain"}});
    EXPECT_EQ(first.status, 200);
    const auto again = alice.call({.method = "PUT", .path = put_path, .body = "other"});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.json_body().value("errcode", ""), "M_CANNOT_OVERWRITE_MEDIA");
    // The refused second upload left the first body in place.
    EXPECT_EQ(alice.get(v1 + "/download/" + media_path(uri)).body, "hello");
}

TEST_F(FixtureMediaTest, MediaFaultsChangeOnlyWhatTheyName) {
    const auto uri = store("image/png", picture(30, 30));
    const auto path = v1 + "/download/" + media_path(uri);
    // Read before any fault is added, as the reference for the faulty downloads below.
    const auto bytes = alice.get(path).body;

    server.add_fault({.fault = fault::WrongContentType{"text/html"}, .path = path});
    auto reply = alice.get(path);
    EXPECT_EQ(reply.header("content-type"), "text/html");
    EXPECT_EQ(reply.body, bytes);

    // The body comes in steps of 10 bytes with 5 ms between them, so 200 bytes would take about a
    // tenth of a second. Slow delivery alone must not change or cut the body.
    server.add_fault({.fault = fault::SlowBody{10, 5ms}, .path = path});
    reply = alice.get(path);
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.body, bytes);

    // A body that stalls after its first step: the head and that step arrive, then nothing.
    server.add_fault({.fault = fault::SlowBody{10, 1h}, .path = path});
    // Half a second is far below the hour's pause, so it's the client that gives up. It still
    // holds the status and the first 10 bytes it received.
    reply = alice.call({.path = path, .timeout_ms = 500});
    EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, bytes.substr(0, 10));
    // The server has to notice that the client is gone without waiting for the next step, an hour
    // away.
    EXPECT_TRUE(server.wait_for_open_connections(0, 10s)) << "the stalled connection is freed";
}

} // namespace
} // namespace pomeli::testing
