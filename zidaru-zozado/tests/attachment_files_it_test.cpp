// Video files for the opener and saved attachments through the media loop, against the fixture
// homeserver: the file written and its path, encrypted videos decrypted, the codes of what is
// refused, saves beside an existing file that replace it only once complete, and cancellation.
#include "zidaru-zozado/src/media/video_file.hpp"

#include "zidaru-zozado/tests/support/media_loop_harness.hpp"

#include "testing/encrypted_media.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fault = testing::fault;
namespace fs = std::filesystem;

// 300 KiB of one letter and then a different ending, 307200 + 7 = 307207 bytes: a copy that lost
// its last piece cannot compare equal.
const std::string movie = std::string(300 * 1024, 'm') + "the end";

// Reads the raw bytes in one go. A file that cannot be opened reads as an empty string, so a
// missing file shows up as a failed comparison and not as an exception.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Replaces whatever the file held. The stream is a temporary, closed at the end of the statement,
// so the text can be read back from the next line on. The parent directory has to exist already.
void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Builds the content of a media event. Without a type, "info" stays an empty object, so the
// mimetype is absent rather than empty. Tests of encrypted media erase "url" afterwards and put a
// "file" object in its place.
json message(const char* msgtype, const std::string& uri, std::optional<std::string> type,
             const std::string& name = "clip") {
    json content = {{"msgtype", msgtype}, {"body", name}, {"url", uri}, {"info", json::object()}};
    if (type)
        content["info"]["mimetype"] = *type;
    return content;
}

// Every entry of a directory: a save must leave nothing of its own behind but its file.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // A directory is iterated in no promised order; sorting lets the tests compare with a fixed
    // list.
    std::ranges::sort(names);
    return names;
}

// Turns the loop's request and answer exchange into plain calls that return an outcome. A test
// calls start() itself, because some must prepare the disk before the loop runs or start it
// without a video directory.
class AttachmentFilesIt : public ::testing::Test, protected test::MediaLoopHarness {
  protected:
    // Asks for one video and waits for the answer. A missing answer, or one of another kind, fails
    // the test on the spot and comes back as an error, so callers need not tell the two apart from
    // a refusal.
    std::expected<fs::path, MediaFailure> video(const std::string& event_id) {
        auto answer = ask(media_request::VideoFile{ticket(), event_id});
        // The kind is checked first because std::get would throw on another alternative and hide
        // which request went wrong.
        if (!answer || !std::holds_alternative<media_result::VideoFileReady>(*answer)) {
            ADD_FAILURE() << "no video answer";
            return std::unexpected(MediaFailure::other);
        }
        EXPECT_EQ(std::get<media_result::VideoFileReady>(*answer).event_id, event_id);
        return std::get<media_result::VideoFileReady>(*answer).outcome;
    }

    // Saves one attachment and waits until the job reports back. The destination may be a
    // directory or a full path. A caller that wants to cancel passes its own ticket; the default
    // one has no cancel flag, and that is how it is told apart and replaced by a fresh one.
    std::expected<void, MediaFailure> save(const std::string& event_id, fs::path destination,
                                           RequestTicket t = {}) {
        if (!t.cancel)
            t = ticket();
        auto answer = ask(media_request::BackgroundFetch{t, event_id, "", std::move(destination)});
        if (!answer || !std::holds_alternative<media_result::BackgroundFetchDone>(*answer)) {
            ADD_FAILURE() << "no save answer";
            return std::unexpected(MediaFailure::other);
        }
        const auto& done = std::get<media_result::BackgroundFetchDone>(*answer);
        EXPECT_EQ(done.event_id, event_id);
        // Saves run as jobs of their own, so the number shows that this answer belongs to this
        // request.
        EXPECT_EQ(done.ticket.number, t.number);
        return done.outcome;
    }

    // May be called again within a test: create_directories accepts a directory that is already
    // there. The local name hides the harness's directory, hence the explicit this.
    fs::path downloads() {
        const auto dir = this->dir / "Downloads";
        fs::create_directories(dir);
        return dir;
    }
};

TEST_F(AttachmentFilesIt, AVideoIsWrittenToANewPrivateFileForTheOpener) {
    start();
    const auto plain = post(message("m.video", store(movie, "video/mp4"), "video/mp4"));
    auto sealed = testing::encrypt_media(movie);
    // The server stores ciphertext under a neutral type, so the .webm ending expected further down
    // has to come from the type in the message.
    sealed.file["url"] = store(sealed.ciphertext, "application/octet-stream");
    json encrypted = message("m.video", "", "video/webm");
    // An encrypted event carries its address inside "file", next to the key and the hash, and has
    // no "url" of its own.
    encrypted.erase("url");
    encrypted["file"] = sealed.file;
    const auto secret = post(encrypted);

    const auto first = video(plain);
    ASSERT_TRUE(first) << static_cast<int>(first.error());
    EXPECT_EQ(first->parent_path(), video_dir() / "video-tmp");
    // File names begin with the number of the running process and a dash: process 4711 would write
    // names starting with "4711-".
    const std::string prefix = std::to_string(::getpid()) + "-";
    EXPECT_TRUE(first->filename().string().starts_with(prefix));
    EXPECT_EQ(first->extension(), ".mp4");
    EXPECT_EQ(read(*first), movie);
    struct stat st {};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. What is left must be read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto second = video(secret);
    ASSERT_TRUE(second) << static_cast<int>(second.error());
    EXPECT_EQ(second->extension(), ".webm");
    EXPECT_EQ(read(*second), movie) << "decrypted once its hash matched";
    EXPECT_NE(*first, *second);
}

TEST_F(AttachmentFilesIt, AVoiceNoteOrAnAudioFileIsWrittenForTheOpenerLikeAVideo) {
    start();
    // The message says audio/opus while the server stores audio/ogg; the file is still expected to
    // end in .ogg.
    const auto voice = post(message("m.audio", store(movie, "audio/ogg"), "audio/opus"));
    const auto song = post(message("m.audio", store(movie, "audio/mpeg"), "audio/mpeg"));
    for (const auto& [event, extension] : {std::pair{voice, ".ogg"}, std::pair{song, ".mp3"}}) {
        SCOPED_TRACE(extension);
        const auto file = video(event);
        ASSERT_TRUE(file) << static_cast<int>(file.error());
        EXPECT_EQ(file->parent_path(), video_dir() / "video-tmp");
        EXPECT_EQ(file->extension(), extension);
        EXPECT_EQ(read(*file), movie);
        struct stat st {};
        ASSERT_EQ(::stat(file->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(AttachmentFilesIt, OnlyListedVideosAndSoundsGoToTheOpener) {
    start();
    const auto uri = store(movie, "video/mp4");
    auto sealed = testing::encrypt_media(movie);
    // Flipping one bit keeps the length, the key and the stated hash as they were, so the hash
    // comparison is what has to catch it.
    sealed.ciphertext[0] ^= 1;
    sealed.file["url"] = store(sealed.ciphertext, "application/octet-stream");
    json tampered = message("m.video", "", "video/mp4");
    tampered.erase("url");
    tampered["file"] = sealed.file;
    json huge = message("m.video", uri, "video/mp4");
    // Just the declared size is one byte over the limit. The stored file is still the small movie,
    // so the refusal must come from the declaration and not from counting received bytes.
    huge["info"]["size"] = attachment_size_limit + 1;
    struct Case {
        const char* name;
        json content;
        MediaFailure want;
        // Whether the refusal may come after a download. Type and declared size are known from the
        // event, so those cases must not reach the server; a wrong hash shows once the bytes are
        // there.
        bool downloads;
    };
    // The rows built on the shared address point at media that can be downloaded, so nothing but
    // the message itself can explain their refusal.
    const Case cases[] = {
        {"a video type not on the list", message("m.video", uri, "video/x-flv"),
         MediaFailure::other, false},
        {"a video without a type", message("m.video", uri, std::nullopt), MediaFailure::other,
         false},
        {"a video calling itself a program", message("m.video", uri, "application/x-sh"),
         MediaFailure::other, false},
        {"an audio type not on the list", message("m.audio", uri, "audio/x-ms-wma"),
         MediaFailure::other, false},
        {"an audio message calling itself a video", message("m.audio", uri, "video/mp4"),
         MediaFailure::other, false},
        {"a video message calling itself a sound", message("m.video", uri, "audio/ogg"),
         MediaFailure::other, false},
        {"an audio message without a type", message("m.audio", uri, std::nullopt),
         MediaFailure::other, false},
        {"a file calling itself a video", message("m.file", uri, "video/mp4"), MediaFailure::other,
         false},
        {"declared over 256 MiB", huge, MediaFailure::too_large, false},
        {"an encrypted video whose hash differs", tampered, MediaFailure::other, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = post(c.content);
        // Forgets the requests of earlier rows, so the download count below belongs to this row
        // alone.
        server.clear_requests();
        const auto got = video(event);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        EXPECT_EQ(media_requests("download") > 0, c.downloads);
    }
    // The tampered video did get as far as a download, so this also shows that its bytes were not
    // left on disk.
    EXPECT_TRUE(names_in(video_dir() / "video-tmp").empty()) << "no partly written file";
}

TEST_F(AttachmentFilesIt, DecryptedVideosOfAnEarlierRunAreClearedAtTheStart) {
    // The leftover must be in place before start(), since clearing belongs to the loop's start.
    // Its name carries process number 1, as a file from another run would.
    fs::create_directories(video_dir() / "video-tmp");
    write(video_dir() / "video-tmp" / "1-0.mp4", "yesterday's secret");
    start();
    const auto event = post(message("m.video", store(movie, "video/mp4"), "video/mp4"));
    ASSERT_TRUE(video(event)); // the loop has surely started by its answer
    EXPECT_FALSE(fs::exists(video_dir() / "video-tmp" / "1-0.mp4"));
}

TEST_F(AttachmentFilesIt, WithoutAVideoDirectoryNoVideoIsWritten) {
    start(std::nullopt);
    const auto event = post(message("m.video", store(movie, "video/mp4"), "video/mp4"));
    // The event is one that succeeds when there is a directory, so the missing directory is the
    // sole reason for the error.
    const auto got = video(event);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MediaFailure::other);
}

TEST_F(AttachmentFilesIt, ASaveIntoADirectoryReplacesTheFileOfThatNameWhenComplete) {
    start();
    const auto dir = downloads();
    // An old file under the plain name, and a message whose name climbs two directories up. The
    // save must keep just the last part, "relazione.pdf", and replace this file instead of writing
    // outside Downloads.
    write(dir / "relazione.pdf", "the user's old report");
    const auto event = post(message("m.file", store(movie, "application/pdf"), "application/pdf",
                                    "../../relazione.pdf"));
    const auto done = save(event, dir);
    ASSERT_TRUE(done) << static_cast<int>(done.error());
    EXPECT_EQ(read(dir / "relazione.pdf"), movie);
    // A single entry means that the temporary file of the save is gone and that the old report was
    // not kept under a second name.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"relazione.pdf"});

    // A path the user chose is written as it stands, images and videos as well as files.
    const auto picture =
        post(message("m.image", store(std::string("png bytes"), "image/png"), "image/png"));
    // The destination is a full path here, so the name in the message, "clip", plays no part.
    ASSERT_TRUE(save(picture, dir / "scelto.png"));
    EXPECT_EQ(read(dir / "scelto.png"), "png bytes");
}

TEST_F(AttachmentFilesIt, AFailedSaveLeavesTheUsersFileAsItWas) {
    start();
    const auto dir = downloads();
    write(dir / "keep.bin", "original");
    // A directory with a file in it, standing where a save would like to put its own. The inner
    // file would reveal an attempt to clear the way.
    fs::create_directory(dir / "taken");
    write(dir / "taken" / "inside", "kept");
    const auto uri = store(movie, "application/octet-stream");
    // The fault is given the full 307207 bytes and half of them, 153603, so the save has part of
    // the file in hand when the connection ends. That part must not reach keep.bin.
    server.add_fault({.fault = fault::TruncatedBody{movie.size(), movie.size() / 2},
                      .path = test::MediaLoopHarness::media_path("download", uri),
                      .times = std::nullopt});
    const auto cut = post(message("m.file", uri, std::nullopt));
    const auto whole = post(message("m.file", store(movie, "text/plain"), std::nullopt));
    // Saved into Downloads, this attachment would become Downloads/taken, and a file cannot be
    // renamed over a directory.
    const auto named_taken =
        post(message("m.file", store(movie, "text/plain"), std::nullopt, "taken"));
    // A text message has no media to fetch, which is why its row expects a different code from the
    // others.
    const auto text = post({{"msgtype", "m.text"}, {"body", "ciao"}});
    struct Case {
        const char* name;
        std::string event_id;
        fs::path destination;
        MediaFailure want;
    };
    const Case cases[] = {
        {"the download breaks off midway", cut, dir / "keep.bin", MediaFailure::other},
        {"its name taken by a directory", named_taken, dir, MediaFailure::other},
        {"a directory that does not exist", whole, dir / "missing" / "x.bin", MediaFailure::other},
        {"a relative destination", whole, "keep.bin", MediaFailure::other},
        {"a text message", text, dir / "keep.bin", MediaFailure::unusable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = save(c.event_id, c.destination);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        // The disk is checked after each row, so a save that damages something is reported under
        // its own name and not under a later one.
        EXPECT_EQ(read(dir / "keep.bin"), "original");
        EXPECT_EQ(read(dir / "taken" / "inside"), "kept");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"keep.bin", "taken"}));
    }
}

TEST_F(AttachmentFilesIt, ASaveRunsBesideOtherRequestsAndEndsWhenCancelled) {
    start();
    const auto dir = downloads();
    write(dir / "keep.bin", "original");
    const auto uri = store(movie, "application/octet-stream");
    // At 1024 bytes every 200 ms the 307207 bytes would take about 301 steps, roughly a minute.
    // The save is therefore still running when the test cancels it.
    server.add_fault({.fault = fault::SlowBody{1024, 200ms},
                      .path = test::MediaLoopHarness::media_path("download", uri),
                      .times = std::nullopt});
    const auto slow = post(message("m.file", uri, std::nullopt));
    auto t = ticket();
    // Sent directly because save() would wait for the answer, and this test needs the job to stay
    // open.
    ASSERT_TRUE(requests.try_send(media_request::BackgroundFetch{t, slow, uri, dir / "keep.bin"}));

    // The loop answers a video meanwhile: the save is a job of its own.
    const auto clip = post(message("m.video", store(movie, "video/mp4"), "video/mp4"));
    // Takes the next answer from the loop and expects a video. If the loop worked through the save
    // first, the video would be held up behind it.
    const auto written = video(clip);
    EXPECT_TRUE(written);

    const auto began = std::chrono::steady_clock::now();
    // The request holds a copy of the ticket, but both copies point to the same flag, so setting
    // it here reaches the running job.
    t.cancel->store(1);
    const auto answer = next_answer(10s);
    ASSERT_TRUE(answer);
    // Ten seconds is just the longest the test will wait. The answer has to come within one, which
    // shows that the job stops in the middle of a slow body.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    const auto& done = std::get<media_result::BackgroundFetchDone>(*answer);
    ASSERT_FALSE(done.outcome);
    EXPECT_EQ(done.outcome.error(), MediaFailure::cancelled);
    EXPECT_EQ(read(dir / "keep.bin"), "original");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.bin"});
}

} // namespace
} // namespace pomeli::engine
