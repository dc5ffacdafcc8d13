// The failure kind of a send error, an attachment's type from its name and an image's size from
// its header.
#include "zidaru-zozado/src/outbox/send_checks.hpp"

#include "zidaru-zozado/tests/support/test_images.hpp"

#include <gtest/gtest.h>

namespace pomeli::engine {
namespace {

TEST(ClassifySendError, TellsEncryptionAndSizeFromTheRest) {
    // The kind stays http for each error built here; status and code are set afterwards, so these
    // cases differ in nothing but those two fields.
    const auto http = [](int status, const char* errcode) {
        mx::Error error = mx::Error::make(mx::ErrorKind::http, "");
        error.http_status = status;
        error.errcode = errcode;
        return error;
    };
    struct Case {
        const char* name;
        mx::Error error;
        SendFailureKind want;
    };
    // The 413 and 403 rows share one kind, so the kind alone cannot decide too_large. Likewise
    // crypto_store counts as an encryption failure while store_io, a plain storage error, falls to
    // other.
    const Case cases[] = {
        {"no machine", mx::Error::make(mx::ErrorKind::crypto_unavailable, ""),
         SendFailureKind::encryption_failed},
        {"megolm", mx::Error::make(mx::ErrorKind::megolm, ""), SendFailureKind::encryption_failed},
        {"crypto store", mx::Error::make(mx::ErrorKind::crypto_store, ""),
         SendFailureKind::encryption_failed},
        {"too large", http(413, "M_TOO_LARGE"), SendFailureKind::too_large},
        {"forbidden", http(403, "M_FORBIDDEN"), SendFailureKind::other},
        {"no answer", mx::Error::make(mx::ErrorKind::timeout, ""), SendFailureKind::other},
        {"store", mx::Error::make(mx::ErrorKind::store_io, ""), SendFailureKind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_send_error(c.error), c.want);
    }
}

TEST(AttachmentMimeType, ComesFromTheLastComponentsExtension) {
    struct Case {
        const char* name;
        const char* want;
    };
    // Matching ignores case and looks at what follows the last dot of the last path component:
    // "archivio.tar.gz" is judged by "gz", and the dot in "cartella.png/file" belongs to a
    // directory. A leading dot, as in ".bashrc", starts no extension, and a trailing one leaves it
    // empty. Whatever is not recognised gets the generic binary type.
    const Case cases[] = {
        {"foto.jpg", "image/jpeg"},
        {"FOTO.JPG", "image/jpeg"},
        {"archivio.tar.gz", "application/octet-stream"},
        {"nota", "application/octet-stream"},
        {".bashrc", "application/octet-stream"},
        {"cartella.png/file", "application/octet-stream"},
        {"dir/voce.ogg", "audio/ogg"},
        {"fine.", "application/octet-stream"},
        {"immagine.tiff", "image/tiff"},
        {"immagine.svg", "image/svg+xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attachment_mime_type(c.name), c.want);
    }
}

TEST(ProbeImageSize, ReadsTheHeaderOfTheFormatTheBytesShow) {
    // Width and height differ in each sample, so a probe that swapped them would fail.
    EXPECT_EQ(probe_image_size(test::encoded_image(31, 17, "JPEG")), (ImageDimensions{31, 17}));
    EXPECT_EQ(probe_image_size(test::encoded_image(5, 9, "PNG")), (ImageDimensions{5, 9}));
    EXPECT_EQ(probe_image_size(test::gif_with_screen(640, 480)), (ImageDimensions{640, 480}));
    const std::string text = "non sono un'immagine";
    EXPECT_FALSE(probe_image_size(std::vector<std::uint8_t>(text.begin(), text.end())));
    EXPECT_FALSE(probe_image_size({}));
}

TEST(ProbeMediaHeader, ReadsDurationAndSizeOnlyFromAWholeHeader) {
    using test::Bytes;
    const Bytes video = test::mp4_file(600, 1500, 640, 360);
    Bytes cut = video;
    cut.resize(60); // inside the movie box
    Bytes overlong = video;
    // Box sizes are big-endian, so 0x7F in the top byte claims at least 0x7F000000 bytes, over two
    // billion.
    overlong[16] = 0x7F; // the movie box claims more than the file holds
    Bytes open_wav = test::wav_file(8000, 4000);
    // With the size field unusable, the length has to come from the bytes present: 4000 samples at
    // 8000 a second are still 500 ms.
    for (std::size_t i = 40; i < 44; ++i)
        open_wav[i] = 0xFF; // a data size never written back
    Bytes no_format = test::wav_file(8000, 4000);
    // Byte 12 is where the name of the first chunk after "WAVE" starts, so the format chunk is no
    // longer recognised.
    no_format[12] = 'x';
    const std::string text = "non sono un video";
    struct Case {
        const char* name;
        Bytes bytes;
        MediaHeader want;
    };
    // Durations are milliseconds: 1500 units at 600 a second give 2500. The 400-day film needs 64
    // bits both for its units and for its 34560000000 ms. A zero timescale drops the duration but
    // keeps the size, whereas a cut or overlong box yields neither. Opus counts positions at 48
    // kHz whatever the input rate, less the pre-skip: (96312 - 312) / 48000 is 2 s, so the 16000
    // must not be used.
    const Case cases[] = {
        {"mp4", video, {2500, ImageDimensions{640, 360}}},
        {"64-bit movie header",
         test::mp4_file(90000, 90000ull * 3600 * 24 * 400, 2, 2, true),
         {1000ull * 3600 * 24 * 400, ImageDimensions{2, 2}}},
        {"no timescale",
         test::mp4_file(0, 1500, 640, 360),
         {std::nullopt, ImageDimensions{640, 360}}},
        {"sound only", test::mp4_file(44100, 44100, 0, 0), {1000, std::nullopt}},
        {"cut short", cut, {}},
        {"box past the end", overlong, {}},
        {"wav", test::wav_file(16000, 8000), {500, std::nullopt}},
        {"wav whose data runs to the end", open_wav, {500, std::nullopt}},
        {"wav without its format", no_format, {}},
        {"opus", test::ogg_file("opus", 16000, 312, 312 + 96000), {2000, std::nullopt}},
        {"vorbis", test::ogg_file("vorbis", 44100, 0, 22050), {500, std::nullopt}},
        {"ogg of another codec",
         [] {
             Bytes speex = test::ogg_file("vorbis", 44100, 0, 22050);
             // After a 27-byte page header and a one-entry segment table the packet starts at byte
             // 28 with its type byte, so this overwrites the "v" of "vorbis".
             speex[29] = 'x';
             return speex;
         }(),
         {}},
        {"text", Bytes(text.begin(), text.end()), {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe_media_header(c.bytes), c.want);
    }
}

} // namespace
} // namespace pomeli::engine
