// What a painted frame of the timeline records: the measured row heights of the history
// scrollbar, the link hit boxes, and the diagnostic probe lines written to standard error (the
// timeline's, and the one each action button of the chat column writes).
#pragma once

#include "dezazo-rurodir/src/room_list/scrollbar.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

struct Bounds {
    float x = 0, y = 0, width = 0, height = 0;

    friend bool operator==(const Bounds&, const Bounds&) = default;
};

using LinkBoxes = std::map<std::uint64_t, Bounds>;

// The measured row heights of the history scrollbar and the row count and width they were
// measured for.
struct RowExtents {
    std::shared_ptr<HeightIndex> heights = std::make_shared<HeightIndex>();
    std::size_t row_count = 0;
    std::optional<float> width;
};

RowExtents new_row_extents(std::size_t rows);

// Records one painted row: a change of row count or of width first discards every height;
// heights that are not finite and positive are ignored.
void record_row_extent(RowExtents& extents, std::size_t frame_rows, std::size_t index,
                       const Bounds& painted);

// Whether the kept link boxes differ from what a frame just measured.
bool link_boxes_changed(const LinkBoxes& kept, const LinkBoxes& frame);

// One reported row of a probe line, measured by the view from its layouts.
struct ProbeRow {
    std::size_t index = 0;
    std::string send_state; // "pending", "failed", "server" or "fixture"
    bool annotated = false;
    std::vector<std::pair<float, float>> links; // first-character positions, text order
    std::optional<Bounds> row;                  // absent until the row was painted
    Bounds body;
    Bounds stamp;
    std::uint64_t lines = 0;
    float line_height = 0;
    bool complete = false;
};

// Lines of a text in which every line break counts: breaks, plus one unless the text ends
// with one (an empty text has 0).
std::uint64_t probe_text_lines(std::string_view text);
bool overlaps_vertically(const Bounds& row, const Bounds& viewport);
// The shortest decimal that reads back as the same 32-bit float, without ".0" when whole.
std::string probe_number(float value);

// The whole line, without its line break: "Dezazo Rurodir timeline {...}". Rows whose bounds
// do not overlap the viewport vertically are left out.
std::string timeline_probe_line(std::size_t retained, std::size_t items,
                                const std::vector<std::size_t>& constructed, const Bounds& viewport,
                                const std::vector<ProbeRow>& rows);

// Writes the probe line of a painted frame, with its line break, to standard error.
void write_timeline_probe(std::size_t retained, std::size_t items,
                          const std::vector<std::size_t>& constructed, const Bounds& viewport,
                          const std::vector<ProbeRow>& rows);

// One action button's line, without its line break:
// "Dezazo Rurodir operation {"control":...,"enabled":...,"bounds":[x,y,width,height]}". The
// control's ID goes between the quotes as it is: the IDs are the program's own fixed texts.
std::string operation_probe_line(std::string_view control, bool enabled, const Bounds& bounds);

// Writes an action button's line, with its line break, to standard error.
void write_operation_probe(std::string_view control, bool enabled, const Bounds& bounds);

} // namespace pomeli
