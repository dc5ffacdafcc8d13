// Avatar files: the write through a temporary name, pruning beyond the file limit, thumbnail
// decoding under its limits, and the retry rule of failed downloads.
#include "zidaru-zozado/src/profile/avatar_files.hpp"

#include "testing/temp_dir.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <string>

namespace pomeli::engine {
namespace {

using testing::TempDir;

// A view and not a copy, so the text must outlive the call it is passed to; the string literals
// used here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sets access and modification time alike, down to the nanosecond, so a test decides which file is
// oldest instead of depending on how fast files are written. A symbolic link would be changed
// itself, not its target.
void set_mtime(const std::filesystem::path& path, time_t seconds, long nanoseconds = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A set compares by content, so the order in which the directory lists its entries does not
// matter.
std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

std::vector<std::uint8_t> encode(const QImage& image, const char* format) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return {data.begin(), data.end()};
}

class AvatarFilesTest : public ::testing::Test {
  protected:
    TempDir temp;
    AvatarFiles files;
    // Names the directory without creating it. The first test needs the write to do that; those
    // that plant files make it themselves.
    void SetUp() override { files.avatar_dir = temp / "account-1-avatars"; }
};

TEST_F(AvatarFilesTest, WriteCreatesThePrivateDirectoryAndReplacesAnOlderFile) {
    ASSERT_TRUE(write_avatar_file(files, "example.org-abc", bytes_of("first")));
    EXPECT_EQ(testing::mode_of(files.avatar_dir), 0700u);
    EXPECT_EQ(testing::mode_of(files.avatar_dir / "example.org-abc"), 0600u);
    ASSERT_TRUE(write_avatar_file(files, "example.org-abc", bytes_of("second")));
    EXPECT_EQ(testing::read_file(files.avatar_dir / "example.org-abc"), "second");
    // One entry after two writes: the temporary name of each was renamed or removed.
    EXPECT_EQ(names_in(files.avatar_dir), std::set<std::string>{"example.org-abc"});
}

TEST_F(AvatarFilesTest, NamesThatCouldLeaveTheDirectoryAreRefused) {
    // The last name is given with its length, 3, so the zero byte inside stays part of it. Built
    // from a plain C string it would end at "a" and be a valid name.
    const std::string_view names[] = {
        "", ".", "..", "../escape", "a/b", ".hidden", std::string_view("a\0b", 3)};
    for (std::string_view name : names) {
        SCOPED_TRACE(std::string(name));
        auto written = write_avatar_file(files, name, bytes_of("x"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), std::errc::invalid_argument);
    }
    // "../escape" would have landed here, one level above the avatar directory.
    EXPECT_FALSE(std::filesystem::exists(temp / "escape"));
}

TEST_F(AvatarFilesTest, TheFileBeyondTheLimitRemovesExactlyTheOldest) {
    testing::make_dir(files.avatar_dir);
    // Fills the directory exactly to its limit of 512, with times from 2000 to 2511 seconds. The
    // files are planted directly, so nothing is pruned yet.
    for (int i = 0; i < 512; ++i) {
        const auto path = files.avatar_dir / ("f" + std::to_string(i));
        testing::write_file(path, "x");
        set_mtime(path, 2000 + i);
    }
    // Makes a file from the middle the oldest, at 1000 seconds. Pruning by name or by order of
    // creation would pick another one.
    set_mtime(files.avatar_dir / "f300", 1000, 5);
    ASSERT_TRUE(write_avatar_file(files, "newest", bytes_of("y")));
    auto names = names_in(files.avatar_dir);
    // 512 planted plus one written makes 513, so exactly one had to go.
    EXPECT_EQ(names.size(), 512u);
    EXPECT_FALSE(names.contains("f300"));
    EXPECT_TRUE(names.contains("newest"));
}

TEST_F(AvatarFilesTest, EqualTimesAreBrokenByPath) {
    files.max_files = 2;
    testing::make_dir(files.avatar_dir);
    // Both get the same time to the nanosecond. With a limit of two the third file pushes one out,
    // and it must be the one whose path sorts first, tie-a, although tie-b was created before it.
    for (std::string_view name : {"tie-b", "tie-a"}) {
        testing::write_file(files.avatar_dir / name, "x");
        set_mtime(files.avatar_dir / name, 1000, 7);
    }
    ASSERT_TRUE(write_avatar_file(files, "newest", bytes_of("y")));
    EXPECT_EQ(names_in(files.avatar_dir), (std::set<std::string>{"tie-b", "newest"}));
}

TEST_F(AvatarFilesTest, ThumbnailsDecodeToRgbaWithinTheLimits) {
    QImage image(40, 30, QImage::Format_RGB32);
    // Three different values, so swapped colour channels would show in the checks below.
    image.fill(QColor(10, 20, 30));
    auto decoded = decode_avatar_thumbnail(encode(image, "PNG"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 40u);
    EXPECT_EQ(decoded->height, 30u);
    // 40 * 30 * 4 = 4800 bytes: the rows follow one another without padding.
    ASSERT_EQ(decoded->rgba.size(), 40u * 30u * 4u);
    EXPECT_EQ(decoded->rgba[0], 10);
    EXPECT_EQ(decoded->rgba[1], 20);
    EXPECT_EQ(decoded->rgba[2], 30);
    // The source format has no transparency, so alpha must come out fully opaque.
    EXPECT_EQ(decoded->rgba[3], 255);

    // 512 by 512 is the largest size allowed; the next test shows that 513 on one side is too
    // much.
    EXPECT_TRUE(decode_avatar_thumbnail(encode(QImage(512, 512, QImage::Format_RGB32), "JPEG")));
}

TEST_F(AvatarFilesTest, OversizedOrBrokenPicturesGiveNoImage) {
    EXPECT_FALSE(decode_avatar_thumbnail(encode(QImage(513, 100, QImage::Format_RGB32), "PNG")));
    EXPECT_FALSE(decode_avatar_thumbnail(encode(QImage(100, 513, QImage::Format_RGB32), "GIF")));
    EXPECT_FALSE(decode_avatar_thumbnail(bytes_of("not a picture at all")));
    EXPECT_FALSE(decode_avatar_thumbnail({}));
    auto png = encode(QImage(64, 64, QImage::Format_RGB32), "PNG");
    // The header survives the cut and still states 64 by 64, so the size check passes and the
    // missing pixel data has to be noticed.
    png.resize(png.size() / 2);
    EXPECT_FALSE(decode_avatar_thumbnail(png));
}

TEST(RetryableHttpErrorTest, OnlyTransportFailuresAndServerTroubleAreRetried) {
    using Kind = HttpFailure::Kind;
    struct Case {
        HttpFailure failure;
        bool want;
    };
    // The rows sit on both sides of each border: 499 and 500, 599 and 600. 429 is retried although
    // it lies below 500. The last row shows that the kind counts before the number: 503 is not
    // retried when the answer was not HTTP.
    const Case cases[] = {
        {{Kind::transport, 0}, true},   {{Kind::status, 429}, true},  {{Kind::status, 500}, true},
        {{Kind::status, 599}, true},    {{Kind::status, 404}, false}, {{Kind::status, 600}, false},
        {{Kind::status, 499}, false},   {{Kind::status, 413}, false}, {{Kind::not_http, 0}, false},
        {{Kind::not_http, 503}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.status);
        EXPECT_EQ(is_retryable_http_error(c.failure), c.want);
    }
}

} // namespace
} // namespace pomeli::engine
