// Files and pasted images becoming the composer's attachment: what a read finds for each kind of
// path, the size limit at its edges, a file that grows while it is read, the images a clipboard
// item offers, and the background read applied only while the composer still wants it.
#include "dezazo-rurodir/src/composer/attachments.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "testing/temp_dir.hpp"

#include <QBuffer>
#include <QImage>
#include <QMimeData>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace pomeli {
namespace {

using composer_view::ComposerView;
using domain::RoomKey;

// The default limit, written as 52'428'800 in the tests below, is 50 * mib, so 10 * mib lies under
// it and 100 * mib above it.
constexpr std::uint64_t mib = 1024 * 1024;
// The two keys differ just in the room ID, so a composer moved from one to the other has changed
// room and nothing else.
const RoomKey room_a{"!a:example.org", 1};
const RoomKey room_b{"!b:example.org", 1};

// The pair of iterators picks the vector's range constructor, which turns each char into one byte,
// so a char above 0x7f keeps its bit pattern.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the content is complete on disk when the function returns.
void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A file of `size` zero bytes that takes no room on the disk.
void sparse_file(const std::filesystem::path& path, std::uint64_t size) {
    // Creating the file first matters twice: resize_file needs an existing path, and the
    // truncation drops the content of an earlier case, so the grown file holds zeros and nothing
    // else.
    write_file(path, "");
    std::filesystem::resize_file(path, size);
}

// Encodes a real picture instead of using a literal, so the "image file" case compares bytes that
// Qt itself wrote.
std::string png_bytes() {
    QImage image(3, 2, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    QByteArray data;
    // The buffer writes straight into data, which must therefore outlive it; save() needs the
    // device already open for writing.
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data.toStdString();
}

// The result is the smaller of the server's limit and the default: 10 * mib gives 10,485,760,
// while 100 * mib, an unknown limit and an equal one all give 52,428,800.
TEST(AttachmentLimit, TheServersLimitCountsOnlyBelowTheDefault) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> upload_limit;
        std::uint64_t want;
    };
    const Case cases[] = {
        {"unknown server limit", std::nullopt, 52'428'800},
        {"smaller server limit", 10 * mib, 10 * mib},
        {"server limit equal to the default", 52'428'800, 52'428'800},
        {"larger server limit", 100 * mib, 52'428'800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attachment_limit(c.upload_limit), c.want);
    }
}

// Name and bytes are separate answers. A readable file with content gives both, something that
// exists but cannot be attached gives its name alone, and a path that leads to nothing or ends in
// no usable name gives neither.
TEST(ReadAttachmentFile, EachKindOfPathGivesItsNameAndBytesOrNeither) {
    testing::TempDir dir;
    write_file(dir / "note.txt", "ciao");
    const std::string png = png_bytes();
    write_file(dir / "photo.png", png);
    write_file(dir / "empty.txt", "");
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "note.txt", dir / "link.txt");
    std::filesystem::create_symlink(dir / "gone.txt", dir / "broken.txt");
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here,
    // so a read that opened it would hang the run instead of failing a check.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // A lone 0xE9 byte is "é" in Latin-1 but malformed in UTF-8. The file is still read under its
    // raw path, and the reported name carries U+FFFD, the bytes EF BF BD, in place of that byte.
    write_file(dir / "caf\xE9.txt", "latin-1 name");

    struct Case {
        const char* name;
        std::filesystem::path path;
        std::optional<std::string> want_name;
        std::optional<std::string> want_bytes;
    };
    const Case cases[] = {
        {"text file", dir / "note.txt", "note.txt", "ciao"},
        {"image file", dir / "photo.png", "photo.png", png},
        {"a link is read through, under its own name", dir / "link.txt", "link.txt", "ciao"},
        {"name that is not UTF-8", dir / "caf\xE9.txt", "caf\xEF\xBF\xBD.txt", "latin-1 name"},
        {"empty file", dir / "empty.txt", "empty.txt", std::nullopt},
        {"directory", dir / "folder", "folder", std::nullopt},
        {"FIFO, never opened", dir / "pipe", "pipe", std::nullopt},
        {"missing file", dir / "absent.txt", std::nullopt, std::nullopt},
        {"broken link", dir / "broken.txt", std::nullopt, std::nullopt},
        {"path through a file", dir / "note.txt" / "inner", std::nullopt, std::nullopt},
        {"root", "/", std::nullopt, std::nullopt},
        {"parent component", dir / "folder" / "..", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = read_attachment_file({c.path, default_attachment_limit});
        EXPECT_EQ(result.name, c.want_name);
        // Stops before the dereference below when the result has no bytes although some were
        // wanted.
        ASSERT_EQ(result.bytes.has_value(), c.want_bytes.has_value());
        if (c.want_bytes) {
            EXPECT_EQ(*result.bytes, bytes_of(*c.want_bytes));
        }
    }
}

// Separates finding a file from opening it: metadata needs search permission on the directory
// alone, so the name is still known when the open is refused.
TEST(ReadAttachmentFile, AnUnreadableFileKeepsItsNameButHasNoBytes) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads a file without read permission";
    testing::TempDir dir;
    write_file(dir / "secret.txt", "x");
    // The mode is removed after the content is written, because the write itself needs permission.
    // A file holding one byte also rules out emptiness as the reason for the missing bytes.
    ASSERT_EQ(::chmod((dir / "secret.txt").c_str(), 0), 0);
    const auto result = read_attachment_file({dir / "secret.txt", default_attachment_limit});
    EXPECT_EQ(result.name, "secret.txt");
    EXPECT_FALSE(result.bytes);
}

// The limit is inclusive: 52,428,800 bytes are attached and 52,428,801 are not. Each limit goes
// through attachment_limit first, so the server's 100 MiB comes out as the default and still
// refuses the extra byte.
TEST(ReadAttachmentFile, AFileIsTakenUpToTheLimitAndRefusedOneBytePastIt) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> upload_limit;
        std::uint64_t size;
        bool attached;
    };
    const Case cases[] = {
        {"exactly the default limit", std::nullopt, 52'428'800, true},
        {"one byte past the default limit", std::nullopt, 52'428'801, false},
        {"over a smaller server limit", 10 * mib, 11 * mib, false},
        {"a larger server limit leaves the default", 100 * mib, 52'428'801, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path serves each case; sparse_file empties it before resizing, so a smaller
        // size after a larger one is exact.
        sparse_file(dir / "big.bin", c.size);
        const auto result =
            read_attachment_file({dir / "big.bin", attachment_limit(c.upload_limit)});
        EXPECT_EQ(result.name, "big.bin");
        ASSERT_EQ(result.bytes.has_value(), c.attached);
        if (c.attached) {
            EXPECT_EQ(result.bytes->size(), c.size);
        }
    }
}

// What the metadata said is passed below what the file holds, as when it grew in between.
TEST(ReadAttachmentBytes, AFileThatGrewSinceItWasMeasuredNeverPassesTheLimit) {
    // Calling read_attachment_bytes directly with a chosen measurement reproduces growth between
    // measuring and reading without having to win a race.
    testing::TempDir dir;
    constexpr std::uint64_t limit = 1000;
    struct Case {
        const char* name;
        // The size handed to the read as if the metadata had reported it; it may be wrong in
        // either direction.
        std::uint64_t measured;
        // The number of bytes really in the file when it is read, which alone decides the outcome.
        std::uint64_t holds;
        bool attached;
    };
    // With a limit of 1000, a file measured at 10 that holds 900 gives all 900, and one measured
    // at 1 that holds 1000 still fits. At 1001 there is no result at all, not a cut one. A file
    // that shrank from 900 to 10 gives 10 bytes, and one that shrank to 0 counts as empty and
    // gives none.
    const Case cases[] = {
        {"grew, still within the limit: all of it", 10, 900, true},
        {"grew to exactly the limit", 1, limit, true},
        {"grew one byte past the limit", 10, limit + 1, false},
        {"grew far past the limit", limit, 50 * limit, false},
        {"shrank to nothing", 10, 0, false},
        {"shrank, still something", 900, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "growing.log", std::string(c.holds, 'g'));
        const auto bytes = read_attachment_bytes(dir / "growing.log", c.measured, limit);
        ASSERT_EQ(bytes.has_value(), c.attached);
        if (c.attached) {
            // Comparing the whole content, not just its length, also catches a buffer sized from
            // the measurement and left padded with zeros after a shrink.
            EXPECT_EQ(*bytes, std::vector<std::uint8_t>(c.holds, 'g'));
        }
    }
}

// The item carries text as well, set before the image, so a caption does not hide the picture. The
// bytes are not a real image and must come back unchanged, which shows that an encoded entry is
// passed on without being decoded.
TEST(FirstClipboardImage, EachImageTypeIsTakenAndNamedAfterItsMediaType) {
    struct Case {
        const char* mime;
        PastedImageFormat format;
        const char* file_name;
    };
    const Case cases[] = {
        {"image/png", PastedImageFormat::png, "immagine.png"},
        {"image/jpeg", PastedImageFormat::jpeg, "immagine.jpeg"},
        {"image/webp", PastedImageFormat::webp, "immagine.webp"},
        {"image/gif", PastedImageFormat::gif, "immagine.gif"},
        {"image/svg+xml", PastedImageFormat::svg, "immagine.svg"},
        {"image/bmp", PastedImageFormat::bmp, "immagine.bmp"},
        {"image/tiff", PastedImageFormat::tiff, "immagine.tiff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mime);
        QMimeData item;
        item.setText("didascalia");
        item.setData(c.mime, QByteArray("picture bytes"));
        const auto image = first_clipboard_image(item);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->format, c.format);
        EXPECT_EQ(image->bytes, bytes_of("picture bytes"));
        EXPECT_EQ(pasted_image_name(image->format), c.file_name);
    }
}

// The JPEG entry is added first and wins although a PNG is offered too, so the item's own order
// decides and not a ranking of formats.
TEST(FirstClipboardImage, TheFirstImageEntryWinsAndAnItemWithoutOneGivesNothing) {
    QMimeData two;
    two.setData("image/jpeg", QByteArray("jpeg"));
    two.setData("image/png", QByteArray("png"));
    const auto first = first_clipboard_image(two);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->format, PastedImageFormat::jpeg);

    QMimeData text_only;
    text_only.setText("solo testo");
    EXPECT_FALSE(first_clipboard_image(text_only));

    QMimeData other_image;
    // An image type alone is not enough: one without a PastedImageFormat is passed over, just like
    // text.
    other_image.setData("image/x-icon", QByteArray("icon"));
    EXPECT_FALSE(first_clipboard_image(other_image)) << "not a format an attachment is named for";

    QMimeData empty;
    EXPECT_FALSE(first_clipboard_image(empty));
}

TEST(FirstClipboardImage, APictureHeldOnlyInMemoryIsTakenAsPng) {
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QMimeData item;
    item.setImageData(picture);
    const auto image = first_clipboard_image(item);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->format, PastedImageFormat::png);
    const QImage back =
        QImage::fromData(image->bytes.data(), static_cast<int>(image->bytes.size()), "PNG");
    EXPECT_EQ(back.size(), QSize(4, 4));
}

// Online is set because attach_file starts no read for an offline composer, which would leave the
// tests waiting for a result.
ComposerView online_composer() {
    ComposerView view = composer_view::create_composer_view(room_a);
    view.online = true;
    return view;
}

TEST(AttachImageData, APastedImageReplacesTheAttachmentOrOnlyShowsTheNotice) {
    ComposerView view = online_composer();
    // A notice is put up beforehand so that its absence after the paste shows that a success
    // clears it.
    view.notice = composer_view::notice_no_audio;
    attach_image_data(view, {PastedImageFormat::svg, bytes_of("<svg/>")});
    ASSERT_TRUE(view.attachment);
    EXPECT_EQ(view.attachment->name, "immagine.svg");
    EXPECT_EQ(view.attachment->bytes, bytes_of("<svg/>"));
    EXPECT_FALSE(view.attachment->voice);
    EXPECT_FALSE(view.notice);

    attach_image_data(view, {PastedImageFormat::jpeg, bytes_of("jpeg")});
    EXPECT_EQ(view.attachment->name, "immagine.jpeg") << "the newer image replaces the older";

    struct Case {
        const char* name;
        std::optional<std::uint64_t> upload_limit;
        std::size_t size;
    };
    // An empty image is refused with no server limit known, and 5 bytes are refused against a
    // limit of 4. Both must leave the JPEG from the step above in place.
    const Case refused[] = {
        {"empty image", std::nullopt, 0},
        {"larger than the server takes", 4, 5},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Cleared for each case; otherwise the notice of the previous refusal would satisfy the
        // check below.
        view.notice.reset();
        view.upload_limit = c.upload_limit;
        // The counter has to rise on a refusal as well, since the notice has to be drawn even
        // though the attachment did not change.
        const auto redraws = view.redraws;
        attach_image_data(view, {PastedImageFormat::png, std::vector<std::uint8_t>(c.size, 1)});
        EXPECT_EQ(view.notice, composer_view::notice_not_attachable);
        ASSERT_TRUE(view.attachment);
        EXPECT_EQ(view.attachment->name, "immagine.jpeg") << "the pending attachment stays";
        EXPECT_GT(view.redraws, redraws);
    }
}

// The bytes decide whether a read succeeded. A result with neither name nor bytes and one with
// just a name are handled alike: the notice appears and "a.txt" stays.
TEST(ApplyAttachmentRead, AFailedReadKeepsThePendingAttachmentAndShowsTheNotice) {
    ComposerView view = online_composer();
    apply_attachment_read(view, {"a.txt", bytes_of("a")});
    ASSERT_TRUE(view.attachment);
    EXPECT_EQ(view.attachment->name, "a.txt");

    const AttachmentReadResult failures[] = {
        {std::nullopt, std::nullopt},
        {"empty.txt", std::nullopt},
    };
    for (const auto& failure : failures) {
        view.notice.reset();
        apply_attachment_read(view, failure);
        EXPECT_EQ(view.notice, composer_view::notice_not_attachable);
        ASSERT_TRUE(view.attachment);
        EXPECT_EQ(view.attachment->name, "a.txt");
    }

    // The notice of the last failure is still showing here, so this call has something to clear.
    apply_attachment_read(view, {"b.txt", bytes_of("b")});
    EXPECT_EQ(view.attachment->name, "b.txt");
    EXPECT_FALSE(view.notice) << "a success clears the notice";
}

// The owner's side of a background read: the composer is found through a weak handle, and every
// result that came back is counted, wanted or not.
class AttachFile : public ::testing::Test {
  protected:
    // The fixture holds the owning pointer and update() hands out a weak one, so a pending read
    // does not keep the composer alive.
    AttachFile() : view(std::make_shared<ComposerView>(online_composer())) {}

    ComposerUpdate update() {
        return [this, weak = std::weak_ptr<ComposerView>(view)](
                   const std::function<void(ComposerView&)>& change) {
            // Counted before the handle is tried, so a result for a composer that is gone still
            // counts and a test can wait for it. The callback also captures the fixture, which
            // must outlive the reads it starts.
            ++arrivals;
            if (auto target = weak.lock())
                change(*target);
        };
    }

    // Runs the event loop while it polls, so results can be delivered during the wait, and gives
    // up after 20 seconds. The count is the running total of the test, so after two reads a third
    // is awaited with 3, not 1.
    bool arrived(int count) {
        return QTest::qWaitFor([&] { return arrivals == count; }, 20'000);
    }

    // Every read has ended and its result, if any, was delivered.
    void settle() {
        // The order matters: a result can be posted until the last read ends, so the events are
        // processed after the pool is idle. Tests that expect no arrival use this, having nothing
        // to wait for.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }

    testing::TempDir dir;
    std::shared_ptr<ComposerView> view;
    int arrivals = 0;
};

// The first arrival alone would not show that the other two files were skipped. Settling gives a
// second read time to end and deliver, and the total must still be 1.
TEST_F(AttachFile, OfThreeDroppedFilesOnlyTheFirstIsRead) {
    write_file(dir / "one.txt", "1");
    write_file(dir / "two.txt", "2");
    write_file(dir / "three.txt", "3");
    attach_file(*view, {dir / "one.txt", dir / "two.txt", dir / "three.txt"}, update());
    ASSERT_TRUE(arrived(1));
    settle();
    EXPECT_EQ(arrivals, 1);
    ASSERT_TRUE(view->attachment);
    EXPECT_EQ(view->attachment->name, "one.txt");
    EXPECT_EQ(view->attachment->bytes, bytes_of("1"));
    EXPECT_FALSE(view->notice);
}

// Both calls must return without starting a read and without a notice: the empty list while
// online, then a perfectly readable file while offline.
TEST_F(AttachFile, AnEmptyListOrAnOfflineComposerReadsNothing) {
    write_file(dir / "one.txt", "1");
    attach_file(*view, {}, update());
    view->online = false;
    attach_file(*view, {dir / "one.txt"}, update());
    settle();
    EXPECT_EQ(arrivals, 0);
    EXPECT_FALSE(view->attachment);
    EXPECT_FALSE(view->notice);
}

TEST_F(AttachFile, AFileThatCannotBeAttachedShowsTheNoticeAndKeepsThePendingOne) {
    view->attachment = ComposerAttachment{"kept.txt", bytes_of("k"), std::nullopt};
    write_file(dir / "empty.txt", "");
    attach_file(*view, {dir / "empty.txt"}, update());
    ASSERT_TRUE(arrived(1));
    EXPECT_EQ(view->notice, composer_view::notice_not_attachable);
    ASSERT_TRUE(view->attachment);
    EXPECT_EQ(view->attachment->name, "kept.txt");
}

TEST_F(AttachFile, TheLimitIsTheOneInForceWhenTheFileWasChosen) {
    write_file(dir / "five.txt", "12345");
    // The file has 5 bytes, one over this limit. The limit is lifted right after the call, before
    // events are processed, so a check against the composer's limit at delivery would wrongly
    // attach the file.
    view->upload_limit = 4;
    attach_file(*view, {dir / "five.txt"}, update());
    view->upload_limit.reset();
    ASSERT_TRUE(arrived(1));
    EXPECT_FALSE(view->attachment);
    EXPECT_EQ(view->notice, composer_view::notice_not_attachable);
}

TEST_F(AttachFile, TheUsersLastChoiceWinsOverAnEarlierReadStillRunning) {
    // 50 * mib is exactly the default limit, so this file could be attached; it loses just because
    // a newer choice followed it.
    sparse_file(dir / "slow.bin", 50 * mib);
    write_file(dir / "quick.txt", "quick");
    attach_file(*view, {dir / "slow.bin"}, update());
    attach_file(*view, {dir / "quick.txt"}, update());
    // Waits for both results, whichever comes first, so the slow one has been offered to the
    // composer and turned down before the name is checked.
    ASSERT_TRUE(arrived(2));
    ASSERT_TRUE(view->attachment);
    EXPECT_EQ(view->attachment->name, "quick.txt");

    // A pasted image is a newer choice too.
    attach_file(*view, {dir / "slow.bin"}, update());
    attach_image_data(*view, {PastedImageFormat::png, bytes_of("png")});
    // The paste attaches at once and starts no background read, so the third arrival is the slow
    // file, which must not replace the image.
    ASSERT_TRUE(arrived(3));
    EXPECT_EQ(view->attachment->name, "immagine.png");
    EXPECT_FALSE(view->notice);
}

TEST_F(AttachFile, AReadStartedForOneComposerIsNeverAppliedToAnother) {
    write_file(dir / "mine.txt", "m");
    // Both composers show room_a, so comparing rooms could not tell them apart. The read belongs
    // to this one while update() finds the fixture's, which must stay untouched.
    const auto other = std::make_shared<ComposerView>(online_composer());
    attach_file(*other, {dir / "mine.txt"}, update());
    ASSERT_TRUE(arrived(1));
    EXPECT_FALSE(view->attachment) << "the handle found another composer on the same room";
    EXPECT_FALSE(view->notice);
}

TEST_F(AttachFile, AReadForARoomTheComposerLeftIsNotAttachedInTheNextOne) {
    write_file(dir / "for-a.txt", "a");
    attach_file(*view, {dir / "for-a.txt"}, update());
    // No events are processed between starting the read and changing the room, so the result meets
    // a composer that already shows room_b. It is dropped silently, since a notice there would
    // concern a file chosen in another room.
    composer_view::reset_composer(*view, room_b);
    ASSERT_TRUE(arrived(1));
    EXPECT_FALSE(view->attachment);
    EXPECT_FALSE(view->notice);
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
