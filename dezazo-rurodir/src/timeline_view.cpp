// The timeline's virtual list: frame layout, painting, pointer, keys and the link overlays.
#include "dezazo-rurodir/timeline_view.hpp"

#include "dezazo-rurodir/element.hpp"
#include "dezazo-rurodir/event_id_copy.hpp"
#include "dezazo-rurodir/offline_controls.hpp"
#include "dezazo-rurodir/scrollbar_view.hpp"
#include "dezazo-rurodir/timeline_keys.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLine>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <set>

namespace pomeli {
namespace {

constexpr std::string_view text_copy_link = "Copia link";
constexpr std::string_view text_open = "Apri";
constexpr std::string_view text_confirm_question =
    "Aprire nel browser esterno? Controlla l'indirizzo.";
constexpr std::string_view text_cancel = "Annulla";
constexpr std::string_view text_open_link = "Apri link";
constexpr std::string_view text_save_glyph = "\u2913";

// Pixels one notch of a mouse wheel moves the timeline.
constexpr float wheel_notch = 60.0f;
// Shared by the placing of the link menu and by its items, so both follow when a size changes
// here.
constexpr int menu_width = 160;
constexpr int menu_item_height = 32;
constexpr int menu_margin = 8;

// Takes the length from the view, so the text needs no terminator.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void copy_to_clipboard(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(QString::fromStdString(text));
}

// Saves and restores the painter, so the font, pen and brush set here do not leak into the rest of
// the row.
void draw_disc(QPainter& painter, const Disc& disc, Rgb initials) {
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_colour(avatar_disc_colour));
    painter.drawEllipse(disc.rect);
    painter.setPen(to_colour(initials));
    painter.setFont(ui_font(disc.font_px, QFont::DemiBold));
    painter.drawText(disc.rect, Qt::AlignCenter, disc.initials);
    painter.restore();
}

// The pen colours the parts of the text that carry no colour of their own. The rectangle is
// relative to the row, so the painter must already be moved to the row's top.
void draw_block(QPainter& painter, const TextBlock& block, Rgb colour) {
    painter.setPen(to_colour(colour));
    block.layout->draw(&painter, block.rect.topLeft());
}

// Turns a rectangle relative to its row into viewport coordinates: a box at y 10 in a row drawn at
// y 200 ends up at 210.
Bounds bounds_of(const QRectF& rect, float y) {
    return Bounds{static_cast<float>(rect.x()), static_cast<float>(rect.y()) + y,
                  static_cast<float>(rect.width()), static_cast<float>(rect.height())};
}

// The key names the timeline's listeners know.
std::string_view key_name(int key) {
    // Any other key gives an empty name and is still passed to both listeners, so they must cope
    // with it.
    switch (key) {
    case Qt::Key_C:
        return "c";
    case Qt::Key_A:
        return "a";
    case Qt::Key_Home:
        return "home";
    case Qt::Key_End:
        return "end";
    case Qt::Key_Left:
        return "left";
    case Qt::Key_Right:
        return "right";
    case Qt::Key_Escape:
        return "escape";
    default:
        return "";
    }
}

const LinkInstance* link_at(const LinkRegistry& registry, const RowIdentity& owner,
                            std::uint64_t byte) {
    const auto found = registry.find(owner);
    if (found == registry.end())
        return nullptr;
    // Start belongs to the link and end does not, so two links that touch never both claim the
    // byte between them. The pointer returned leads into the registry and lasts only as long as
    // that entry is unchanged.
    for (const LinkInstance& link : found->second)
        if (link.start <= byte && byte < link.end)
            return &link;
    return nullptr;
}

} // namespace

namespace timeline_view {

LinkTooltip::LinkTooltip(QWidget* parent, Rgb background, Rgb border, Rgb text)
    : QWidget(parent), background_(background), border_(border), colour_(text) {
    setObjectName("link-tooltip");
    // Lets the pointer through to the widget below, so a tooltip that ends up under the pointer
    // does not take the moves that control it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void LinkTooltip::show_text(const QString& text, QPoint at) {
    text_ = text;
    const QFontMetrics metrics(ui_font(12));
    // Eight pixels of padding on either side, with a cap: text 100 wide gives 116, text 600 wide
    // gives 480 and is shortened when painted.
    const int w = std::min(metrics.horizontalAdvance(text) + 16, 480);
    resize(w, metrics.height() + 8);
    QPoint place = at;
    if (parentWidget()) {
        // The inner max keeps the upper bound at zero or more when the tooltip is wider than its
        // parent, because std::clamp needs ordered bounds. In a window 800 wide, a tooltip of 480
        // starts at 320 at most.
        place.setX(std::clamp(at.x(), 0, std::max(parentWidget()->width() - w, 0)));
        // Uses the height set by the resize above, so the resize has to come first.
        place.setY(std::clamp(at.y(), 0, std::max(parentWidget()->height() - height(), 0)));
    }
    move(place);
    raise();
    show();
    // A new text can have the same size and place as the old one, and then nothing else would ask
    // for a repaint.
    update();
}

void LinkTooltip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(to_colour(border_));
    painter.setBrush(to_colour(background_));
    // The half-pixel inset puts the one-pixel border on whole pixels and keeps it inside the
    // widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    painter.setPen(to_colour(colour_));
    painter.setFont(ui_font(12));
    // Shortening in the middle leaves both the start and the end of a long address readable. The
    // 16 pixels match the padding used for the width.
    painter.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(text_, Qt::ElideMiddle, width() - 16));
}

} // namespace timeline_view

// A row's paint record with everything it was built from, so an unchanged row is not laid
// out again.
struct TimelineView::CachedRow {
    // A full copy and not a reference, so a later change to the history shows up as a difference.
    TimelineRow row;
    std::optional<std::string> header;
    std::string meta_text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> selected;
    std::optional<std::uint64_t> highlighted;
    // Links can get new IDs while the text stays the same, and the paint record was built with the
    // old ones, so the IDs are part of the comparison.
    std::vector<std::uint64_t> link_ids;
    std::optional<OfflineControl> offline_control;
    std::optional<std::uint64_t> copy_instance;
    std::uint64_t member_count = 0;
    bool debug = false;
    bool signed_in = false;
    float width = 0.0f;
    Palette palette{};
    // Shared with the frame, which can go on drawing and hit-testing a record after the cache has
    // replaced or dropped it.
    std::shared_ptr<const RowPaint> paint;
};

TimelineView::TimelineView(QWidget* parent) : QAbstractScrollArea(parent) {
    setObjectName("timeline-text");
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Both built-in scrollbars stay off: the list keeps its own position, and paintEvent adds a
    // separate scrollbar for it.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking Qt reports moves only while a button is held, and link hover would not
    // work.
    viewport()->setMouseTracking(true);
    // The background is filled in paintEvent, so Qt need not fill it as well.
    viewport()->setAutoFillBackground(false);
    open_url_ = [](const std::string& address) {
        // Strict parsing yields an invalid URL for a malformed address instead of a silently
        // corrected one.
        QDesktopServices::openUrl(QUrl(QString::fromStdString(address), QUrl::StrictMode));
    };
}

TimelineView::~TimelineView() {
    // The filter sits on the application and would otherwise still refer to this view. Removing it
    // is harmless when no menu was ever opened.
    qApp->removeEventFilter(this);
    // The menu and the tooltip are children of the window, so they would outlive the view if not
    // deleted here. The confirmation is a child of the view and goes with it.
    delete link_menu_.data();
    delete tooltip_.data();
}

void TimelineView::render(std::shared_ptr<TimelineState> state, const Palette& palette) {
    if (state != state_) {
        // The cached rows, the frame and the pressed box all describe the previous state, and a
        // click must not be matched against them.
        cache_.clear();
        frame_.clear();
        pressed_box_.reset();
        if (tooltip_)
            tooltip_->hide();
        // The scrollbar was built around the old state's scroll position. The next paint makes a
        // new one.
        delete scrollbar_;
        scrollbar_ = nullptr;
        scrollbar_heights_.reset();
    }
    state_ = std::move(state);
    // Colours are built into the paint records, so a new palette makes the stored ones useless.
    if (!(palette == palette_))
        cache_.clear();
    palette_ = palette;
    // Reads both the state and the palette, so it has to follow their assignment.
    render_overlays();
    viewport()->update();
}

// Collects what the row's look depends on, compares it with what the cached record was built from
// and lays the row out again only on a difference. Either way the list learns the measured height.
// The index must be within the history and the state must be set.
std::shared_ptr<const RowPaint> TimelineView::row_paint(std::size_t index) {
    TimelineState& state = *state_;
    const auto& rows = state.history.rows;
    const TimelineRow& row = rows[index];
    const float width = static_cast<float>(viewport()->width());

    RowInputs inputs;
    inputs.member_count = state.member_count;
    inputs.signed_in = state.signed_in;
    inputs.debug = state.debug;
    inputs.highlighted_link = state.highlighted_link;
    // A status row leaves these inputs at their defaults: it has no selection, no links and no
    // controls.
    if (!row.status_event) {
        inputs.selected = selected_range(state.selection, row.identity, row.text);
        // A press on another message drops this row's links from the registry; here they are
        // obtained again, before the row is painted.
        inputs.instances = row_link_instances(state.link_instances, row.identity, row.text);
        inputs.meta_text =
            row_meta_text(rows, index, state.member_count, state.signed_in, state.room_entry_pairs);
        // Signed out, the row gets its offline control; signed in, it gets the instance that lets
        // its event ID be copied. The two are not set together.
        if (!state.signed_in)
            inputs.offline_control = offline_control(state.pending_row_cache, row);
        else
            inputs.copy_instance =
                copy_event_id(state.row_text_cache, row.identity, row.text, row.identity.id);
    }
    // The header and the meta text are worked out from the list and an index, not from the row
    // alone. They are compared separately because they can change while the row itself does not.
    auto header = sender_header_name(rows, index, state.member_count);
    std::vector<std::uint64_t> link_ids;
    for (const LinkInstance& link : inputs.instances)
        link_ids.push_back(link.id);

    // A row seen for the first time gets an empty slot here, which is why the comparison starts by
    // testing the slot.
    auto& slot = cache_[row.identity];
    if (slot && slot->width == width && slot->row == row && slot->header == header &&
        slot->meta_text == inputs.meta_text && slot->selected == inputs.selected &&
        slot->highlighted == inputs.highlighted_link && slot->link_ids == link_ids &&
        slot->offline_control == inputs.offline_control &&
        slot->copy_instance == inputs.copy_instance && slot->member_count == inputs.member_count &&
        slot->debug == inputs.debug && slot->signed_in == inputs.signed_in &&
        slot->palette == palette_) {
        // Reported on a cache hit too, so the list has the real height even if it held another
        // value for this row.
        state.list.set_item_height(index, slot->paint->height);
        return slot->paint;
    }
    auto cached = std::make_shared<CachedRow>();
    cached->paint =
        std::make_shared<const RowPaint>(build_row_paint(rows, index, inputs, palette_, width));
    cached->row = row;
    cached->header = std::move(header);
    cached->meta_text = inputs.meta_text;
    cached->selected = inputs.selected;
    cached->highlighted = inputs.highlighted_link;
    cached->link_ids = std::move(link_ids);
    cached->offline_control = inputs.offline_control;
    cached->copy_instance = inputs.copy_instance;
    cached->member_count = inputs.member_count;
    cached->debug = inputs.debug;
    cached->signed_in = inputs.signed_in;
    cached->width = width;
    cached->palette = palette_;
    // Replaces the old record; a frame row that still holds the old paint keeps it alive until the
    // frame is cleared.
    slot = cached;
    state.list.set_item_height(index, cached->paint->height);
    return cached->paint;
}

float TimelineView::row_height(std::size_t index) {
    // Asking for a height lays the row out if it is not cached, so walking over many rows has a
    // real cost. The work is not lost, since a later row_paint finds the record.
    return row_paint(index)->height;
}

// Fills frame_ with the rows on screen and some overdraw, from top to bottom, with y in viewport
// coordinates. Hit tests, painting and probes all read this frame and not the list. It can also
// correct the scroll position when the rows turn out too short.
void TimelineView::lay_out_frame() {
    frame_.clear();
    if (!state_)
        return;
    TimelineState& state = *state_;
    const auto& rows = state.history.rows;
    const std::size_t n = rows.size();
    const float h = static_cast<float>(viewport()->height());
    // Set before the check for an empty history, so the list knows the viewport even without rows.
    state.list.set_viewport_height(h);
    if (n == 0)
        return;
    const auto add = [&](std::size_t i, float y) {
        const TimelineRow& row = rows[i];
        // Identity and text are copied into the frame, so pointer handlers can later tell whether
        // the history still holds what was drawn.
        frame_.push_back(FrameRow{i, y, row_paint(i), row.identity, row.text});
    };
    const auto from_end = [&] {
        float y = h;
        std::vector<std::pair<std::size_t, float>> placed;
        // Walks up from the last row until the overdraw is covered. With a viewport of 600 and
        // three rows of 100, y ends at 300; the shift of -300 then puts the rows at 0, 100 and
        // 200. There is at least one row here, so placed is not empty.
        for (std::size_t i = n; i-- > 0;) {
            y -= row_height(i);
            placed.emplace_back(i, y);
            if (y <= -ListState::overdraw)
                break;
        }
        // Content shorter than the viewport starts at the top.
        const float shift = (placed.back().first == 0 && y > 0) ? -y : 0.0f;
        // The rows were collected from the bottom up and are added in reverse to keep the frame in
        // order.
        for (auto it = placed.rbegin(); it != placed.rend(); ++it)
            add(it->first, it->second + shift);
    };

    const ListTop top = state.list.logical_scroll_top();
    // A top index past the last row means the list rests at its end, so the layout starts from the
    // bottom edge.
    if (top.index >= n) {
        from_end();
        return;
    }
    // Rows from the top down, then the overdraw above it.
    std::vector<std::pair<std::size_t, float>> below;
    // The offset is the part of the top row already scrolled out: with offset 30 that row starts
    // at -30, and if it is 100 high the next one starts at 70.
    float y = -top.offset;
    std::size_t i = top.index;
    for (; i < n && y < h + ListState::overdraw; ++i) {
        below.emplace_back(i, y);
        y += row_height(i);
    }
    if (i == n && y < h) {
        // Scrolled past what the rows now fill (rows measured shorter than estimated): the
        // end is as far as the list goes.
        state.list.scroll_to(n, 0.0f);
        // Lays out the end straight away, so the frame agrees with the position just stored.
        from_end();
        return;
    }
    std::vector<std::pair<std::size_t, float>> above;
    // Starts from the same y as the top row: with that row at -30, a row of 80 above it goes to
    // -110.
    float up = -top.offset;
    for (std::size_t k = top.index; k-- > 0 && up > -ListState::overdraw;) {
        up -= row_height(k);
        above.emplace_back(k, up);
    }
    // Reversed for the same reason as in from_end; together with the rows below, the frame runs in
    // history order.
    for (auto it = above.rbegin(); it != above.rend(); ++it)
        add(it->first, it->second);
    for (const auto& [index, at] : below)
        add(index, at);
}

// Stores where the painted rows and their links lie, which the scrollbar and the link handling
// read from the state. It runs on a finished frame and changes no row.
void TimelineView::record_frame(const std::vector<FrameRow>& rows) {
    TimelineState& state = *state_;
    const std::size_t count = state.history.rows.size();
    const float width = static_cast<float>(viewport()->width());
    LinkBoxes frame_boxes;
    for (const FrameRow& row : rows) {
        const RowPaint& paint = *row.paint;
        if (paint.status)
            continue;
        record_row_extent(state.row_extents, count, row.index,
                          Bounds{0.0f, row.y, width, paint.height});
        if (!paint.body || paint.body_hidden)
            continue;
        const auto found = state.link_instances.find(row.identity);
        if (found == state.link_instances.end())
            continue;
        const TextBlock& body = *paint.body;
        for (const LinkInstance& link : found->second) {
            const auto start = body.position_of_byte(link.start);
            const auto end = body.position_of_byte(link.end);
            // A link whose bytes have no position in the layout gets no box.
            if (!start || !end)
                continue;
            // One line high; a link that wraps runs to the right edge of the text.
            const float right = std::abs(start->y() - end->y()) < 0.5
                                    ? static_cast<float>(end->x())
                                    : static_cast<float>(body.rect.right());
            // The start position is relative to the row, so the row's y is added: a link at 40, 20
            // in a row at 300 gets a box at 40, 320.
            frame_boxes[link.id] =
                Bounds{static_cast<float>(start->x()), static_cast<float>(start->y()) + row.y,
                       right - static_cast<float>(start->x()), body.line_height};
        }
    }
    // The test also ends the chain of repaints: the extra frame finds the same boxes and asks for
    // no further one.
    if (link_boxes_changed(state.link_boxes, frame_boxes)) {
        state.link_boxes = std::move(frame_boxes);
        // One more frame, so the pointer handling sees the boxes of what is on screen.
        viewport()->update();
    }
}

// Writes down what the frame really shows, taken from the layouts and not from the data alone, so
// that the two can be compared.
void TimelineView::write_probe(const std::vector<FrameRow>& rows) const {
    const TimelineState& state = *state_;
    std::vector<std::size_t> constructed;
    std::vector<ProbeRow> records;
    for (const FrameRow& row : rows) {
        const RowPaint& paint = *row.paint;
        if (paint.status)
            continue;
        constructed.push_back(row.index);
        const TimelineRow& data = state.history.rows[row.index];
        ProbeRow record;
        record.index = row.index;
        record.send_state = delivery_word(data.delivery_state, state.signed_in);
        record.annotated = !data.reactions_line.empty();
        record.row = Bounds{0.0f, row.y, static_cast<float>(viewport()->width()), paint.height};
        if (paint.body) {
            const TextBlock& body = *paint.body;
            // The links are searched for in the text again, so the record does not depend on what
            // the registry holds at the moment.
            for (const LinkSpan& span : find_links(data.text))
                if (const auto at = body.position_of_byte(span.start))
                    record.links.emplace_back(static_cast<float>(at->x()),
                                              static_cast<float>(at->y()) + row.y);
            record.body = bounds_of(body.rect, row.y);
            record.line_height = body.line_height;
            std::string wrapped;
            const QString text = body.layout->text();
            QString joined;
            // Rebuilds the text as it is broken on screen, with one line for each line of the
            // layout, whether it was wrapped or ended by the author.
            for (int k = 0; k < body.layout->lineCount(); ++k) {
                const QTextLine line = body.layout->lineAt(k);
                QString piece = text.mid(line.textStart(), line.textLength());
                // A hard break is stored in the layout as a separator at the end of its line. It
                // is cut off because the loop adds its own newline between lines.
                if (piece.endsWith(QChar(QChar::LineSeparator)))
                    piece.chop(1);
                if (k > 0)
                    wrapped += '\n';
                wrapped += piece.toStdString();
            }
            // A break at the very end of the text was cut off in the loop with no line after it to
            // bring it back, so it is added here.
            if (!text.isEmpty() && text.endsWith(QChar(QChar::LineSeparator)))
                wrapped += '\n';
            record.lines = probe_text_lines(wrapped);
            QString whole = text;
            whole.replace(QChar(QChar::LineSeparator), QLatin1Char('\n'));
            // True when the layout holds the whole message: its text, with the separators turned
            // back into newlines, equals the stored text.
            record.complete = whole.toStdString() == data.text;
        }
        if (paint.meta)
            record.stamp = bounds_of(paint.meta->rect, row.y);
        records.push_back(std::move(record));
    }
    const Bounds viewport_bounds{0.0f, 0.0f, static_cast<float>(viewport()->width()),
                                 static_cast<float>(viewport()->height())};
    write_timeline_probe(state.history.rows.size(), state.list.item_count(), constructed,
                         viewport_bounds, records);
}

// Draws from back to front: avatar, bubble, name, media, body, thread, then the small lines. The
// painter is moved to the row's top, so the rectangles in the paint record stay relative to the
// row and need no change when it scrolls.
void TimelineView::paint_row(QPainter& painter, const FrameRow& row) const {
    const RowPaint& paint = *row.paint;
    const RowColours colours = row_colours(palette_);
    painter.save();
    painter.translate(0, row.y);
    if (paint.status) {
        if (paint.badge)
            draw_disc(painter, *paint.badge, colours.initials);
        if (paint.status_text) {
            painter.save();
            // Cuts text that is longer than its space. The inner save and restore keep the clip
            // from affecting what is drawn later.
            painter.setClipRect(paint.status_text->rect);
            paint.status_text->layout->draw(&painter, paint.status_text->rect.topLeft());
            painter.restore();
        }
        // The early return needs its own restore, or the next row would be drawn shifted by this
        // row's y.
        painter.restore();
        return;
    }
    if (paint.badge)
        draw_disc(painter, *paint.badge, colours.initials);
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_colour(paint.own ? colours.own_bubble : colours.other_bubble));
    painter.drawRoundedRect(paint.bubble, 8, 8);
    if (paint.name) {
        painter.save();
        painter.setClipRect(paint.name->rect);
        paint.name->layout->draw(&painter, paint.name->rect.topLeft());
        painter.restore();
    }
    if (paint.media) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(to_colour(colours.code_background));
        painter.drawRoundedRect(*paint.media, 6, 6);
        painter.setPen(to_colour(colours.secondary_text));
        painter.setFont(ui_font(12));
        QString label = paint.media_label;
        painter.drawText(paint.media->adjusted(8, 4, -8, -4), Qt::AlignCenter | Qt::TextWordWrap,
                         label);
    }
    if (paint.body && !paint.body_hidden)
        draw_block(painter, *paint.body, colours.primary_text);
    if (paint.thread_disc)
        draw_disc(painter, *paint.thread_disc, colours.initials);
    if (paint.thread_line)
        paint.thread_line->layout->draw(&painter, paint.thread_line->rect.topLeft());
    // The save glyph has no text block of its own and is drawn into its click box. The other boxes
    // are click areas whose look comes from the rest of the record.
    for (const RowBox& box : paint.boxes)
        if (box.part == RowPart::save) {
            painter.setPen(to_colour(colours.primary_text));
            painter.setFont(ui_font(16));
            painter.drawText(box.rect, Qt::AlignCenter, qs(text_save_glyph));
        }
    // These blocks may be absent. No pen is set for them, so their colours have to come with their
    // layouts.
    for (const auto* block : {&paint.meta, &paint.debug_line, &paint.reactions, &paint.refusal,
                              &paint.retry, &paint.cancel})
        if (*block)
            (*block)->layout->draw(&painter, (*block)->rect.topLeft());
    painter.restore();
}

// Lays out, paints and then records, in that order: the pointer handlers work on the frame this
// leaves behind until the next paint.
void TimelineView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const RowColours colours = row_colours(palette_);
    // Filled before the state is checked, so a view without a state still shows the right
    // background.
    painter.fillRect(viewport()->rect(), to_colour(colours.timeline_background));
    if (!state_)
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    lay_out_frame();
    // Noted together with the frame, so a press can tell whether the selection has changed since
    // it was drawn.
    frame_generation_ = state_->selection.generation;
    // Rows in the overdraw are laid out but not painted: one that ends at y 0 or starts at the
    // bottom edge is skipped.
    for (const FrameRow& row : frame_)
        if (row.y + row.paint->height > 0 && row.y < viewport()->height())
            paint_row(painter, row);
    record_frame(frame_);
    // Comes after the layout because it keeps exactly the rows of the new frame.
    prune_layouts();
    if (state_->probe)
        write_probe(frame_);

    // The history scrollbar follows the extents the rows just measured.
    if (!scrollbar_ || scrollbar_heights_ != state_->row_extents.heights) {
        // The scrollbar receives the heights when it is built, so a change in them means a new
        // one. The stored copy is updated first because the target is made from it.
        delete scrollbar_;
        scrollbar_heights_ = state_->row_extents.heights;
        scrollbar_ =
            new ScrollbarView(viewport(), ListTarget{state_->list.scroll(), scrollbar_heights_},
                              [this] { viewport()->update(); });
        scrollbar_->setObjectName("history-scrollbar");
        scrollbar_->place();
        scrollbar_->show();
    }
    // Set on each paint, so a new palette also reaches a scrollbar that was not rebuilt.
    scrollbar_->set_colour(palette_.muted_text);
    scrollbar_->update();
}

void TimelineView::prune_layouts() {
    // Laid-out rows are kept for rows scrolled past, up to a bound: a long scroll through the
    // history must not keep a text layout for every row it ever showed.
    constexpr std::size_t kept_layouts = 512;
    // Nothing is dropped up to the bound. One entry more and the cache shrinks to the current
    // frame: 513 entries with 20 rows in the frame leave at most 20.
    if (cache_.size() <= kept_layouts)
        return;
    std::set<RowIdentity> in_frame;
    for (const FrameRow& row : frame_)
        in_frame.insert(row.identity);
    std::erase_if(cache_, [&](const auto& entry) { return !in_frame.contains(entry.first); });
}

void TimelineView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (scrollbar_)
        scrollbar_->place();
    // The overlays are placed by the size of the view and the window. The rows need nothing here,
    // since row_paint compares the width and lays them out again when it differs.
    render_overlays();
}

bool TimelineView::viewportEvent(QEvent* event) {
    // The list scrolls itself; the base class would move its hidden scrollbars instead.
    if (event->type() == QEvent::Wheel) {
        wheelEvent(static_cast<QWheelEvent*>(event));
        // True tells Qt the event is dealt with, so the base class does not see it.
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TimelineView::wheelEvent(QWheelEvent* event) {
    if (!state_) {
        event->ignore();
        return;
    }
    // Touchpads report pixels directly. A wheel reports an angle instead, with 120 for one notch,
    // so one notch becomes 60 pixels.
    float dy = static_cast<float>(event->pixelDelta().y());
    if (dy == 0.0f)
        dy = static_cast<float>(event->angleDelta().y()) / 120.0f * wheel_notch;
    // Turning the wheel up gives a positive delta but must lead to earlier rows, hence the changed
    // sign.
    scroll_by(-dy);
    event->accept();
}

// Moves the top of the list by real row heights, with positive pixels going towards newer rows. It
// may lay out rows on the way, so that the new position rests on measured heights and not on
// estimates.
void TimelineView::scroll_by(float pixels) {
    if (!state_ || state_->history.rows.empty())
        return;
    TimelineState& state = *state_;
    const std::size_t n = state.history.rows.size();
    const float h = static_cast<float>(viewport()->height());
    ListTop top = state.list.logical_scroll_top();
    // At its end the list names no top row, so the top is read from the frame: the first row still
    // visible at y -30 becomes that row with offset 30.
    if (top.index >= n) {
        // No paint may have happened yet for this state, and then there is no frame to read from.
        if (frame_.empty())
            lay_out_frame();
        const auto first = std::find_if(frame_.begin(), frame_.end(), [](const FrameRow& row) {
            return row.y + row.paint->height > 0.0f;
        });
        if (first == frame_.end())
            return;
        top = ListTop{first->index, -first->y};
    }
    std::size_t index = top.index;
    float offset = top.offset + pixels;
    // Steps back row by row: from row 5 with offset 10, moving up by 60 gives -50; if row 4 is 80
    // high, the new top is row 4 with offset 30.
    while (offset < 0.0f) {
        if (index == 0) {
            // There is nothing above the first row, so the rest of the movement is dropped.
            offset = 0.0f;
            break;
        }
        --index;
        offset += row_height(index);
    }
    // The same going down: offset 130 on a row 100 high becomes offset 30 on the next one.
    while (index < n && offset >= row_height(index)) {
        offset -= row_height(index);
        ++index;
    }
    // Past the last screenful the list rests at its end and follows new rows again.
    float below = -offset;
    // Adds up what lies below the new top, stopping once the viewport is filled. With 550 pixels
    // left in a viewport of 600 the list goes to its end instead.
    for (std::size_t k = index; k < n && below < h; ++k)
        below += row_height(k);
    if (index >= n || below < h)
        state.list.scroll_to(n, 0.0f);
    else
        state.list.scroll_to(index, offset);
    viewport()->update();
}

// Looks only at the last frame. The row pointer in the result leads into frame_, so it must not be
// used after the frame is laid out again or cleared.
std::optional<TimelineView::Hit> TimelineView::hit(QPointF point) const {
    for (const FrameRow& row : frame_) {
        // The lower edge belongs to the next row: a row at 100 with height 50 takes points from
        // 100 up to, but not including, 150.
        if (point.y() < row.y || point.y() >= row.y + row.paint->height)
            continue;
        Hit found{&row, point - QPointF(0, row.y), std::nullopt};
        // The first box that contains the point wins, so where boxes overlap their order in the
        // record decides.
        for (const RowBox& box : row.paint->boxes)
            if (box.rect.contains(found.local)) {
                found.box = box;
                break;
            }
        return found;
    }
    return std::nullopt;
}

// Answers in viewport coordinates and only for rows in the last frame, overdraw included. A status
// row has no box for this, so its name is made from its index. The rectangles are rounded outwards
// to whole pixels.
std::optional<QRect> TimelineView::element_rect(const QString& id) const {
    for (const FrameRow& row : frame_) {
        if (row.paint->status && id == "status-" + QString::number(row.index))
            return QRectF(0, row.y, viewport()->width(), row.paint->height).toAlignedRect();
        for (const RowBox& box : row.paint->boxes)
            if (box.id == id)
                return box.rect.translated(0, row.y).toAlignedRect();
    }
    return std::nullopt;
}

std::vector<std::size_t> TimelineView::painted_rows() const {
    std::vector<std::size_t> rows;
    // Has to stay the same test as in paintEvent, or the answer would differ from what was drawn.
    for (const FrameRow& row : frame_)
        if (row.y + row.paint->height > 0 && row.y < viewport()->height())
            rows.push_back(row.index);
    return rows;
}

std::optional<QPoint> TimelineView::text_point(std::size_t row, std::size_t byte) const {
    for (const FrameRow& frame : frame_) {
        // Rows outside the frame and hidden bodies have no text position to offer, so the search
        // ends empty.
        if (frame.index != row || !frame.paint->body || frame.paint->body_hidden)
            continue;
        const TextBlock& body = *frame.paint->body;
        const auto at = body.position_of_byte(byte);
        if (!at)
            return std::nullopt;
        // The middle of the line, a hair right of the boundary so the character under the
        // pointer is the one that starts there.
        return QPointF(at->x() + 1.0, at->y() + frame.y + body.line_height / 2).toPoint();
    }
    return std::nullopt;
}

void TimelineView::keyPressEvent(QKeyEvent* event) {
    if (!state_) {
        event->ignore();
        return;
    }
    const auto modifiers = event->modifiers();
    const TimelineKey key{key_name(event->key()), (modifiers & Qt::ControlModifier) != 0,
                          (modifiers & Qt::ShiftModifier) != 0, (modifiers & Qt::AltModifier) != 0,
                          (modifiers & Qt::MetaModifier) != 0};
    KeyOutcome outcome = timeline_key_down(*state_, frame_generation_, key);
    // The listener only returns the text; the clipboard is written here.
    if (outcome.clipboard)
        copy_to_clipboard(*outcome.clipboard);
    const KeyOutcome viewer = timeline_viewer_key_down(*state_, key);
    // Focus returns to the timeline after the viewer has used a key, so the next keys arrive here
    // as well.
    if (viewer.handled)
        setFocus(Qt::OtherFocusReason);
    if (outcome.redraw || viewer.redraw)
        notify();
    if (outcome.handled || viewer.handled) {
        event->accept();
        return;
    }
    event->ignore();
}

void TimelineView::mousePressEvent(QMouseEvent* event) {
    if (!state_) {
        event->ignore();
        return;
    }
    TimelineState& state = *state_;
    const QPointF point = event->position();
    const auto found = hit(point);
    pressed_box_.reset();
    const bool on_text = found && found->box && found->box->part == RowPart::message_text &&
                         found->row->paint->body && !found->row->paint->body_hidden;
    const TimelineRow* row = nullptr;
    // The frame can outlive a change in the history. The index is checked first because the rows
    // may have become fewer, then the content because they may have moved.
    if (found && found->row->index < state.history.rows.size()) {
        row = &state.history.rows[found->row->index];
        if (row->identity != found->row->identity || row->text != found->row->text)
            row = nullptr; // the rows changed since this frame was drawn
    }
    if (event->button() == Qt::LeftButton) {
        setFocus(Qt::MouseFocusReason);
        if (on_text && row && state.selection.generation == frame_generation_) {
            const std::uint64_t offset = found->row->paint->body->byte_at_point(found->local);
            set_selection(state.selection, row->identity, row->text, offset);
            // Only this row's links stay valid; the others get new ids when drawn again.
            std::erase_if(state.link_instances,
                          [&](const auto& entry) { return entry.first != row->identity; });
            // Both may refer to links that were just dropped from the registry.
            state.hovered_link.reset();
            state.link_menu.reset();
            state.press_position = PressPosition{row->identity, offset};
            // Ties the drag to the selection made by this press; a move under another generation
            // leaves the selection alone.
            state.drag_state = DragState{true, state.selection.generation};
            frame_generation_ = state.selection.generation;
            notify();
            event->accept();
            return;
        }
        if (found && found->box)
            pressed_box_ = found->box->id;
        event->accept();
        return;
    }
    if (event->button() == Qt::RightButton && on_text && row) {
        const auto byte = found->row->paint->body->byte_under_point(found->local);
        if (byte)
            if (const LinkInstance* link = link_at(state.link_instances, row->identity, *byte)) {
                state.link_menu = *link;
                const QPoint at = viewport()->mapTo(window(), point.toPoint());
                // Set before notify, which places the menu from it at once. The coordinates are
                // those of the window because the menu is its child.
                state.link_menu_position =
                    PointerPosition{static_cast<float>(at.x()), static_cast<float>(at.y())};
                notify();
                event->accept();
                return;
            }
    }
    event->ignore();
}

void TimelineView::update_hover(QPointF point) {
    TimelineState& state = *state_;
    const auto found = hit(point);
    std::optional<std::uint64_t> hovered;
    const LinkInstance* link = nullptr;
    if (found && found->box && found->box->part == RowPart::message_text &&
        found->row->paint->body && !found->row->paint->body_hidden)
        if (const auto byte = found->row->paint->body->byte_under_point(found->local))
            if ((link = link_at(state.link_instances, found->row->identity, *byte)))
                hovered = link->id;
    if (hovered != state.hovered_link) {
        // Stored in the state so the next paint can use it; the comparison before it saves a
        // repaint for moves that stay on one link.
        state.hovered_link = hovered;
        viewport()->update();
    }
    Qt::CursorShape cursor = Qt::ArrowCursor;
    if (hovered) {
        cursor = Qt::PointingHandCursor;
    } else if (found && found->box) {
        switch (found->box->part) {
        case RowPart::message_text:
            cursor = Qt::IBeamCursor;
            break;
        case RowPart::event_identity:
            if (found->row->paint->copy_instance)
                cursor = Qt::PointingHandCursor;
            break;
        case RowPart::media:
        case RowPart::save:
        case RowPart::thread_summary:
        case RowPart::event_debug_id:
        case RowPart::demo_delivery:
        case RowPart::demo_cancel:
            cursor = Qt::PointingHandCursor;
            break;
        default:
            break;
        }
    }
    viewport()->setCursor(cursor);
    const RowColours colours = row_colours(palette_);
    // Made when the pointer first moves over the view, and reused after that.
    if (!tooltip_)
        tooltip_ = new timeline_view::LinkTooltip(window(), colours.other_bubble,
                                                  colours.tooltip_border, colours.tooltip_text);
    if (link) {
        const QPoint at = viewport()->mapTo(window(), point.toPoint()) + QPoint(12, 18);
        tooltip_->show_text(QString::fromStdString(link->address), at);
    } else {
        tooltip_->hide();
    }
}

void TimelineView::mouseMoveEvent(QMouseEvent* event) {
    if (!state_) {
        event->ignore();
        return;
    }
    TimelineState& state = *state_;
    // Runs during a drag too, so the cursor and the tooltip keep following the pointer.
    update_hover(event->position());
    if ((event->buttons() & Qt::LeftButton) && state.drag_state.active &&
        state.drag_state.generation == state.selection.generation) {
        const auto found = hit(event->position());
        if (found && found->box && found->box->part == RowPart::message_text &&
            found->row->paint->body && !found->row->paint->body_hidden) {
            const std::uint64_t offset = found->row->paint->body->byte_at_point(found->local);
            // The row and text come from the frame, which is what the offset was measured on.
            extend_selection(state.selection, found->row->identity, found->row->text, offset);
            viewport()->update();
        }
    }
    event->accept();
}

void TimelineView::mouseReleaseEvent(QMouseEvent* event) {
    if (!state_ || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    TimelineState& state = *state_;
    state.drag_state.active = false;
    const auto found = hit(event->position());
    // Both branches below see the box already cleared, so it cannot serve a second release.
    const auto pressed = std::exchange(pressed_box_, std::nullopt);
    if (found && found->box && found->box->part == RowPart::message_text &&
        found->row->paint->body && !found->row->paint->body_hidden) {
        const auto press = std::exchange(state.press_position, std::nullopt);
        const FrameRow& row = *found->row;
        if (selected_range(state.selection, row.identity, row.text)) {
            event->accept();
            return;
        }
        const std::uint64_t offset = row.paint->body->byte_at_point(found->local);
        if (press && press->row == row.identity && press->offset == offset) {
            const LinkInstance* link = link_at(state.link_instances, row.identity, offset);
            if (link) {
                // Copied before the confirmation and the target are set, so neither depends on the
                // pointer into the registry.
                const LinkInstance chosen = *link;
                if (link_is_registered(state.link_instances, chosen)) {
                    request_link_confirmation(state.link_confirmation, chosen);
                    state.link_target = chosen;
                }
            }
        }
        // Runs for a plain click without a link too, because the selection it leaves is empty and
        // may still need a repaint.
        notify();
        event->accept();
        return;
    }
    if (pressed && found && found->box && found->box->id == *pressed)
        click_box(*found->row, *found->box);
    event->accept();
}

void TimelineView::leaveEvent(QEvent* event) {
    // No moves arrive once the pointer is outside, so update_hover would not get to hide it.
    if (tooltip_)
        tooltip_->hide();
    QAbstractScrollArea::leaveEvent(event);
}

void TimelineView::click_box(const FrameRow& frame_row, const RowBox& box) {
    TimelineState& state = *state_;
    auto& rows = state.history.rows;
    // Identity as well as index: when older rows are inserted above, the same index names another
    // message, and the click is dropped.
    if (frame_row.index >= rows.size() || rows[frame_row.index].identity != frame_row.identity)
        return;
    const TimelineRow& row = rows[frame_row.index];
    switch (box.part) {
    case RowPart::event_identity: {
        if (!state.signed_in || !frame_row.paint->copy_instance)
            return;
        if (const auto id = event_copy_lookup(state.row_text_cache, row.identity, row.text,
                                              *frame_row.paint->copy_instance))
            copy_to_clipboard(*id);
        return;
    }
    case RowPart::event_debug_id:
        copy_to_clipboard(row.identity.id);
        return;
    case RowPart::thread_summary:
        if (row.identity.kind != row_kind::event)
            return;
        state.thread_ask = row.identity.id;
        notify();
        return;
    case RowPart::media:
        if (row.identity.kind != row_kind::event)
            return;
        // Goes with the request below, which differs for video and image; notify then tells the
        // owner that the state has changed.
        state.viewer_event = row.identity.id;
        if (row.media_labels)
            state.open_video_ask = row.identity.id;
        else
            state.open_image_ask = row.identity.id;
        notify();
        return;
    case RowPart::demo_delivery: {
        if (state.signed_in || !frame_row.paint->offline_control)
            return; // a live room's retry goes through its outbox
        const OfflineControl drawn = *frame_row.paint->offline_control;
        if (const auto index = apply_offline_control(state.pending_row_cache, drawn, rows)) {
            // The control changed one row in place, so the list replaces that one item and keeps
            // its count.
            state.list.splice(*index, *index + 1, 1);
            notify();
        }
        return;
    }
    default:
        return;
    }
}

// The common end of a state change: overlays first, then a scheduled repaint, then the callback,
// which may be unset. A handler that changes the state without calling it leaves the menu and the
// confirmation as they were.
void TimelineView::notify() {
    render_overlays();
    viewport()->update();
    if (changed_)
        changed_();
}

void TimelineView::close_link_menu() {
    if (!state_)
        return;
    state_->link_menu.reset();
    notify();
}

bool TimelineView::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees presses for the whole application, so a click in another part of the window
    // also closes the menu. Once it is hidden, the visibility test skips further deliveries of the
    // same press.
    if (event->type() == QEvent::MouseButtonPress && link_menu_ && link_menu_->isVisible()) {
        const auto* press = static_cast<QMouseEvent*>(event);
        // Global coordinates, because the watched object can be any widget. A press inside the
        // menu is left to its items.
        const QRect menu(link_menu_->mapToGlobal(QPoint(0, 0)), link_menu_->size());
        if (!menu.contains(press->globalPosition().toPoint()))
            close_link_menu();
    }
    // The press is not swallowed here: what lies under the pointer still receives it after the
    // menu closes.
    return QAbstractScrollArea::eventFilter(watched, event);
}

// Brings the link menu and the confirmation in line with the state. Each is created when first
// needed and then shown or hidden, while its geometry, painting and handlers are set again on each
// call that finds it open.
void TimelineView::render_overlays() {
    QWidget* top = window();
    const RowColours colours = row_colours(palette_);
    const Palette palette = palette_;
    const bool menu_open = state_ && state_->link_menu.has_value();
    // Creation and the filter go together and happen once, so reopening the menu does not install
    // the filter again.
    if (menu_open && !link_menu_) {
        link_menu_ = new Element(top, "link-menu");
        new Element(link_menu_, "link-menu-item:0");
        new Element(link_menu_, "link-menu-item:1");
        qApp->installEventFilter(this);
    }
    if (link_menu_) {
        link_menu_->setVisible(menu_open);
        if (menu_open) {
            const LinkInstance link = *state_->link_menu;
            // Two items of 32 and 4 pixels above and below make 72.
            const int h = 2 * menu_item_height + 8;
            // At the pointer, kept at least 8 px inside the window on every side.
            const int x =
                std::clamp(static_cast<int>(state_->link_menu_position.x), menu_margin,
                           std::max(top->width() - menu_width - menu_margin, menu_margin));
            const int y = std::clamp(static_cast<int>(state_->link_menu_position.y), menu_margin,
                                     std::max(top->height() - h - menu_margin, menu_margin));
            // In a window 800 wide the left edge is at most 800 - 160 - 8 = 632. If the window is
            // too small for the menu, the bounds meet at 8.
            link_menu_->setGeometry(x, y, menu_width, h);
            // The painter function runs long after this call has ended, so it holds copies of the
            // palette and the sizes.
            link_menu_->paint = [palette, w = menu_width, h](QPainter& painter) {
                painter.setPen(to_colour(palette.border));
                painter.setBrush(to_colour(palette.background));
                painter.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 6, 6);
            };
            const std::array<std::string_view, 2> labels{text_copy_link, text_open};
            for (int k = 0; k < 2; ++k) {
                auto* item =
                    link_menu_->findChild<Element*>("link-menu-item:" + QString::number(k));
                // The items follow the 4-pixel border: the first starts at 4, the second at 36 and
                // ends at 68.
                item->setGeometry(4, 4 + k * menu_item_height, menu_width - 8, menu_item_height);
                item->setCursor(Qt::PointingHandCursor);
                item->paint = [palette, label = qs(labels[static_cast<std::size_t>(k)]),
                               w = menu_width - 8](QPainter& painter) {
                    painter.setPen(to_colour(palette.text));
                    painter.setFont(ui_font(text_size_px));
                    painter.drawText(QRectF(12, 0, w - 24, menu_item_height),
                                     Qt::AlignVCenter | Qt::AlignLeft, label);
                };
            }
            auto* copy_item = link_menu_->findChild<Element*>("link-menu-item:0");
            copy_item->on_click = [this, link] {
                if (!state_)
                    return;
                // Cleared before notify, so that call hides the menu and does not set its handlers
                // again while this one is running.
                state_->link_menu.reset();
                copy_to_clipboard(link.address);
                notify();
            };
            auto* open_item = link_menu_->findChild<Element*>("link-menu-item:1");
            open_item->on_click = [this, link] {
                if (!state_)
                    return;
                // Never opens the address itself: it asks for the confirmation.
                if (take_link_request(state_->link_menu, state_->link_instances,
                                      state_->link_confirmation))
                    state_->link_target = link;
                notify();
            };
            // Widgets added to the window later would otherwise lie on top.
            link_menu_->raise();
            link_menu_->update();
        }
    }

    const bool confirm_open = state_ && state_->link_confirmation.has_value();
    if (confirm_open && !link_confirmation_) {
        // A child of the view, unlike the menu, so it is centred in the timeline and is deleted
        // with it.
        link_confirmation_ = new Element(this, "link-confirmation");
        new Element(link_confirmation_, "link-cancel");
        new Element(link_confirmation_, "link-open");
    }
    if (!link_confirmation_)
        return;
    link_confirmation_->setVisible(confirm_open);
    if (!confirm_open)
        return;
    // The buttons below keep this copy, so each answers for the confirmation that was on screen
    // when it was set up.
    const LinkConfirmation shown = *state_->link_confirmation;
    // Leaves 16 pixels at each side, within limits: a view of 400 gives 368, one of 1000 gives
    // 440, and one of 100 still gives 120.
    const int w = std::max(std::min(width() - 32, 440), 120);
    const QString address = QString::fromStdString(shown.link.address);
    const QFontMetrics address_metrics(ui_font(12));
    // Breaks anywhere, since an address may have no spaces to break at. The large height is only
    // room for measuring.
    const QRect address_box =
        address_metrics.boundingRect(QRect(0, 0, w - 32, 2000), Qt::TextWrapAnywhere, address);
    // Five lines at most, so a very long address cannot push the buttons out of reach.
    const int address_height = std::min(address_box.height(), 5 * address_metrics.height());
    // From the top: margin, question, gap, address, gap, buttons, margin. The fixed parts add up
    // to 108, so an address 30 high gives 138. The address starts at 44, which the painting below
    // relies on.
    const int h = 16 + 20 + 8 + address_height + 16 + 32 + 16;
    // Centred, but a box taller than the view starts at its top edge.
    link_confirmation_->setGeometry((width() - w) / 2, std::max((height() - h) / 2, 0), w, h);
    link_confirmation_->paint = [palette, colours, w, h, address,
                                 address_height](QPainter& painter) {
        painter.setPen(to_colour(palette.border));
        painter.setBrush(to_colour(palette.background));
        painter.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 8, 8);
        painter.setPen(to_colour(palette.text));
        painter.setFont(ui_font(text_size_px, QFont::DemiBold));
        painter.drawText(
            QRectF(16, 16, w - 32, 20), Qt::AlignLeft | Qt::AlignVCenter,
            painter.fontMetrics().elidedText(qs(text_confirm_question), Qt::ElideRight, w - 32));
        painter.setPen(to_colour(colours.link));
        painter.setFont(ui_font(12));
        painter.save();
        // The text is drawn into a much taller rectangle, so the clip is what stops it after the
        // fifth line.
        painter.setClipRect(QRectF(16, 44, w - 32, address_height));
        painter.drawText(QRectF(16, 44, w - 32, 2000), Qt::TextWrapAnywhere | Qt::AlignLeft,
                         address);
        painter.restore();
    };
    const int buttons_y = h - 16 - 32;
    auto* cancel = link_confirmation_->findChild<Element*>("link-cancel");
    auto* open = link_confirmation_->findChild<Element*>("link-open");
    // Placed from the right edge: in a box 440 wide Cancel starts at 224 and ends at 320, then 8
    // pixels of gap, and Open starts at 328.
    cancel->setGeometry(w - 16 - 96 - 8 - 96, buttons_y, 96, 32);
    open->setGeometry(w - 16 - 96, buttons_y, 96, 32);
    // Returns a paint function for one button. It holds its own palette and label because it runs
    // after this method has returned.
    const auto button = [palette](std::string_view label, bool primary) {
        return [palette, label = qs(label), primary](QPainter& painter) {
            const QRectF box(0.5, 0.5, 95, 31);
            painter.setPen(to_colour(primary ? palette.accent : palette.border));
            painter.setBrush(to_colour(primary ? palette.accent : palette.background));
            painter.drawRoundedRect(box, 6, 6);
            painter.setPen(to_colour(primary ? palette.on_accent : palette.text));
            painter.setFont(ui_font(13));
            painter.drawText(box, Qt::AlignCenter, label);
        };
    };
    cancel->paint = button(text_cancel, false);
    open->paint = button(text_open_link, true);
    cancel->setCursor(Qt::PointingHandCursor);
    open->setCursor(Qt::PointingHandCursor);
    cancel->on_click = [this, shown] {
        if (!state_)
            return;
        // Hands over the confirmation that was shown together with the current one, so the two can
        // be compared.
        cancel_link_confirmation(state_->link_confirmation, shown, state_->link_instances);
        notify();
    };
    open->on_click = [this, shown] {
        if (!state_)
            return;
        // The address comes from confirm_link and not from the copy held here. When that gives
        // none, nothing is opened and the view is only refreshed.
        if (const auto address =
                confirm_link(state_->link_confirmation, shown, state_->link_instances))
            open_url_(*address);
        notify();
    };
    link_confirmation_->raise();
    link_confirmation_->update();
}

} // namespace pomeli
