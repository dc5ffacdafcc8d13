// How each kind of timeline row is laid out: which kind a row is, which of its text blocks
// wrap at the bubble's width, where media stands in for the text, and the avatar column of a
// group room.
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/event_row.hpp"
#include "dezazo-rurodir/src/timeline/history.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QTextLine>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli {
namespace {

// The fixture gives a plain text row by an identified sender with no display name. Rows made here
// differ in id and text alone, so two of them in a list share sender and time, which the badge
// test relies on.
TimelineRow event_row(std::string id, std::string text) {
    TimelineRow row;
    row.identity = RowIdentity{RowKind::event, std::move(id), "!r:x", 1};
    row.text = std::move(text);
    row.meta_line = "10:00";
    row.sender = RowSender{"@anna:x", std::nullopt, std::nullopt};
    return row;
}

// The whole list goes in together with the index because a row's layout can depend on its
// neighbours: the second of two rows by one sender loses its badge. The default of three members
// makes the room a group, with an avatar column; passing 2 takes that column away.
RowPaint lay_out(const std::vector<TimelineRow>& rows, std::size_t index, float width,
                 std::uint64_t members = 3) {
    RowInputs inputs;
    inputs.member_count = members;
    inputs.signed_in = true;
    inputs.meta_text = rows[index].meta_line;
    return build_row_paint(rows, index, inputs, default_palette(), width);
}

// Measures the text itself: naturalTextWidth is the width the glyphs take up, not the width the
// line was allowed, so comparing it with a limit shows real overflow. A layout without lines gives
// 0, which would pass any upper bound, so callers check the line count as well.
float widest_line(const TextBlock& block) {
    float widest = 0.0f;
    for (int k = 0; k < block.layout->lineCount(); ++k)
        widest = std::max(widest, static_cast<float>(block.layout->lineAt(k).naturalTextWidth()));
    return widest;
}

// Boxes are the areas of a row that take clicks, so a part missing here may still be drawn but
// does not react to the pointer.
bool has_part(const RowPaint& paint, RowPart part) {
    return std::any_of(paint.boxes.begin(), paint.boxes.end(),
                       [&](const RowBox& box) { return box.part == part; });
}

TEST(RowLayout, EveryRowHasTheKindItsFieldsSay) {
    // The status row also carries media labels, so this case fails if the labels are looked at
    // before the status flag.
    TimelineRow status = event_row("$s:x", "Anna è entrata");
    status.status_event = true;
    status.media_labels = MediaLabels{"0:05", std::nullopt};
    // Text and labels disagree on purpose here: the text alone would make the row an image, and
    // the labels have to win.
    TimelineRow video = event_row("$v:x", std::string(image_placeholder_text));
    video.media_labels = MediaLabels{"0:05", std::nullopt};
    struct Case {
        std::string_view name;
        TimelineRow row;
        RowLayoutKind want;
    };
    // The last two cases hold the same placeholder characters. They count as an image when they
    // are the whole text and as ordinary text after "guarda ", so a search for the placeholder
    // anywhere in the text would be wrong.
    const Case cases[] = {
        {"a status event stays one line whatever else it carries", status, RowLayoutKind::status},
        {"media labels win over an image placeholder text", video, RowLayoutKind::media},
        {"the placeholder alone is an image", event_row("$i:x", "\uFFFCImmagine"),
         RowLayoutKind::image},
        {"the placeholder inside a sentence is text", event_row("$t:x", "guarda \uFFFCImmagine"),
         RowLayoutKind::message},
    };
    // Each case asks both the classifier and the finished layout, so the two cannot drift apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(row_layout_kind(c.row), c.want);
        EXPECT_EQ(lay_out({c.row}, 0, 600).kind, c.want);
    }
}

TEST(RowLayout, TheBodyReactionsAndLongStatusLinesWrap) {
    // At 300 px the bubble is 85 % of 252 px and its text 32 px narrower than that.
    constexpr float inner_width = 252.0f * 0.85f - 32.0f;
    // The limit above works out as 252 * 0.85 = 214.2, less 32, which is 182.2 px for a line of
    // text.
    const std::string words = "una frase abbastanza lunga da andare a capo più volte nel fumetto";
    TimelineRow row = event_row("$a:x", words);
    row.sender->display_name = "Un nome lunghissimo che non entra in una riga sola";
    row.reactions_line = words;
    TimelineRow status = event_row("$s:x", words + " " + words);
    status.status_event = true;

    const RowPaint paint = lay_out({row}, 0, 300);
    // These parts are optional, and the checks below dereference them, so a missing one has to end
    // the test here.
    ASSERT_TRUE(paint.body && paint.name && paint.reactions);
    EXPECT_GT(paint.body->layout->lineCount(), 1);
    EXPECT_LE(widest_line(*paint.body), inner_width);
    EXPECT_GT(paint.reactions->layout->lineCount(), 1);
    EXPECT_LE(widest_line(*paint.reactions), inner_width);
    EXPECT_EQ(paint.name->layout->lineCount(), 1) << "a name is cut, never wrapped";
    // With one line guaranteed, the name's rectangle has to stay within the same 182.2 px as the
    // body, however long the name is.
    EXPECT_LE(paint.name->rect.width(), inner_width);

    // A status line too long for the row (a chat beside the details panel) is wrapped inside
    // it, never cut; a short one stays one line.
    const RowPaint lines = lay_out({status}, 0, 300);
    ASSERT_TRUE(lines.status_text);
    const int count = lines.status_text->layout->lineCount();
    EXPECT_GT(count, 1);
    EXPECT_LE(lines.status_text->rect.right(), 300.0 - 16.0) << "inside the row";
    EXPECT_LE(widest_line(*lines.status_text), lines.status_text->rect.width());
    // The row must be at least as tall as its wrapped lines together, or the text would run into
    // the row below it.
    EXPECT_GE(lines.height, static_cast<float>(count) * lines.status_text->line_height);
    EXPECT_TRUE(lines.boxes.empty()) << "a status row takes no clicks";

    TimelineRow joined = event_row("$j:x", "Anna è entrata");
    joined.status_event = true;
    const RowPaint line = lay_out({joined}, 0, 300);
    ASSERT_TRUE(line.status_text);
    EXPECT_EQ(line.status_text->layout->lineCount(), 1);
    // An exact height, not a bound: a one-line status row is 16 px tall, so any change to its line
    // height or padding shows up here.
    EXPECT_EQ(line.height, 16.0f);
}

TEST(RowLayout, MediaStandsInForTheTextAndOnlyAServerVideoOpensTheViewer) {
    TimelineRow video = event_row("$v:x", "video.mp4");
    video.media_labels = MediaLabels{"1:01", "2.3 MB"};
    // The copy differs from the server video in its identity's kind alone, so that field must be
    // what decides whether a click opens the viewer.
    TimelineRow local_video = video;
    local_video.identity.kind = RowKind::local;
    const TimelineRow image = event_row("$i:x", std::string(image_placeholder_text));
    struct Case {
        std::string_view name;
        TimelineRow row;
        float height;
        QString label;
        bool opens_viewer;
    };
    // A video's label joins a play sign, the duration and the size with a middle dot, and the file
    // name in the text does not appear in it. Videos are 200 by 60 px and images 200 by 150 px.
    const Case cases[] = {
        {"video on the server", video, 60, "\u25B6 1:01 \u00B7 2.3 MB", true},
        {"video not yet on the server", local_video, 60, "\u25B6 1:01 \u00B7 2.3 MB", false},
        {"image, which opens once its picture is ready", image, 150, "Immagine", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RowPaint paint = lay_out({c.row}, 0, 600);
        ASSERT_TRUE(paint.media && paint.body);
        EXPECT_EQ(paint.media->size(), QSizeF(200, c.height));
        EXPECT_EQ(paint.media_label, c.label);
        // The image expects no clickable media part because these inputs supply no finished
        // picture for it.
        EXPECT_EQ(has_part(paint, RowPart::media), c.opens_viewer);
        EXPECT_TRUE(paint.body_hidden);
        EXPECT_TRUE(paint.body->rect.isEmpty()) << "the text stays laid out, unseen";
        EXPECT_GT(paint.body->layout->lineCount(), 0);
    }
}

TEST(RowLayout, AnImagesCaptionShowsBelowItsPicture) {
    TimelineRow image = event_row("$i:x", std::string(image_placeholder_text));
    // The layout without a caption comes first and serves as the baseline for the height
    // comparison at the end.
    const RowPaint bare = lay_out({image}, 0, 600);
    EXPECT_FALSE(bare.caption);
    image.caption = "il mare d'inverno";
    const RowPaint captioned = lay_out({image}, 0, 600);
    ASSERT_TRUE(captioned.caption && captioned.media);
    EXPECT_EQ(captioned.caption->layout->text(), "il mare d'inverno");
    // The caption may touch the picture's lower edge but not overlap it, and the row has to grow
    // to make room for it.
    EXPECT_GE(captioned.caption->rect.top(), captioned.media->bottom());
    EXPECT_GT(captioned.height, bare.height);
}

TEST(RowLayout, GroupBubblesStartInOneColumnWithOrWithoutTheBadge) {
    // Both rows come from the same sender at the same time, so the second continues the first
    // one's group.
    std::vector<TimelineRow> rows{event_row("$1:x", "primo"), event_row("$2:x", "secondo")};
    const RowPaint first = lay_out(rows, 0, 600);
    const RowPaint second = lay_out(rows, 1, 600);
    ASSERT_TRUE(first.badge.has_value());
    EXPECT_FALSE(second.badge.has_value()) << "same sender, no pause";
    // The left edge is 64 px: the 24 px that a bubble keeps without an avatar column, plus 40 px
    // for the column. The second row keeps that space although it shows no badge, so the bubbles
    // line up.
    EXPECT_EQ(first.bubble.left(), 24.0 + 32.0 + 8.0);
    EXPECT_EQ(second.bubble.left(), first.bubble.left());

    const RowPaint two_members = lay_out(rows, 0, 600, 2);
    EXPECT_EQ(two_members.bubble.left(), 24.0) << "no avatar column in a two-member room";
    TimelineRow mine = rows[0];
    mine.own_message = true;
    // An own message needs no sender to be laid out. The room still counts three members here, so
    // it is the own_message flag that moves the bubble to the right edge, at 576 px.
    mine.sender.reset();
    const RowPaint own = lay_out({mine}, 0, 600);
    EXPECT_EQ(own.bubble.right(), 600.0 - 24.0) << "the user's own bubble sits at the right";
}

} // namespace
} // namespace pomeli

// Text layouts use Qt fonts, which need a QGuiApplication, so the tests start through the widget
// helper rather than gtest's stock main.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
