// The sizes every kind of timeline row is laid out and painted with, in logical pixels, kept
// in one place so that a row's layout and its painting cannot drift apart. Used by the row
// layout and the timeline view only.
#pragma once

#include "dezazo-rurodir/src/timeline/history.hpp"

namespace pomeli {

// Font weights as the UI font takes them.
inline constexpr int weight_normal = 400;
inline constexpr int weight_demi_bold = 600;

struct TextMetrics {
    int px = 0;
    float line_height = 0.0f;
    int weight = weight_normal;
};

// An avatar disc and the initials drawn on it.
struct DiscMetrics {
    float side = 0.0f;
    int initials_px = 0;
};

// The frame of one kind of row: its padding, its avatar badge and its main text.
struct RowMetrics {
    float pad_x = 0.0f;
    float pad_y = 0.0f;
    DiscMetrics badge;
    float badge_gap = 0.0f; // between the badge and what follows it
    TextMetrics text;
    // The box a media row shows instead of its text; empty for the other kinds.
    float media_width = 0.0f;
    float media_height = 0.0f;
};

// The parts of the bubble every message kind shares.
struct BubbleMetrics {
    float share = 0.0f; // of the row's content width
    float max_width = 0.0f;
    float pad_x = 0.0f;
    float pad_y = 0.0f;
    float corner = 0.0f;
    TextMetrics name;
    float name_gap = 0.0f;
    float media_corner = 0.0f;
    int media_label_px = 0;
    float media_label_inset_x = 0.0f;
    float media_label_inset_y = 0.0f;
    float thread_gap = 0.0f;
    DiscMetrics thread_disc;
    TextMetrics thread_line;
    float thread_line_x = 0.0f; // from the disc's left edge
    float thread_line_y = 0.0f;
    float meta_gap = 0.0f;
    TextMetrics meta;
    float save_side = 0.0f;
    float save_gap = 0.0f;   // between the save button and the time
    float save_inset = 0.0f; // the time sits this far down, centred on the button
    int save_glyph_px = 0;
    TextMetrics debug;
    TextMetrics reactions;
    float controls_height = 0.0f;
    TextMetrics control;
    float control_gap = 0.0f;
    float control_hit_margin = 0.0f;
};

// No default: a new kind of row does not compile until it has its sizes.
constexpr RowMetrics row_metrics(RowLayoutKind kind) {
    constexpr RowMetrics bubble_row{
        .pad_x = 24.0f,
        .pad_y = 8.0f,
        .badge = {.side = 32.0f, .initials_px = 12},
        .badge_gap = 8.0f,
        .text = {.px = 14, .line_height = 20.0f},
    };
    switch (kind) {
    case RowLayoutKind::status:
        return RowMetrics{
            .pad_x = 16.0f,
            .pad_y = 1.0f,
            .badge = {.side = 12.0f, .initials_px = 7},
            .badge_gap = 6.0f,
            .text = {.px = 11, .line_height = 14.0f},
        };
    case RowLayoutKind::message:
        return bubble_row;
    case RowLayoutKind::media: {
        RowMetrics media = bubble_row;
        media.media_width = 200.0f;
        media.media_height = 60.0f;
        return media;
    }
    case RowLayoutKind::image: {
        RowMetrics image = bubble_row;
        image.media_width = 200.0f;
        image.media_height = 150.0f;
        return image;
    }
    }
    return bubble_row;
}

inline constexpr BubbleMetrics bubble_metrics{
    .share = 0.85f,
    .max_width = 520.0f,
    .pad_x = 16.0f,
    .pad_y = 12.0f,
    .corner = 8.0f,
    .name = {.px = 12, .line_height = 16.0f, .weight = weight_demi_bold},
    .name_gap = 4.0f,
    .media_corner = 6.0f,
    .media_label_px = 12,
    .media_label_inset_x = 8.0f,
    .media_label_inset_y = 4.0f,
    .thread_gap = 8.0f,
    .thread_disc = {.side = 20.0f, .initials_px = 9},
    .thread_line = {.px = 12, .line_height = 16.0f, .weight = weight_demi_bold},
    .thread_line_x = 28.0f,
    .thread_line_y = 2.0f,
    .meta_gap = 4.0f,
    .meta = {.px = 10, .line_height = 14.0f},
    .save_side = 24.0f,
    .save_gap = 4.0f,
    .save_inset = 5.0f,
    .save_glyph_px = 16,
    .debug = {.px = 10, .line_height = 14.0f},
    .reactions = {.px = 12, .line_height = 16.0f},
    .controls_height = 24.0f,
    .control = {.px = 12, .line_height = 16.0f},
    .control_gap = 12.0f,
    .control_hit_margin = 4.0f,
};

} // namespace pomeli
