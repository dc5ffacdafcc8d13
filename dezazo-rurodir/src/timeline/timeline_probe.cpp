// Row extents, link-box comparison and the probe lines of a painted timeline frame and of the
// chat column's action buttons.
#include "dezazo-rurodir/src/timeline/timeline_probe.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace pomeli {
namespace {

// Writes x, y, width and height as a JSON array. Going through probe_number keeps the array valid
// even for a NaN or infinite bound.
void append_bounds(std::string& out, const Bounds& b) {
    out += '[';
    out += probe_number(b.x);
    out += ',';
    out += probe_number(b.y);
    out += ',';
    out += probe_number(b.width);
    out += ',';
    out += probe_number(b.height);
    out += ']';
}

// Writes one row as a JSON object. The send state goes in as it is, without escaping, so it must
// hold no quotes, backslashes or control characters.
void append_row(std::string& out, const ProbeRow& row) {
    out += "{\"index\":" + std::to_string(row.index);
    out += ",\"send_state\":\"";
    out += row.send_state;
    out += "\",\"annotated\":";
    out += row.annotated ? "true" : "false";
    out += ",\"links\":[";
    for (std::size_t k = 0; k < row.links.size(); ++k) {
        if (k > 0)
            out += ',';
        out +=
            '[' + probe_number(row.links[k].first) + ',' + probe_number(row.links[k].second) + ']';
    }
    out += "],\"row\":";
    // Rows without bounds are already skipped by timeline_probe_line, so the zero bounds are a
    // fallback that this path doesn't reach.
    append_bounds(out, row.row.value_or(Bounds{}));
    out += ",\"body\":";
    append_bounds(out, row.body);
    out += ",\"stamp\":";
    append_bounds(out, row.stamp);
    out += ",\"lines\":" + std::to_string(row.lines);
    out += ",\"line_height\":" + probe_number(row.line_height);
    out += ",\"complete\":";
    out += row.complete ? "true" : "false";
    out += '}';
}

} // namespace

RowExtents new_row_extents(std::size_t rows) {
    RowExtents extents;
    *extents.heights = new_prefix_sums(rows);
    extents.row_count = rows;
    return extents;
}

// Measured heights hold for one row count and one width, since a different width can wrap the text
// differently. If either changes, all heights are dropped before this row is recorded: after rows
// measured at width 600, a first row at 580 restarts the index and is then its only measurement.
// The width is compared exactly, so even a fraction of a pixel restarts it.
void record_row_extent(RowExtents& extents, std::size_t frame_rows, std::size_t index,
                       const Bounds& painted) {
    if (extents.row_count != frame_rows || !extents.width || *extents.width != painted.width) {
        // The same index object stays shared with the scrollbar; only its contents restart.
        *extents.heights = new_prefix_sums(frame_rows);
        extents.row_count = frame_rows;
        extents.width = painted.width;
    }
    // Must follow the restart above, which would otherwise wipe this measurement.
    extents.heights->measure(index, painted.height);
}

// With equal sizes and unique ids, finding each kept link in the new frame with an equal box
// proves both sets the same, so no second pass over the frame is needed.
bool link_boxes_changed(const LinkBoxes& kept, const LinkBoxes& frame) {
    if (kept.size() != frame.size())
        return true;
    for (const auto& [id, box] : kept) {
        const auto it = frame.find(id);
        if (it == frame.end() || !(it->second == box))
            return true;
    }
    return false;
}

// Counts line breaks, plus one for a last line without a break: "a\nb" gives 2, "a\n" gives 1, and
// an empty text gives 0.
std::uint64_t probe_text_lines(std::string_view text) {
    std::uint64_t breaks = 0;
    for (char c : text)
        if (c == '\n')
            ++breaks;
    if (!text.empty() && text.back() != '\n')
        ++breaks;
    return breaks;
}

// Both comparisons are strict, so a row that only touches an edge is out: with a viewport from 0
// to 100, a row starting at 100 or ending at 0 does not overlap.
bool overlaps_vertically(const Bounds& row, const Bounds& viewport) {
    return row.y < viewport.y + viewport.height && row.y + row.height > viewport.y;
}

std::string probe_number(float value) {
    // JSON has no NaN or infinity; a layout that produced one is reported as 0.
    if (!std::isfinite(value))
        return "0";
    char buffer[32];
    // Gives the shortest text that reads back as the same float, with a point as separator
    // whatever the locale. No terminating null is written, so the string is built up to
    // result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The line is a fixed text prefix followed by one JSON object; a reader has to strip the prefix
// before parsing.
std::string timeline_probe_line(std::size_t retained, std::size_t items,
                                const std::vector<std::size_t>& constructed, const Bounds& viewport,
                                const std::vector<ProbeRow>& rows) {
    std::string out = "Dezazo Rurodir timeline {\"retained\":" + std::to_string(retained);
    out += ",\"items\":" + std::to_string(items);
    out += ",\"constructed\":[";
    for (std::size_t k = 0; k < constructed.size(); ++k) {
        if (k > 0)
            out += ", ";
        out += std::to_string(constructed[k]);
    }
    out += "],\"viewport\":";
    append_bounds(out, viewport);
    out += ",\"rows\":[";
    bool first = true;
    for (const auto& row : rows) {
        // The check for bounds comes first because the overlap test dereferences them.
        if (!row.row || !overlaps_vertically(*row.row, viewport))
            continue;
        // A flag rather than the row's position decides the comma, since skipped rows would
        // otherwise leave a leading one.
        if (!first)
            out += ',';
        first = false;
        append_row(out, row);
    }
    out += "]}";
    return out;
}

namespace {

// One write per line, so lines of a diagnostic run never interleave with other output.
void write_probe(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void write_timeline_probe(std::size_t retained, std::size_t items,
                          const std::vector<std::size_t>& constructed, const Bounds& viewport,
                          const std::vector<ProbeRow>& rows) {
    write_probe(timeline_probe_line(retained, items, constructed, viewport, rows));
}

// Same shape as the timeline line, a prefix and then JSON; the control's name is not escaped
// either.
std::string operation_probe_line(std::string_view control, bool enabled, const Bounds& bounds) {
    std::string out = "Dezazo Rurodir operation {\"control\":\"";
    out += control;
    out += "\",\"enabled\":";
    out += enabled ? "true" : "false";
    out += ",\"bounds\":";
    append_bounds(out, bounds);
    out += '}';
    return out;
}

void write_operation_probe(std::string_view control, bool enabled, const Bounds& bounds) {
    write_probe(operation_probe_line(control, enabled, bounds));
}

} // namespace pomeli
