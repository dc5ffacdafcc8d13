// The file names and directories of attachment files: safe base names from what a sender wrote,
// the fixed list of videos the opener gets, and the clearing of `video-tmp`.
#include "zidaru-zozado/src/media/video_file.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace pomeli::engine {
namespace {

namespace fs = std::filesystem;

TEST(SafeBaseNameTest, ASendersFileNameNeverLeavesItsDirectory) {
    std::string accents;
    for (int i = 0; i < 200; ++i)
        accents += "é";
    struct Case {
        const char* name;
        std::string given;
        std::string want;
    };
    const Case cases[] = {
        {"a plain name", "relazione.pdf", "relazione.pdf"},
        {"climbing out", "../../.bashrc", "bashrc"},
        {"an absolute path", "/etc/passwd", "passwd"},
        {"a Windows path", "C:\\Users\\anna\\foto.png", "foto.png"},
        {"control characters", std::string("a\nb\x7f\x01.txt"), "ab.txt"},
        {"only dots", "..", "allegato"},
        {"a directory", "cartella/", "allegato"},
        {"nothing", "", "allegato"},
        {"a leading space kept", " spazio.txt", " spazio.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_base_name(c.given), c.want);
    }
    // 400 bytes of two-byte letters: cut to fit, never inside a letter.
    const auto cut = safe_base_name(accents);
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_EQ(cut, accents.substr(0, 254));
}

TEST(VideoExtensionTest, OnlyTheListedVideoTypesWhole) {
    struct Case {
        const char* type;
        std::optional<std::string_view> want;
    };
    const Case cases[] = {
        {"video/mp4", "mp4"},
        {"video/webm", "webm"},
        {"video/quicktime", "mov"},
        {"video/x-matroska", "mkv"},
        {"VIDEO/MP4", std::nullopt},
        {"video/mp4; codecs=avc1", std::nullopt},
        {"audio/mp4", std::nullopt},
        {"video/x-flv", std::nullopt},
        {"application/x-sh", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(video_extension(c.type), c.want);
    }
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

TEST(PrepareVideoTmpTest, MadePrivateAndClearedOfFilesOnly) {
    testing::TempDir dir;
    const auto made = prepare_video_tmp(dir.path());
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, dir.path() / "video-tmp");
    EXPECT_EQ(mode_of(*made), 0700u);

    touch(*made / "4242-0.mp4");
    touch(*made / "4242-1.webm");
    fs::create_directory(*made / "sub");
    touch(*made / "sub" / "kept");
    fs::permissions(*made, fs::perms(0755));
    const auto again = prepare_video_tmp(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(mode_of(*again), 0700u);
    EXPECT_FALSE(fs::exists(*made / "4242-0.mp4"));
    EXPECT_FALSE(fs::exists(*made / "4242-1.webm"));
    EXPECT_TRUE(fs::exists(*made / "sub" / "kept"));
}

TEST(PrepareVideoTmpTest, ALinkInItsPlaceIsNotFollowed) {
    testing::TempDir dir;
    fs::create_directory(dir / "elsewhere");
    touch(dir / "elsewhere" / "precious");
    fs::create_directory(dir / "video");
    fs::create_directory_symlink(dir / "elsewhere", dir / "video" / "video-tmp");
    EXPECT_FALSE(prepare_video_tmp(dir / "video"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "precious"));
    EXPECT_FALSE(prepare_video_tmp(dir / "missing"));
}

} // namespace
} // namespace pomeli::engine
