// Recording a voice note from a real ALSA device: a file-fed capture device stands in for the
// microphone, so the note's bytes are known to the sample; a configuration without any
// default device is the machine without a microphone.
#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/recording_ticker.hpp"
#include "dezazo-rurodir/src/composer/voice_recorder.hpp"
#include "dezazo-rurodir/src/composer/voice_steps.hpp"
#include "testing/temp_dir.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pomeli::composer_view {
namespace {

// The null device accepts any rate and gives the one asked for.
constexpr std::uint32_t device_rate = 48000;
// A tenth of a second: 100 chunks of 48 samples in the waveform.
constexpr std::size_t input_samples = 4800;
constexpr std::uint64_t limit_for_input = 44 + 2 * input_samples;

// Each 48-sample chunk holds one peak that grows chunk by chunk, with alternating sign, over
// a quiet background; the first two chunks hold the two full-scale values.
std::vector<std::int16_t> known_input() {
    std::vector<std::int16_t> samples(input_samples);
    for (std::size_t i = 0; i < input_samples; ++i) {
        const std::size_t chunk = i / 48;
        const std::size_t at = i % 48;
        std::int16_t s = at % 2 ? 11 : -11;
        if (at == 7)
            s = static_cast<std::int16_t>((chunk % 2 ? -300 : 300) * static_cast<int>(chunk + 1));
        if (chunk == 0 && at == 3)
            s = -32768;
        if (chunk == 1 && at == 5)
            s = 32767;
        samples[i] = s;
    }
    return samples;
}

// What a mono 16-bit device's sample becomes in the note: scaled by 32767/32768, truncated.
std::int16_t recorded(std::int16_t s) {
    return static_cast<std::int16_t>(s * 32767 / 32768);
}

std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

class RecordingFromDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto input = known_input();
        std::ofstream(dir / "in.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()),
                   static_cast<std::streamsize>(input.size() * sizeof(std::int16_t)));
        std::ofstream(dir / "fed.conf")
            << "pcm.null { type null }\n"
            << "pcm.!default { type file slave.pcm \"null\" format \"raw\" file \""
            << (dir / "capture-copy.raw").string() << "\" infile \"" << (dir / "in.raw").string()
            << "\" }\n";
        std::ofstream(dir / "none.conf") << "pcm.null { type null }\n";
        use_config("fed.conf");
        view.online = true;
    }

    void use_config(const char* name) { ::setenv("ALSA_CONFIG_PATH", (dir / name).c_str(), 1); }

    // The capture device gives its samples as fast as they are read; wait until they are in.
    void wait_for_cap() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (recorded_sample_count(*view.recording) < view.recording->max_samples &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(recorded_sample_count(*view.recording), view.recording->max_samples);
    }

    pomeli::testing::TempDir dir;
    ComposerView view = create_composer_view(domain::RoomKey{});
};

TEST_F(RecordingFromDevice, KnownInputBecomesTheNoteSentAtItsCap) {
    view.upload_limit = limit_for_input;
    paste_composer_text(view, "ciao");
    ASSERT_TRUE(start_recording(view));
    ASSERT_TRUE(view.recording);
    EXPECT_EQ(view.recording->max_samples, input_samples);
    EXPECT_EQ(view.recording->sample_rate, device_rate);

    std::optional<ComposerSend> sent;
    int ticks = 0;
    QEventLoop loop;
    RecordingTicker ticker([&]() -> ComposerView* { return &view; },
                           [&](std::optional<ComposerSend> send) {
                               ++ticks;
                               if (send) {
                                   sent = std::move(send);
                                   loop.quit();
                               }
                           });
    QTimer::singleShot(std::chrono::seconds(20), &loop, &QEventLoop::quit);
    ticker.start();
    // The first check runs at once, before the device can have filled the cap.
    EXPECT_GE(ticks, 1);
    if (!sent)
        loop.exec();

    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->text, "ciao");
    EXPECT_FALSE(view.recording);
    EXPECT_FALSE(ticker.running());
    ASSERT_TRUE(view.attachment);
    EXPECT_EQ(view.attachment->name, "nota-vocale.wav");

    const auto& wav = view.attachment->bytes;
    ASSERT_EQ(wav.size(), 44 + 2 * input_samples);
    std::vector<std::uint8_t> header = {'R', 'I', 'F', 'F'};
    const auto put = [&](const std::vector<std::uint8_t>& bytes) {
        header.insert(header.end(), bytes.begin(), bytes.end());
    };
    put(le32(2 * input_samples + 36));
    put({'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0});
    put(le32(device_rate));
    put(le32(2 * device_rate));
    put({2, 0, 16, 0, 'd', 'a', 't', 'a'});
    put(le32(2 * input_samples));
    EXPECT_EQ(std::vector<std::uint8_t>(wav.begin(), wav.begin() + 44), header);

    const auto input = known_input();
    for (std::size_t i = 0; i < input_samples; ++i) {
        const auto got = static_cast<std::int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8);
        ASSERT_EQ(got, recorded(input[i])) << "sample " << i;
    }
    // Recorded samples never reach -32768: the full-scale input sample comes out one above.
    EXPECT_EQ(static_cast<std::int16_t>(wav[44 + 6] | wav[45 + 6] << 8), -32767);

    ASSERT_TRUE(view.attachment->voice);
    EXPECT_EQ(view.attachment->voice->duration_ms, 100u);
    const auto& waveform = view.attachment->voice->waveform;
    ASSERT_EQ(waveform.size(), 100u);
    EXPECT_FLOAT_EQ(waveform[0], 32767.0f / 32768.0f);
    EXPECT_FLOAT_EQ(waveform[1], 32766.0f / 32768.0f);
    for (std::size_t chunk = 2; chunk < 100; ++chunk) {
        SCOPED_TRACE(chunk);
        const int peak = 300 * static_cast<int>(chunk + 1);
        EXPECT_FLOAT_EQ(waveform[chunk], static_cast<float>(peak * 32767 / 32768) / 32768.0f);
    }
}

TEST_F(RecordingFromDevice, WithoutAnyCaptureDeviceTheMicrophoneIsUnavailable) {
    use_config("none.conf");
    view.attachment = ComposerAttachment{.name = "foto.png", .bytes = {1, 2, 3}, .voice = {}};
    const auto redraws = view.redraws;
    EXPECT_FALSE(start_recording(view));
    EXPECT_EQ(view.notice, notice_no_microphone);
    EXPECT_FALSE(view.recording);
    EXPECT_EQ(view.attachment->name, "foto.png");
    EXPECT_GT(view.redraws, redraws);
    // A check or a stop without a recording does nothing more.
    EXPECT_FALSE(recording_tick(view).again);
    EXPECT_FALSE(stop_recording(view, true));
    EXPECT_EQ(view.notice, notice_no_microphone);
}

TEST_F(RecordingFromDevice, CancelledRecordingLeavesNoNoteAndKeepsTheNotice) {
    view.upload_limit = limit_for_input;
    view.notice = notice_no_microphone;
    ASSERT_TRUE(start_recording(view));
    EXPECT_FALSE(view.notice); // a start clears an old notice
    wait_for_cap();
    view.notice = notice_not_attachable; // a file refused while recording
    EXPECT_FALSE(stop_recording(view, false));
    EXPECT_FALSE(view.recording);
    EXPECT_FALSE(view.attachment);
    EXPECT_EQ(view.notice, notice_not_attachable);
}

TEST_F(RecordingFromDevice, SentNoteReplacesThePendingAttachment) {
    view.upload_limit = limit_for_input;
    view.attachment = ComposerAttachment{.name = "foto.png", .bytes = {1, 2, 3}, .voice = {}};
    ASSERT_TRUE(start_recording(view));
    wait_for_cap();
    const auto sent = stop_recording(view, true);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->text, "");
    ASSERT_TRUE(view.attachment);
    EXPECT_EQ(view.attachment->name, "nota-vocale.wav");
    EXPECT_EQ(view.attachment->bytes.size(), limit_for_input);
    EXPECT_TRUE(view.attachment->voice);
}

TEST_F(RecordingFromDevice, UploadLimitTooSmallForOneSampleStopsAtTheFirstCheck) {
    view.upload_limit = 45;
    ASSERT_TRUE(start_recording(view));
    EXPECT_EQ(view.recording->max_samples, 0u);
    const auto tick = recording_tick(view);
    EXPECT_FALSE(tick.again);
    EXPECT_FALSE(tick.send);
    EXPECT_FALSE(view.recording);
    EXPECT_FALSE(view.attachment);
    EXPECT_EQ(view.notice, notice_no_audio);
}

TEST_F(RecordingFromDevice, SwitchingRoomsDropsARunningRecording) {
    ASSERT_TRUE(start_recording(view));
    // A second start replaces the first recording, whose capture stops with it.
    ASSERT_TRUE(start_recording(view));
    reset_composer(view, domain::RoomKey{});
    EXPECT_FALSE(view.recording);
    EXPECT_FALSE(view.attachment);
    EXPECT_FALSE(recording_tick(view).again);
}

} // namespace
} // namespace pomeli::composer_view

int main(int argc, char** argv) {
    // The ticks run on the event loop, as in the window.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
