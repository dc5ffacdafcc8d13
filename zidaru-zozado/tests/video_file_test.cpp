// The file names and directories of attachment files: safe base names from what a sender wrote,
// the fixed list of videos and sounds the opener gets, and the clearing of `video-tmp`.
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
    // The last component after either kind of slash is kept, then control bytes and leading dots
    // go: "../../.bashrc" gives ".bashrc", then "bashrc". A name with nothing left, such as ".."
    // or "cartella/", becomes "allegato".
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
    // Each letter takes two bytes in UTF-8, so a clean cut falls on an even size: 127 letters make
    // 254 bytes, while a 128th would make 256, over the 255 bytes that common Linux file systems
    // allow a name.
    EXPECT_EQ(cut.size(), 254u);
    // The size alone would also pass for altered bytes; this shows that the result is an untouched
    // prefix.
    EXPECT_EQ(cut, accents.substr(0, 254));
}

// Only a type of the message's own kind, whole and byte for byte: a sender's "audio" that says
// it is a video, or the other way round, never reaches the opener.
TEST(OpenerExtensionTest, OnlyTheListedTypesOfTheMessagesKind) {
    struct Case {
        const char* kind;
        const char* type;
        std::optional<std::string_view> want;
    };
    // Different types may share an extension, as "audio/ogg" and "audio/opus" do, and webm is
    // accepted under both kinds, each with its own prefix.
    const Case cases[] = {
        {"m.video", "video/mp4", "mp4"},
        {"m.video", "video/webm", "webm"},
        {"m.video", "video/quicktime", "mov"},
        {"m.video", "video/x-matroska", "mkv"},
        {"m.audio", "audio/ogg", "ogg"},
        {"m.audio", "audio/opus", "ogg"},
        {"m.audio", "audio/mpeg", "mp3"},
        {"m.audio", "audio/mp4", "m4a"},
        {"m.audio", "audio/aac", "m4a"},
        {"m.audio", "audio/wav", "wav"},
        {"m.audio", "audio/x-wav", "wav"},
        {"m.audio", "audio/flac", "flac"},
        {"m.audio", "audio/webm", "webm"},
        {"m.video", "VIDEO/MP4", std::nullopt},
        {"m.video", "video/mp4; codecs=avc1", std::nullopt},
        {"m.audio", "audio/mpeg; rate=44100", std::nullopt},
        {"m.video", "audio/mp4", std::nullopt},
        {"m.video", "audio/ogg", std::nullopt},
        {"m.audio", "video/mp4", std::nullopt},
        {"m.audio", "video/webm", std::nullopt},
        {"m.video", "video/x-flv", std::nullopt},
        {"m.audio", "audio/x-ms-wma", std::nullopt},
        {"m.audio", "application/x-sh", std::nullopt},
        {"m.file", "audio/ogg", std::nullopt},
        {"m.image", "video/mp4", std::nullopt},
        {"m.audio", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The kind belongs in the trace because the same type recurs with different outcomes:
        // "video/mp4" is listed under three kinds.
        SCOPED_TRACE(std::string(c.kind) + " " + c.type);
        // An empty optional equals only another empty one, so a refusal returned as an empty
        // string would fail here.
        EXPECT_EQ(opener_extension(c.kind, c.type), c.want);
    }
}

// Masks off the file type, so a private directory's 040700 compares as 0700, while setuid, setgid
// and sticky bits still show. If stat fails, the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The temporary stream closes at the end of the statement, so the file is complete before the
// caller goes on.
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
    // A subdirectory with a file in it shows that clearing removes the plain files but doesn't
    // descend.
    fs::create_directory(*made / "sub");
    touch(*made / "sub" / "kept");
    // Loosened on purpose: the 0700 checked below must then come from the second call, not be left
    // over from the first.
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
    // The target comes first, then the link, which sits exactly where the function would make its
    // directory.
    fs::create_directory_symlink(dir / "elsewhere", dir / "video" / "video-tmp");
    EXPECT_FALSE(prepare_video_tmp(dir / "video"));
    // Refusing isn't enough: the file behind the link must also survive.
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "precious"));
    // A parent that doesn't exist is a failure too; it isn't created on the way.
    EXPECT_FALSE(prepare_video_tmp(dir / "missing"));
}

} // namespace
} // namespace pomeli::engine
