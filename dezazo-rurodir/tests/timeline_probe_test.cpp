// Row extents, link-box changes and the probe line of a painted frame.
#include "dezazo-rurodir/src/timeline/timeline_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pomeli {
namespace {

TEST(RowExtents, MeasuresPaintedRows) {
    auto extents = new_row_extents(3);
    // Rows 0 and 2 are measured at 40 and 60. Row 1 has no height yet, and the prefix sum counts
    // it as 50, the mean of the two, which makes 150 for all three.
    record_row_extent(extents, 3, 0, Bounds{0, 0, 300, 40});
    record_row_extent(extents, 3, 2, Bounds{0, 40, 300, 60});
    EXPECT_EQ(extents.heights->measured, 2u);
    EXPECT_FLOAT_EQ(extents.heights->prefix(3), 40.0f + 50.0f + 60.0f);

    // Heights that say nothing are ignored.
    for (float bad : {0.0f, -3.0f, std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()})
        record_row_extent(extents, 3, 1, Bounds{0, 0, 300, bad});
    // Row 1 is in range and still unmeasured, so accepting one of the bad heights would have
    // raised this count to 3.
    EXPECT_EQ(extents.heights->measured, 2u);
    // Index 7 lies outside the three rows. It has to be dropped without growing the index or
    // touching a stored height.
    record_row_extent(extents, 3, 7, Bounds{0, 0, 300, 10});
    EXPECT_EQ(extents.heights->measured, 2u);
}

TEST(RowExtents, ANewWidthOrRowCountDiscardsEveryHeight) {
    auto extents = new_row_extents(3);
    // A second handle on the heights, kept to check at the end that resets happen inside the
    // object and don't replace it.
    const auto shared = extents.heights;
    record_row_extent(extents, 3, 0, Bounds{0, 0, 300, 40});
    record_row_extent(extents, 3, 1, Bounds{0, 0, 300, 40});
    // The width goes from 300 to 320. Heights taken at the old width no longer hold, so both 40s
    // are dropped before this 50 is stored, leaving one measured row.
    record_row_extent(extents, 3, 2, Bounds{0, 0, 320, 50});
    EXPECT_EQ(extents.heights->measured, 1u);
    EXPECT_FLOAT_EQ(extents.heights->heights[2], 50.0f);
    // The width stays at 320 here and only the row count changes, from 3 to 4. That alone resizes
    // the index and leaves just the new 30.
    record_row_extent(extents, 4, 0, Bounds{0, 0, 320, 30});
    EXPECT_EQ(extents.heights->size(), 4u);
    EXPECT_EQ(extents.heights->measured, 1u);
    // The scrollbar keeps reading the same index object.
    EXPECT_EQ(extents.heights, shared);
}

// Each changed case differs from the kept boxes in one way: an entry is missing, a link's key is 3
// instead of 2, or a box is 21 high instead of 20.
TEST(LinkBoxes, ChangedUnlessEqualEntryForEntry) {
    const LinkBoxes kept{{1, Bounds{0, 0, 10, 20}}, {2, Bounds{5, 5, 1, 1}}};
    EXPECT_FALSE(link_boxes_changed(kept, kept));
    EXPECT_TRUE(link_boxes_changed(kept, {{1, Bounds{0, 0, 10, 20}}}));
    EXPECT_TRUE(link_boxes_changed(kept, {{1, Bounds{0, 0, 10, 20}}, {3, Bounds{5, 5, 1, 1}}}));
    EXPECT_TRUE(link_boxes_changed(kept, {{1, Bounds{0, 0, 10, 21}}, {2, Bounds{5, 5, 1, 1}}}));
    EXPECT_FALSE(link_boxes_changed({}, {}));
}

TEST(ProbeLine, Numbers) {
    struct Case {
        float value;
        const char* want;
    };
    // A number is written with as few digits as still give back the same float, so 0.1 stays 0.1
    // and a third needs eight. Whole values carry no decimal point. NaN becomes 0, since JSON has
    // no way to write it.
    const Case cases[] = {{12.0f, "12"},
                          {0.0f, "0"},
                          {0.1f, "0.1"},
                          {-2.5f, "-2.5"},
                          {1.0f / 3, "0.33333334"},
                          {20.0f, "20"},
                          {std::nanf(""), "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(probe_number(c.value), c.want);
    }
}

TEST(ProbeLine, TextLines) {
    // A newline ends a line and doesn't open another: "a\n" is one line and "\n\n" is two. Only
    // the empty text has none.
    EXPECT_EQ(probe_text_lines(""), 0u);
    EXPECT_EQ(probe_text_lines("a"), 1u);
    EXPECT_EQ(probe_text_lines("a\n"), 1u);
    EXPECT_EQ(probe_text_lines("a\nb"), 2u);
    EXPECT_EQ(probe_text_lines("\n\n"), 2u);
}

TEST(ProbeLine, EmptyTimeline) {
    EXPECT_EQ(timeline_probe_line(0, 0, {}, Bounds{}, {}),
              "Dezazo Rurodir timeline "
              "{\"retained\":0,\"items\":0,\"constructed\":[],\"viewport\":[0,0,0,0],\"rows\":[]}");
}

TEST(ProbeLine, ListsOnlyRowsOverlappingTheViewport) {
    const Bounds viewport{0, 100, 400, 300};
    // Body and stamp sit 4 px below the row's top, so a row at 100 is expected to print 104 and
    // one at 390 to print 394. The width of 300.5 brings a fraction into the output.
    auto row = [](std::size_t index, float y, float height) {
        ProbeRow r;
        r.index = index;
        r.send_state = "server";
        r.row = Bounds{0, y, 400, height};
        r.body = Bounds{12, y + 4, 300.5f, 20};
        r.stamp = Bounds{320, y + 4, 30, 14};
        r.lines = 1;
        r.line_height = 20;
        r.complete = true;
        return r;
    };
    // The viewport covers y from 100 to 400. Row 3 covers 40 to 100 and row 6 starts at 400; both
    // only touch an edge, and touching doesn't count as overlap.
    std::vector<ProbeRow> rows = {
        row(3, 40, 60),  // ends exactly at the viewport's top: out
        row(4, 100, 50), // in
        row(5, 390, 50), // starts above the bottom: in
        row(6, 400, 50), // starts at the bottom: out
    };
    rows[1].annotated = true;
    rows[1].send_state = "pending";
    rows[1].links = {{12, 104}, {40.25f, 124}};
    // This row is left out of "rows", yet index 7 still appears in "constructed", because that
    // list is passed separately and isn't filtered by the viewport.
    rows.push_back(ProbeRow{}); // built but never painted: no bounds
    rows.back().index = 7;

    const std::string line = timeline_probe_line(8, 8, {3, 4, 5, 6, 7}, viewport, rows);
    // The match is exact to the character: the constructed indices are separated by a comma and a
    // space, the other arrays by a comma alone.
    EXPECT_EQ(line,
              "Dezazo Rurodir timeline {\"retained\":8,\"items\":8,\"constructed\":[3, 4, 5, 6, "
              "7],\"viewport\":[0,100,400,300],\"rows\":["
              "{\"index\":4,\"send_state\":\"pending\",\"annotated\":true,\"links\":[[12,104],[40."
              "25,124]],\"row\":[0,100,400,50],\"body\":[12,104,300.5,20],\"stamp\":[320,104,30,"
              "14],\"lines\":1,\"line_height\":20,\"complete\":true},"
              "{\"index\":5,\"send_state\":\"server\",\"annotated\":false,\"links\":[],\"row\":[0,"
              "390,400,50],\"body\":[12,394,300.5,20],\"stamp\":[320,394,30,14],\"lines\":1,"
              "\"line_height\":20,\"complete\":true}]}");
}

TEST(ProbeLine, WrittenAsOneLineOnStandardError) {
    ::testing::internal::CaptureStderr();
    // The writer puts out the same text as timeline_probe_line, plus a single newline at the end.
    write_timeline_probe(0, 0, {}, Bounds{}, {});
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "Dezazo Rurodir timeline "
        "{\"retained\":0,\"items\":0,\"constructed\":[],\"viewport\":[0,0,0,0],\"rows\":[]}\n");
}

TEST(ProbeLine, AnActionButtonsLine) {
    EXPECT_EQ(operation_probe_line("reply", true, Bounds{10, 20, 80, 24}),
              "Dezazo Rurodir operation "
              "{\"control\":\"reply\",\"enabled\":true,\"bounds\":[10,20,80,24]}");
    ::testing::internal::CaptureStderr();
    // The line function above returns its text without a newline; this writer adds one. The x of
    // 0.5 keeps its fraction while the whole numbers stay plain.
    write_operation_probe("cancel-redact", false, Bounds{0.5f, 1, 2, 3});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Dezazo Rurodir operation "
              "{\"control\":\"cancel-redact\",\"enabled\":false,\"bounds\":[0.5,1,2,3]}\n");
}

} // namespace
} // namespace pomeli
