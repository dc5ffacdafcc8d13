// One row of the chat column's timeline: the rules that decide what a row shows (sender
// header, initials, delivery mark, status line, read mark) and its paint record, the laid-out
// text and boxes the list paints and hit-tests. A record is plain data built for one width; it
// never changes the rows.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/links.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include <QRectF>
#include <QString>
#include <QTextLayout>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli {

// The avatar disc behind initials, the same in every theme.
inline constexpr Rgb avatar_disc_colour = 0x53936B;
// A pause longer than this between two messages of one sender shows the name again.
inline constexpr std::uint64_t sender_gap_ms = 300000;

std::optional<std::string> sender_header_name(const std::vector<TimelineRow>& rows,
                                              std::size_t index, std::uint64_t member_count);

struct SenderBadge {
    std::optional<std::string> avatar_uri;
    std::string initials;
};
std::optional<SenderBadge> sender_badge(const std::vector<TimelineRow>& rows, std::size_t index,
                                        std::uint64_t member_count);

std::string delivery_mark(std::string_view meta_line, bool own, DeliveryState delivery_state);
std::string status_line_text(std::string_view text, std::string_view meta_line);
// The word the probe reports for a row: "pending", "failed", "server" or "fixture".
std::string_view delivery_word(DeliveryState delivery_state, bool signed_in);
// The meta line as the row shows it: demonstration suffix, read mark or delivery mark.
std::string row_meta_text(const std::vector<TimelineRow>& rows, std::size_t index,
                          std::uint64_t member_count, bool signed_in,
                          const std::vector<std::pair<std::string, std::uint64_t>>& receipts);

// The colours a row reads from the window's palette, by their role.
struct RowColours {
    Rgb primary_text;
    Rgb other_bubble;
    Rgb tooltip_text;
    Rgb secondary_text;
    Rgb link;
    Rgb own_bubble;
    Rgb tooltip_border;
    Rgb code_background;
    Rgb selection;
    Rgb error;
    Rgb initials;
    Rgb timeline_background;
};
RowColours row_colours(const Palette& palette);

// A laid-out block of text with its UTF-8 byte offsets, so that selections, links and the
// pointer can move between the row's bytes and the layout's UTF-16 positions.
struct TextBlock {
    std::shared_ptr<QTextLayout> layout;
    QRectF rect; // in row coordinates
    float line_height = 0.0f;
    // byte_at[k]: the byte offset of UTF-16 position k (one past the end included).
    std::vector<std::uint32_t> byte_at;

    int utf16_of_byte(std::size_t byte) const;
    std::size_t byte_of_utf16(int position) const;
    // The byte offset of the character boundary closest to a point in row coordinates.
    std::size_t byte_at_point(QPointF point) const;
    // The byte offset of the character under a point, or nothing off the text.
    std::optional<std::size_t> byte_under_point(QPointF point) const;
    // Position of a byte offset's character in row coordinates (top left of its line).
    std::optional<QPointF> position_of_byte(std::size_t byte) const;
};

// A clickable part of a row: its element id ("demo-delivery:3"), its box in row coordinates.
enum class RowPart : std::uint8_t {
    sender_name,
    message_text,
    bubble,
    media,
    save,
    save_retry,
    thread_summary,
    event_identity,
    event_debug_id,
    delivery_refused,
    delivery_note,
    demo_delivery,
    demo_cancel,
};

struct RowBox {
    RowPart part;
    QString id;
    QRectF rect;
};

struct Disc {
    QRectF rect;
    QString initials;
    int font_px = 12;
    std::optional<std::string> avatar_uri;
};

// Everything a painted row needs; built once per row, width and content.
struct RowPaint {
    RowLayoutKind kind = RowLayoutKind::message;
    float height = 0.0f;
    float width = 0.0f;
    bool own = false;
    QRectF bubble;
    std::optional<Disc> badge;
    std::optional<TextBlock> status_text;
    std::optional<TextBlock> name;
    std::optional<TextBlock> body; // laid out even when hidden under media
    bool body_hidden = false;
    std::optional<QRectF> media;
    QString media_label;
    std::optional<Disc> thread_disc;
    std::optional<TextBlock> caption;
    std::optional<TextBlock> thread_line;
    std::optional<TextBlock> meta;
    std::optional<TextBlock> debug_line;
    std::optional<TextBlock> reactions;
    // The failure of the last save of the attachment, and its retry.
    std::optional<TextBlock> download_status;
    std::optional<TextBlock> save_retry;
    std::optional<TextBlock> refusal;
    std::optional<TextBlock> retry;
    std::optional<TextBlock> cancel;
    std::vector<RowBox> boxes;
    bool save_busy = false;
    std::string delivery_word;
    bool failed = false;
    bool action_target = false; // its bubble is outlined
    std::optional<OfflineControl> offline_control;
    std::optional<std::uint64_t> copy_instance;
};

// What the row renderer needs besides the row.
struct RowInputs {
    std::uint64_t member_count = 0;
    bool signed_in = false;
    bool debug = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> selected;
    std::vector<LinkInstance> instances;
    std::optional<std::uint64_t> highlighted_link;
    std::string meta_text;
    std::optional<std::string> refusal_text;
    // Set while the server may hold the failed message: the row then offers no cancel, which
    // could not be kept, and says why beside its retry.
    std::optional<std::string> unconfirmed_note;
    // The demonstration's delivery control and the event ID copy instance the row is drawn
    // with; its clicks act only while these are still current.
    std::optional<OfflineControl> offline_control;
    std::optional<std::uint64_t> copy_instance;
    // The row's picture is ready: an image row then opens the viewer.
    bool media_ready = false;
    // The attachment's save: 255 while one runs, else the failure code of the last one.
    std::optional<std::uint8_t> save_state;
    bool action_target = false;
};

// Lays the row out for a column of the given width (the list's viewport width).
RowPaint build_row_paint(const std::vector<TimelineRow>& rows, std::size_t index,
                         const RowInputs& inputs, const Palette& palette, float width);

// The text of a row's body with its runs as character formats (links, styles, selection).
void apply_text_runs(TextBlock& block, const TimelineRow& row, const RowInputs& inputs,
                     const RowColours& colours);

} // namespace pomeli
