// Converting captured blocks to mono 16-bit samples, and the caps of a recording.
#include "dezazo-rurodir/src/composer/voice_recorder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pomeli {
namespace {

// Checks how interleaved frames of captured audio become mono 16-bit samples, and where a
// recording has to stop. The conversion tests feed one block into an empty SampleList through this
// helper, whose cap of 1000 is far above their few samples and so cannot cut a result. The cap and
// poisoning tests call append_input_samples themselves, because there the state of the list before
// the call decides the outcome.
std::vector<std::int16_t> converted(auto block, std::uint32_t channels) {
    SampleList list;
    append_input_samples(std::span(block), channels, 1000, list);
    return list.samples;
}

// The average of a frame is scaled by 32767 and its fraction dropped: 0.5 and 0.25 average 0.375,
// and 0.375 * 32767 = 12287.6 gives 12287.
TEST(VoiceCapture, FloatFramesBecomeTheirTruncatedAverage) {
    struct Case {
        std::string_view name;
        std::vector<float> block;
        std::uint32_t channels;
        std::vector<std::int16_t> want;
    };
    const Case cases[] = {
        {"stereo full scale", {1.0f, 1.0f, -1.0f, -1.0f}, 2, {32767, -32767}},
        {"stereo average", {0.5f, 0.25f, 0.5f, -0.5f}, 2, {12287, 0}},
        {"beyond full scale is clamped", {3.0f, 1.0f, -2.0f, -5.0f}, 2, {32767, -32767}},
        {"a short last frame counts its missing channel as silence",
         {1.0f, 1.0f, 1.0f},
         2,
         {32767, 16383}},
        {"truncated toward zero below zero too", {-0.5f}, 1, {-16383}},
        {"four channels", {1.0f, 0.0f, 0.0f, 0.0f}, 4, {8191}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(converted(c.block, c.channels), c.want);
    }
}

TEST(VoiceCapture, IntegerFramesAreScaledToFullRange) {
    EXPECT_EQ(converted(std::vector<std::int16_t>{-32768, 16384, 32767, 0, -1}, 1),
              (std::vector<std::int16_t>{-32767, 16383, 32766, 0, 0}));
    EXPECT_EQ(converted(std::vector<std::int16_t>{32767, 32767, -32768, -32768}, 2),
              (std::vector<std::int16_t>{32766, -32767}));
    // 2147483647 / 2147483648 rounds to 1.0 in single precision, hence 32767 where the exact
    // quotient would truncate to 32766.
    EXPECT_EQ(converted(std::vector<std::int32_t>{-2147483647 - 1, 1 << 30, 2147483647}, 1),
              (std::vector<std::int16_t>{-32767, 16383, 32767}));
}

TEST(VoiceCapture, BlocksStopAtTheCapWithAtMostOneBlockOver) {
    SampleList list;
    const std::vector<std::int16_t> block(4, 100);
    append_input_samples(std::span(block), 1, 6, list);
    EXPECT_EQ(list.samples.size(), 4u);
    // Below the cap the whole block still goes in, past the cap.
    append_input_samples(std::span(block), 1, 6, list);
    EXPECT_EQ(list.samples.size(), 8u);
    // The list now holds 8 samples against a cap of 6, so this block is refused whole.
    append_input_samples(std::span(block), 1, 6, list);
    EXPECT_EQ(list.samples.size(), 8u);

    SampleList none;
    append_input_samples(std::span(block), 1, 0, none);
    EXPECT_TRUE(none.samples.empty());
}

TEST(VoiceCapture, APoisonedListTakesNoMoreBlocks) {
    SampleList list;
    list.samples = {1, 2};
    list.poisoned = true;
    const std::vector<float> block = {0.5f};
    // Two samples are far below the cap of 1000, so only the poisoned flag can keep this block
    // out.
    append_input_samples(std::span(block), 1, 1000, list);
    EXPECT_EQ(list.samples, (std::vector<std::int16_t>{1, 2}));
}

// The size cap is (limit - 44) / 2 rounded down, the duration cap 300 seconds of samples: 1048576
// bytes give 524266, and 48000 * 300 = 14400000. A limit under 44 must give 0 and not wrap around
// in unsigned arithmetic.
TEST(VoiceCapture, CapIsTheSmallerOfSizeAndDuration) {
    struct Case {
        std::string_view name;
        std::optional<std::uint64_t> upload_limit;
        std::uint32_t rate;
        std::uint64_t want;
    };
    const Case cases[] = {
        {"unknown limit at 48 kHz: the size cap comes first", std::nullopt, 48000, 12582890},
        {"unknown limit at 16 kHz: the duration cap comes first", std::nullopt, 16000, 4800000},
        {"a megabyte upload limit", 1048576, 48000, 524266},
        {"a huge upload limit: five minutes", 1ull << 40, 48000, 14400000},
        {"a limit of one sample", 46, 48000, 1},
        {"a limit below one sample", 45, 48000, 0},
        {"a limit below the header", 10, 48000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recording_sample_cap(c.upload_limit, c.rate), c.want);
    }
}

} // namespace
} // namespace pomeli
