// Message contents to the summaries the room list and the timeline show.
#include "zidaru-zozado/src/media/message_summary.hpp"

#include "testing/italian_locale.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pomeli::engine {
namespace {

using nlohmann::json;

// Message contents go in as JSON and come out as the Italian one-line text and style spans
// expected of summary_text. Further tests take the pieces one at a time: byte sizes, the details
// read from an info block, the fallback for room names and the joining of details. Malformed
// fields are expected to drop out quietly, leaving a shorter summary and no error.
TEST(MessageSummary, ContentsGiveTheirSummaries) {
    struct Case {
        std::string_view name;
        json content;
        std::string text;
        // Only the formatted text and formatted notice rows expect spans; an emote's HTML is
        // ignored, so its text comes from the plain body without any.
        std::vector<TextRange> spans;
    };
    // The formatted body holds nothing but the reply fallback, which leaves no text once removed.
    // The summary must then use the plain body whole, quoted line included.
    const json html_only_fallback = {{"msgtype", "m.text"},
                                     {"body", "> quoted\n\nanswer"},
                                     {"format", "org.matrix.custom.html"},
                                     {"formatted_body", "<mx-reply>quoted</mx-reply>"}};
    // With the plain body blank as well, neither source has text and the placeholder is expected.
    json empty_fallback = html_only_fallback;
    empty_fallback["body"] = "";
    // Durations are milliseconds cut to whole seconds: 59999 gives 0:59 and 65400 gives 1:05.
    // Minutes run on past the hour, so 3600000 gives 60:00. A negative duration, or an info that
    // is no object, drops the detail and keeps the label. A file is named by its filename first
    // and by its body otherwise. An empty text or emote gives the placeholder, but an empty server
    // notice stays empty.
    const Case cases[] = {
        {"formatted text",
         {{"msgtype", "m.text"},
          {"body", "**hi**"},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "<b>hi</b>"}},
         "hi",
         {{0, 2, TextRangeKind::bold}}},
        {"formatted notice",
         {{"msgtype", "m.notice"},
          {"body", "x"},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "<i>y</i>"}},
         "y",
         {{0, 1, TextRangeKind::italic}}},
        {"formatted body only a reply fallback", html_only_fallback, "> quoted\n\nanswer", {}},
        {"formatted body only a script",
         {{"msgtype", "m.text"},
          {"body", "plain"},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "<script>x</script>"}},
         "plain",
         {}},
        {"empty formatted and plain body", empty_fallback, "Messaggio senza testo", {}},
        {"another format",
         {{"msgtype", "m.text"},
          {"body", "plain"},
          {"format", "org.example"},
          {"formatted_body", "<b>x</b>"}},
         "plain",
         {}},
        {"format without formatted body",
         {{"msgtype", "m.text"}, {"body", "plain"}, {"format", "org.matrix.custom.html"}},
         "plain",
         {}},
        {"plain text", {{"msgtype", "m.text"}, {"body", "ciao"}}, "ciao", {}},
        {"empty text", {{"msgtype", "m.text"}, {"body", ""}}, "Messaggio senza testo", {}},
        {"text without body", {{"msgtype", "m.text"}}, "Messaggio senza testo", {}},
        {"plain text is never shortened or trimmed",
         {{"msgtype", "m.text"}, {"body", " a \n"}},
         " a \n",
         {}},
        {"emote", {{"msgtype", "m.emote"}, {"body", "waves"}}, "* waves", {}},
        {"emote with HTML stays plain",
         {{"msgtype", "m.emote"},
          {"body", "waves"},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "<b>waves</b>"}},
         "* waves",
         {}},
        {"empty emote", {{"msgtype", "m.emote"}, {"body", ""}}, "Messaggio senza testo", {}},
        {"voice note",
         {{"msgtype", "m.audio"},
          {"body", "v.ogg"},
          {"org.matrix.msc3245.voice", json::object()},
          {"info", {{"duration", 65400}}}},
         "Nota vocale \u00B7 1:05",
         {}},
        {"voice note without duration",
         {{"msgtype", "m.audio"}, {"body", "v.ogg"}, {"org.matrix.msc3245.voice", json::object()}},
         "Nota vocale",
         {}},
        {"audio",
         {{"msgtype", "m.audio"}, {"body", "a.mp3"}, {"info", {{"duration", 3600000}}}},
         "Audio \u00B7 60:00",
         {}},
        {"audio with a broken duration",
         {{"msgtype", "m.audio"}, {"info", {{"duration", -5}}}},
         "Audio",
         {}},
        {"video",
         {{"msgtype", "m.video"},
          {"body", "v.mp4"},
          {"info", {{"duration", 59999}, {"size", 3565158}}}},
         "Video \u00B7 0:59 \u00B7 3.4 MB",
         {}},
        {"video with size only",
         {{"msgtype", "m.video"}, {"info", {{"size", 2048}}}},
         "Video \u00B7 2 KB",
         {}},
        {"video with info not an object", {{"msgtype", "m.video"}, {"info", "big"}}, "Video", {}},
        {"file",
         {{"msgtype", "m.file"},
          {"body", "something else"},
          {"filename", "report.pdf"},
          {"info", {{"size", 512}}}},
         "File \u00B7 report.pdf \u00B7 512 B",
         {}},
        {"file without info",
         {{"msgtype", "m.file"}, {"body", "x"}, {"filename", "report.pdf"}},
         "File \u00B7 report.pdf",
         {}},
        {"file named by its body",
         {{"msgtype", "m.file"}, {"body", "notes.txt"}},
         "File \u00B7 notes.txt",
         {}},
        {"image",
         {{"msgtype", "m.image"}, {"body", "cat.png"}, {"filename", "cat.png"}},
         "\uFFFCImmagine",
         {}},
        {"location", {{"msgtype", "m.location"}, {"body", "geo:1,2"}}, "Posizione", {}},
        {"verification request",
         {{"msgtype", "m.key.verification.request"}, {"body", "x"}},
         "Richiesta di verifica",
         {}},
        {"server notice", {{"msgtype", "m.server_notice"}, {"body", "quota"}}, "quota", {}},
        {"empty server notice", {{"msgtype", "m.server_notice"}, {"body", ""}}, "", {}},
        {"custom kind", {{"msgtype", "org.example.poll"}, {"body", "Vote"}}, "Vote", {}},
        {"no kind", {{"body", "bare"}}, "bare", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RichText got = summary_text(c.content);
        EXPECT_EQ(got.text, c.text);
        // Vector equality also checks order and count, so a stray span on a plain message fails.
        EXPECT_EQ(got.spans, c.spans);
    }
    // The object replacement character takes three bytes in UTF-8 and the word eight. This
    // confirms that the escape ends after its four hex digits and does not swallow letters of the
    // word.
    EXPECT_EQ(std::string_view("\uFFFCImmagine").size(), 11u);
}

TEST(MessageSummary, ByteSizesByMagnitude) {
    struct Case {
        std::uint64_t bytes;
        std::string_view text;
    };
    // Kilobytes are cut to whole numbers: 1048575 bytes are almost 1024 KB and give 1023 KB.
    // Megabytes are rounded to one decimal: 3565158 bytes lie just under 3.4 MB, and cutting would
    // give 3.3. There is no larger unit, hence 1024.0 MB.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1048575, "1023 KB"},
        {1048576, "1.0 MB"},
        {3565158, "3.4 MB"},
        {1073741824, "1024.0 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(format_byte_size(c.bytes), c.text);
    }
    // Italian number formatting writes a decimal comma. The same table runs again to show that the
    // output keeps its point whatever the process locale says.
    const testing::ItalianLocale italian;
    // A missing locale has to stop the test, because the second loop would otherwise repeat the
    // first and prove nothing.
    ASSERT_TRUE(italian.set()) << "scripts/install-deps generates it_IT.UTF-8";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("under it_IT: ") + std::string(c.text));
        EXPECT_EQ(format_byte_size(c.bytes), c.text);
    }
}

// The block comes as a pointer, so a message without one can pass null. Null and a value that is
// no object both give empty details.
TEST(MessageSummary, VideoDetailsCopyTheInfoBlock) {
    EXPECT_EQ(video_details(nullptr), MediaDetails{});
    const json not_object = "x";
    EXPECT_EQ(video_details(&not_object), MediaDetails{});

    const json plain = {{"duration", 1500}, {"size", 10}, {"thumbnail_url", "mxc://a/b"}};
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(video_details(&plain), (MediaDetails{1500, 10, MediaSource{"mxc://a/b"}}));

    // In these initializer lists a list of pairs that start with a string becomes an object, as
    // hashes does, while key_ops holds bare strings and becomes an array.
    const json file = {{"url", "mxc://a/c"},
                       {"key",
                        {{"kty", "oct"},
                         {"key_ops", {"encrypt", "decrypt"}},
                         {"alg", "A256CTR"},
                         {"k", "key"},
                         {"ext", true}}},
                       {"iv", "iv"},
                       {"hashes", {{"sha256", "hash"}}},
                       {"v", "v2"}};
    const json encrypted = {{"thumbnail_file", file}};
    // Every field is given a value, so one that is lost or swapped in the copy shows up in the
    // comparison.
    const EncryptedFile want{"mxc://a/c",
                             {"oct", {"encrypt", "decrypt"}, "A256CTR", "key", true},
                             "iv",
                             {{"sha256", "hash"}},
                             "v2"};
    EXPECT_EQ(video_details(&encrypted),
              (MediaDetails{std::nullopt, std::nullopt, MediaSource{want}}));

    // Losing one required member of the key discards the whole thumbnail. The duration is a string
    // here and is dropped too, so the result equals empty details.
    json broken_file = file;
    broken_file["key"].erase("k");
    const json broken = {{"thumbnail_file", broken_file}, {"duration", "long"}};
    EXPECT_EQ(video_details(&broken), MediaDetails{}) << "a half description is no thumbnail";
}

// An empty name counts as no name, just like an absent one.
TEST(MessageSummary, RoomNameFallsBackWhenItHasNoText) {
    EXPECT_EQ(room_display_name_or("Giardino", "Stanza"), "Giardino");
    EXPECT_EQ(room_display_name_or("", "Stanza"), "Stanza");
    EXPECT_EQ(room_display_name_or(std::nullopt, "Stanza"), "Stanza");
}

// The separator goes before each detail and not after the label, so an empty list leaves the label
// bare.
TEST(MessageSummary, JoinsDetailsWithTheMiddleDot) {
    EXPECT_EQ(join_summary("File", {}), "File");
    EXPECT_EQ(join_summary("File", {"a", "b"}), "File \u00B7 a \u00B7 b");
}

} // namespace
} // namespace pomeli::engine
