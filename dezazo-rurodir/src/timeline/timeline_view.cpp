// The timeline's virtual list: frame layout, painting, the pointer and the keys.
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include "dezazo-rurodir/src/composer/offline_controls.hpp"
#include "dezazo-rurodir/src/room_list/scrollbar_view.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/event_id_copy.hpp"
#include "dezazo-rurodir/src/timeline/media_viewer_view.hpp"
#include "dezazo-rurodir/src/timeline/outbox_state.hpp"
#include "dezazo-rurodir/src/timeline/row_painting.hpp"
#include "dezazo-rurodir/src/timeline/timeline_frame.hpp"
#include "dezazo-rurodir/src/timeline/timeline_keys.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QPainter>
#include <QPen>
#include <QScrollBar>
#include <QTextLine>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <set>

namespace pomeli {
namespace {

// Pixels one notch of a mouse wheel moves the timeline.
constexpr float wheel_notch = 60.0f;

Bounds bounds_of(const QRectF& rect, float y) {
    return Bounds{static_cast<float>(rect.x()), static_cast<float>(rect.y()) + y,
                  static_cast<float>(rect.width()), static_cast<float>(rect.height())};
}

// Whether two frames draw the same rows in the same places with the same pictures.
template <class Row> bool same_frame(const std::vector<Row>& a, const std::vector<Row>& b) {
    return std::ranges::equal(a, b, [](const Row& x, const Row& y) {
        return x.identity == y.identity && x.y == y.y && x.paint == y.paint &&
               x.badge_picture == y.badge_picture && x.thread_picture == y.thread_picture &&
               x.media == y.media;
    });
}

} // namespace

// A row's paint record with everything it was built from, so an unchanged row is not laid
// out again.
struct TimelineView::CachedRow {
    TimelineRow row;
    std::optional<std::string> header;
    std::string meta_text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> selected;
    std::optional<std::uint64_t> highlighted;
    std::vector<std::uint64_t> link_ids;
    std::optional<OfflineControl> offline_control;
    std::optional<std::uint64_t> copy_instance;
    std::optional<std::string> refusal_text;
    std::optional<std::string> unconfirmed_note;
    std::uint64_t member_count = 0;
    bool debug = false;
    bool signed_in = false;
    bool media_ready = false;
    std::optional<std::uint8_t> save_state;
    bool action_target = false;
    float width = 0.0f;
    Palette palette{};
    // The settings' font family the row was laid out in: a choice made while the room is shown
    // lays the rows out again, as it does the rest of the window.
    std::uint8_t font = 0;
    std::shared_ptr<const RowPaint> paint;
};

TimelineView::TimelineView(QWidget* parent)
    : QAbstractScrollArea(parent), cache_(std::make_unique<RowCache>()) {
    setObjectName("timeline-text");
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    // Each frame fills the whole viewport first, so the column draws nothing beneath it.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    open_url_ = [](const std::string& address) {
        QDesktopServices::openUrl(QUrl(to_qstring(address), QUrl::StrictMode));
    };
    large_image_ = new LargeImageView(this);
}

TimelineView::~TimelineView() {
    qApp->removeEventFilter(this);
    delete link_menu_.data();
    delete tooltip_.data();
}

void TimelineView::render(std::shared_ptr<TimelineState> state, const Palette& palette) {
    laid_out_.reset();
    const bool same_view = state && state == state_ && palette == palette_;
    if (state != state_) {
        cache_->rows.clear();
        frame_.clear();
        pressed_box_.reset();
        if (tooltip_)
            tooltip_->hide();
        delete scrollbar_;
        scrollbar_ = nullptr;
        scrollbar_heights_.reset();
    }
    state_ = std::move(state);
    if (!(palette == palette_))
        cache_->rows.clear();
    palette_ = palette;
    sync_scrollbar();
    render_overlays();
    render_large_image();
    if (same_view)
        update_changed_rows();
    else
        redraw_all();
}

void TimelineView::update_changed_rows() {
    TimelineState& state = *state_;
    // Tests read every frame's probe, and a frame of another selection generation tells the
    // pointer and the keys what the user saw.
    if (frame_.empty() || pixels_behind_ || state.probe ||
        state.selection.generation != frame_generation_) {
        redraw_all();
        return;
    }
    std::vector<FrameRow> next = lay_out_rows();
    const auto paint_next = [&](std::optional<QRegion> region) {
        if (region && region->isEmpty())
            return;
        laid_out_ = std::make_unique<LaidOut>(
            LaidOut{std::move(next), state.selection.generation, state.history.rows.size()});
        if (region)
            viewport()->update(*region);
        else
            viewport()->update();
    };
    const int height = viewport()->height();
    // Rows are matched by identity, so a row that came at the end (a message sent or
    // received) and moved the others up by its height leaves them drawn as they were: their
    // pixels move, and only what they uncover and what changed is drawn.
    std::map<RowIdentity, const FrameRow*> before;
    for (const FrameRow& was : frame_)
        before.emplace(was.identity, &was);
    std::optional<float> shift;
    QRegion changed;
    // Beyond what a row draws the view shows the background, so a row is drawn again only
    // where it draws, or drew before.
    const auto drawn_rect = [](const FrameRow& row, float y) {
        return drawn_bounds(*row.paint).translated(0, y).toAlignedRect();
    };
    for (const FrameRow& now : next) {
        const auto found = before.find(now.identity);
        if (found == before.end()) {
            changed += drawn_rect(now, now.y);
            continue;
        }
        const FrameRow& was = *found->second;
        before.erase(found);
        // A row that changed height moves the rows around it by another distance.
        if (was.paint->height != now.paint->height || (shift && *shift != now.y - was.y)) {
            paint_next(std::nullopt);
            return;
        }
        shift = now.y - was.y;
        // One that keeps its place may still change identity (an echo whose event came): it
        // is then drawn anew.
        if (was.paint != now.paint || was.badge_picture != now.badge_picture ||
            was.thread_picture != now.thread_picture || was.media != now.media) {
            changed += drawn_rect(was, now.y);
            changed += drawn_rect(now, now.y);
        }
    }
    // Moved pixels are only as good as the pixels they were: whole pixels, nothing drawn over
    // the rows that moves with them (the focus mark), and nothing left behind where a row
    // that went stood.
    const bool moved = shift && *shift != 0.0f;
    if (!shift || (moved && (hasFocus() || std::abs(*shift) >= static_cast<float>(height) ||
                             *shift != std::round(*shift)))) {
        paint_next(std::nullopt);
        return;
    }
    for (const auto& [identity, was] : before) {
        const QRect left = drawn_rect(*was, was->y + *shift) & viewport()->rect();
        if (!QRegion(left).subtracted(changed).isEmpty()) {
            paint_next(std::nullopt);
            return;
        }
    }
    if (moved)
        viewport()->scroll(0, static_cast<int>(*shift), viewport()->rect());
    // The scrollbar is drawn over the rows: its moved picture is drawn again, and so is its
    // thumb when rows came or went out of sight.
    if ((moved || state.history.rows.size() != frame_row_count_) && scrollbar_ &&
        scrollbar_->isVisible())
        changed += scrollbar_->geometry();
    paint_next(changed);
}

void TimelineView::render_large_image() {
    large_image_->setGeometry(rect());
    large_image_->render(
        state_, palette_, [this] { notify(); }, [this] { setFocus(Qt::OtherFocusReason); });
}

void TimelineView::sync_scrollbar() {
    if (!state_)
        return;
    // The strip is a child of the viewport, so every frame of the rows paints it again after
    // them, with the extents those rows just measured; it never needs a paint of its own here.
    if (!scrollbar_) {
        scrollbar_heights_ = state_->row_extents.heights;
        scrollbar_ =
            new ScrollbarView(viewport(), ListTarget{state_->list.scroll(), scrollbar_heights_},
                              [this] { redraw_all(); });
        scrollbar_->setObjectName("history-scrollbar");
        scrollbar_->place();
        scrollbar_->show();
    } else if (scrollbar_heights_ != state_->row_extents.heights) {
        scrollbar_heights_ = state_->row_extents.heights;
        scrollbar_->set_target(ListTarget{state_->list.scroll(), scrollbar_heights_});
    }
    scrollbar_->set_colour(palette_.muted_text);
}

std::shared_ptr<const RowPaint> TimelineView::row_paint(std::size_t index) {
    TimelineState& state = *state_;
    const auto& rows = state.history.rows;
    const TimelineRow& row = rows[index];
    const float width = static_cast<float>(viewport()->width());
    const std::uint8_t font = theme_cells().font.load();

    RowInputs inputs;
    inputs.member_count = state.member_count;
    inputs.signed_in = state.signed_in;
    inputs.debug = state.debug;
    inputs.highlighted_link = state.interaction.highlighted_link;
    if (!row.status_event) {
        inputs.selected = selected_range(state.selection, row.identity, row.text);
        inputs.instances = row_link_instances(state.link_instances, row.identity, row.text);
        inputs.meta_text =
            row_meta_text(rows, index, state.member_count, state.signed_in, state.room_entry_pairs);
        if (!state.signed_in)
            inputs.offline_control = offline_control(state.pending_row_cache, row);
        else
            inputs.copy_instance =
                copy_event_id(state.row_text_cache, row.identity, row.text, row.identity.id);
        if (state.signed_in && state.outbox && row.transaction_id &&
            send_failed_too_large(*state.outbox, state.history.room, *row.transaction_id))
            if (auto text =
                    delivery_failure_text(*state.outbox, state.history.room, *row.transaction_id))
                inputs.refusal_text = std::string(*text);
        if (state.signed_in && state.outbox && row.transaction_id &&
            !send_cancel_offered(*state.outbox, state.history.room, *row.transaction_id))
            if (auto text =
                    delivery_failure_text(*state.outbox, state.history.room, *row.transaction_id))
                inputs.unconfirmed_note = std::string(*text);
    }
    inputs.action_target = !row.status_event && state.action_target == row.identity;
    if (const MediaState* media = row_media_state(state, row.identity))
        inputs.media_ready = media->kind == MediaState::Kind::ready;
    if (row.identity.kind == RowKind::event)
        if (const auto save = state.save_states.find(row.identity.id);
            save != state.save_states.end())
            inputs.save_state = save->second;
    auto header = sender_header_name(rows, index, state.member_count);
    std::vector<std::uint64_t> link_ids;
    for (const LinkInstance& link : inputs.instances)
        link_ids.push_back(link.id);

    auto& slot = cache_->rows[row.identity];
    if (slot && slot->width == width && slot->row == row && slot->header == header &&
        slot->meta_text == inputs.meta_text && slot->selected == inputs.selected &&
        slot->highlighted == inputs.highlighted_link && slot->link_ids == link_ids &&
        slot->offline_control == inputs.offline_control &&
        slot->copy_instance == inputs.copy_instance && slot->refusal_text == inputs.refusal_text &&
        slot->unconfirmed_note == inputs.unconfirmed_note &&
        slot->member_count == inputs.member_count && slot->debug == inputs.debug &&
        slot->signed_in == inputs.signed_in && slot->media_ready == inputs.media_ready &&
        slot->save_state == inputs.save_state && slot->action_target == inputs.action_target &&
        slot->palette == palette_ && slot->font == font) {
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
    cached->refusal_text = inputs.refusal_text;
    cached->unconfirmed_note = inputs.unconfirmed_note;
    cached->member_count = inputs.member_count;
    cached->debug = inputs.debug;
    cached->signed_in = inputs.signed_in;
    cached->media_ready = inputs.media_ready;
    cached->save_state = inputs.save_state;
    cached->action_target = inputs.action_target;
    cached->width = width;
    cached->palette = palette_;
    cached->font = font;
    slot = cached;
    state.list.set_item_height(index, cached->paint->height);
    return cached->paint;
}

float TimelineView::row_height(std::size_t index) {
    return row_paint(index)->height;
}

void TimelineView::lay_out_frame() {
    frame_ = lay_out_rows();
}

std::vector<TimelineView::FrameRow> TimelineView::lay_out_rows() {
    std::vector<FrameRow> frame;
    if (!state_)
        return frame;
    TimelineState& state = *state_;
    const auto& rows = state.history.rows;
    const std::size_t n = rows.size();
    const float h = static_cast<float>(viewport()->height());
    state.list.set_viewport_height(h);
    if (n == 0)
        return frame;
    const auto picture = [&](const std::optional<Disc>& disc) -> std::shared_ptr<const QImage> {
        if (!disc || !disc->avatar_uri)
            return nullptr;
        const auto found = state.avatars.find(*disc->avatar_uri);
        return found == state.avatars.end() ? nullptr : found->second;
    };
    const auto add = [&](std::size_t i, float y) {
        const TimelineRow& row = rows[i];
        FrameRow placed{i, y, row_paint(i), row.identity, row.text, nullptr, nullptr, std::nullopt};
        placed.badge_picture = picture(placed.paint->badge);
        placed.thread_picture = picture(placed.paint->thread_disc);
        if (const MediaState* media = row_media_state(state, row.identity))
            placed.media = *media;
        frame.push_back(std::move(placed));
    };
    const auto from_end = [&] {
        float y = h;
        std::vector<std::pair<std::size_t, float>> placed;
        for (std::size_t i = n; i-- > 0;) {
            y -= row_height(i);
            placed.emplace_back(i, y);
            if (y <= -ListState::overdraw)
                break;
        }
        // Content shorter than the viewport starts at the top.
        const float shift = (placed.back().first == 0 && y > 0) ? -y : 0.0f;
        for (auto it = placed.rbegin(); it != placed.rend(); ++it)
            add(it->first, it->second + shift);
    };

    const ListTop top = state.list.logical_scroll_top();
    if (top.index >= n) {
        from_end();
        return frame;
    }
    // Rows from the top down, then the overdraw above it.
    std::vector<std::pair<std::size_t, float>> below;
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
        from_end();
        return frame;
    }
    std::vector<std::pair<std::size_t, float>> above;
    float up = -top.offset;
    for (std::size_t k = top.index; k-- > 0 && up > -ListState::overdraw;) {
        up -= row_height(k);
        above.emplace_back(k, up);
    }
    for (auto it = above.rbegin(); it != above.rend(); ++it)
        add(it->first, it->second);
    for (const auto& [index, at] : below)
        add(index, at);
    return frame;
}

void TimelineView::record_frame(const std::vector<FrameRow>& rows) {
    TimelineState& state = *state_;
    const std::size_t count = state.history.rows.size();
    const float width = static_cast<float>(viewport()->width());
    LinkBoxes frame_boxes;
    for (const FrameRow& row : rows) {
        const RowPaint& paint = *row.paint;
        if (paint.kind == RowLayoutKind::status)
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
            if (!start || !end)
                continue;
            // One line high; a link that wraps runs to the right edge of the text.
            const float right = std::abs(start->y() - end->y()) < 0.5
                                    ? static_cast<float>(end->x())
                                    : static_cast<float>(body.rect.right());
            frame_boxes[link.id] =
                Bounds{static_cast<float>(start->x()), static_cast<float>(start->y()) + row.y,
                       right - static_cast<float>(start->x()), body.line_height};
        }
    }
    // Nothing drawn depends on the kept boxes, so a change needs no frame of its own: asking
    // for one from here would paint every frame twice.
    if (link_boxes_changed(state.link_boxes, frame_boxes))
        state.link_boxes = std::move(frame_boxes);
}

void TimelineView::write_probe(const std::vector<FrameRow>& rows) const {
    const TimelineState& state = *state_;
    std::vector<std::size_t> constructed;
    std::vector<ProbeRow> records;
    for (const FrameRow& row : rows) {
        const RowPaint& paint = *row.paint;
        if (paint.kind == RowLayoutKind::status)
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
            for (const LinkSpan& span : find_links(data.text))
                if (const auto at = body.position_of_byte(span.start))
                    record.links.emplace_back(static_cast<float>(at->x()),
                                              static_cast<float>(at->y()) + row.y);
            record.body = bounds_of(body.rect, row.y);
            record.line_height = body.line_height;
            std::string wrapped;
            const QString text = body.layout->text();
            QString joined;
            for (int k = 0; k < body.layout->lineCount(); ++k) {
                const QTextLine line = body.layout->lineAt(k);
                QString piece = text.mid(line.textStart(), line.textLength());
                if (piece.endsWith(QChar(QChar::LineSeparator)))
                    piece.chop(1);
                if (k > 0)
                    wrapped += '\n';
                wrapped += to_utf8(piece);
            }
            if (!text.isEmpty() && text.endsWith(QChar(QChar::LineSeparator)))
                wrapped += '\n';
            record.lines = probe_text_lines(wrapped);
            QString whole = text;
            whole.replace(QChar(QChar::LineSeparator), QLatin1Char('\n'));
            record.complete = to_utf8(whole) == data.text;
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

void TimelineView::paint_row(QPainter& painter, const FrameRow& row) const {
    const RowPaint& paint = *row.paint;
    painter.save();
    painter.translate(0, row.y);
    switch (paint.kind) {
    case RowLayoutKind::status:
        paint_status_row(painter, paint, row_colours(palette_), state_->avatars);
        break;
    case RowLayoutKind::message:
    case RowLayoutKind::media:
    case RowLayoutKind::image:
        paint_bubble_row(painter, paint, row_colours(palette_), state_->avatars,
                         row_media_state(*state_, row.identity));
        break;
    }
    painter.restore();
}

void TimelineView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const RowColours colours = row_colours(palette_);
    painter.fillRect(viewport()->rect(), to_colour(colours.timeline_background));
    if (!state_)
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRegion& region = event->region();
    const bool whole = QRegion(viewport()->rect()).subtracted(region).isEmpty();
    if (whole)
        pixels_behind_ = false;
    // Rows spliced in or out since the render laid its frame out leave that frame's indices
    // behind: the rows are laid out again.
    if (laid_out_ && laid_out_->row_count == state_->history.rows.size()) {
        frame_ = std::move(laid_out_->rows);
        frame_generation_ = laid_out_->generation;
        frame_row_count_ = laid_out_->row_count;
    } else {
        std::vector<FrameRow> fresh = lay_out_rows();
        // Outside this paint the view still shows the frame before; a state that changed since
        // (a pass of the pump between a render and its paint) would leave it there for good,
        // since the next render would find nothing changed from the frame laid out here.
        if (!frame_.empty() && !same_frame(fresh, frame_) && !whole)
            pixels_behind_ = true;
        frame_ = std::move(fresh);
        frame_generation_ = state_->selection.generation;
        frame_row_count_ = state_->history.rows.size();
    }
    laid_out_.reset();
    // A row that draws nothing where this paint reaches (a few rows changed, or the scrollbar
    // fading over the right edge) is left out: the clip would drop all it draws.
    for (const FrameRow& row : frame_)
        if (row.y + row.paint->height > 0 && row.y < viewport()->height() &&
            region.intersects(drawn_bounds(*row.paint).translated(0, row.y).toAlignedRect()))
            paint_row(painter, row);
    // The list's focus mark: the keyboard's keys scroll it and open its rows' actions.
    if (hasFocus()) {
        painter.setPen(QPen(to_colour(palette_.accent), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1));
    }
    record_frame(frame_);
    prune_layouts();
    if (state_->probe)
        write_probe(frame_);
}

void TimelineView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    redraw_all();
}

void TimelineView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    redraw_all();
}

void TimelineView::prune_layouts() {
    // Laid-out rows are kept for rows scrolled past, up to a bound: a long scroll through the
    // history must not keep a text layout for every row it ever showed.
    constexpr std::size_t kept_layouts = 512;
    if (cache_->rows.size() <= kept_layouts)
        return;
    std::set<RowIdentity> in_frame;
    for (const FrameRow& row : frame_)
        in_frame.insert(row.identity);
    std::erase_if(cache_->rows, [&](const auto& entry) { return !in_frame.contains(entry.first); });
}

void TimelineView::resizeEvent(QResizeEvent* event) {
    laid_out_.reset();
    QAbstractScrollArea::resizeEvent(event);
    if (scrollbar_)
        scrollbar_->place();
    render_overlays();
    render_large_image();
}

bool TimelineView::viewportEvent(QEvent* event) {
    // The list scrolls itself; the base class would move its hidden scrollbars instead.
    if (event->type() == QEvent::Wheel) {
        wheelEvent(static_cast<QWheelEvent*>(event));
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TimelineView::wheelEvent(QWheelEvent* event) {
    if (!state_) {
        event->ignore();
        return;
    }
    float dy = static_cast<float>(event->pixelDelta().y());
    if (dy == 0.0f)
        dy = static_cast<float>(event->angleDelta().y()) / 120.0f * wheel_notch;
    scroll_by(-dy);
    event->accept();
}

void TimelineView::scroll_by(float pixels) {
    if (!state_ || state_->history.rows.empty())
        return;
    TimelineState& state = *state_;
    const std::size_t n = state.history.rows.size();
    const float h = static_cast<float>(viewport()->height());
    ListTop top = state.list.logical_scroll_top();
    if (top.index >= n) {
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
    while (offset < 0.0f) {
        if (index == 0) {
            offset = 0.0f;
            break;
        }
        --index;
        offset += row_height(index);
    }
    while (index < n && offset >= row_height(index)) {
        offset -= row_height(index);
        ++index;
    }
    // Past the last screenful the list rests at its end and follows new rows again.
    float below = -offset;
    for (std::size_t k = index; k < n && below < h; ++k)
        below += row_height(k);
    if (index >= n || below < h)
        state.list.scroll_to(n, 0.0f);
    else
        state.list.scroll_to(index, offset);
    redraw_all();
}

std::optional<TimelineView::Hit> TimelineView::hit(QPointF point) const {
    for (const FrameRow& row : frame_) {
        if (point.y() < row.y || point.y() >= row.y + row.paint->height)
            continue;
        Hit found{&row, point - QPointF(0, row.y), std::nullopt};
        for (const RowBox& box : row.paint->boxes)
            if (box.rect.contains(found.local)) {
                found.box = box;
                break;
            }
        return found;
    }
    return std::nullopt;
}

std::optional<QRect> TimelineView::element_rect(const QString& id) const {
    for (const FrameRow& row : frame_) {
        if (row.paint->kind == RowLayoutKind::status &&
            id == "status-" + QString::number(row.index))
            return QRectF(0, row.y, viewport()->width(), row.paint->height).toAlignedRect();
        for (const RowBox& box : row.paint->boxes)
            if (box.id == id)
                return box.rect.translated(0, row.y).toAlignedRect();
    }
    return std::nullopt;
}

std::vector<std::size_t> TimelineView::painted_rows() const {
    std::vector<std::size_t> rows;
    for (const FrameRow& row : frame_)
        if (row.y + row.paint->height > 0 && row.y < viewport()->height())
            rows.push_back(row.index);
    return rows;
}

std::optional<QPoint> TimelineView::text_point(std::size_t row, std::size_t byte) const {
    for (const FrameRow& frame : frame_) {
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

void TimelineView::redraw_all() {
    laid_out_.reset();
    viewport()->update();
}

void TimelineView::notify() {
    render_overlays();
    render_large_image();
    redraw_all();
    if (changed_)
        changed_();
}

} // namespace pomeli
