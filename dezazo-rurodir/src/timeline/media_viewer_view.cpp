// The large media viewer over the timeline and the media boxes of the rows: pictures, failure
// texts and the viewer's retry.
#include "dezazo-rurodir/src/timeline/media_viewer_view.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <string_view>

namespace pomeli {
namespace {

// Draws the large viewer over the timeline and supplies the picture drawing and failure texts for
// the media boxes. render takes the shared timeline state and works out the picture, the failure
// text and the retry button; paintEvent then draws from those stored results. Retry and a press on
// the backdrop do not load or hide anything themselves: they change the shared state and call the
// changed listener, and the next render shows the effect. Texts and button placement share the
// same panel measurements, so these constants must be changed with both in mind.
constexpr std::string_view text_image_too_large = "Immagine troppo grande";
constexpr std::string_view text_image_unavailable = "Immagine non disponibile";
constexpr std::string_view text_file_too_large = "File troppo grande";
constexpr std::string_view text_playback_unavailable = "Riproduzione non disponibile";
constexpr std::string_view text_retry = "Riprova";

constexpr int panel_pad = 16;
constexpr int panel_gap = 8;
constexpr int retry_height = 28;
constexpr int retry_pad_x = 12;
constexpr int text_px = 12;

// A row counts as video when it carries media labels. An event that is not among the loaded rows
// counts as a picture.
bool is_video_row(const TimelineState& state, const std::string& event_id) {
    for (const TimelineRow& row : state.history.rows)
        if (row.identity.kind == RowKind::event && row.identity.id == event_id)
            return row.media_labels.has_value();
    return false;
}

// The picture fitted inside a box, never larger than its own size nor the box, centred.
QRectF fitted(const QSizeF& picture, const QRectF& box) {
    // An empty picture would make the scale below divide by zero.
    if (picture.isEmpty())
        return {};
    // The 1.0 keeps small pictures at their own size. In a 1000 by 800 box, a 4000 by 2000 picture
    // gets min(1, 0.25, 0.4) = 0.25 and is drawn 1000 by 500, 150 from the top; a 400 by 300 one
    // stays as it is.
    const qreal scale =
        std::min({1.0, box.width() / picture.width(), box.height() / picture.height()});
    const QSizeF size = picture * scale;
    return QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2,
                  size.width(), size.height());
}

int text_width(const QString& text) {
    return QFontMetrics(ui_font(text_px)).horizontalAdvance(text);
}

} // namespace

// Only code 2 has a text of its own; the others, such as 7 or 255, all read as unavailable.
std::string_view large_image_failure_text(bool video, std::uint8_t code) {
    if (video)
        return code == 2 ? text_file_too_large : text_playback_unavailable;
    return code == 2 ? text_image_too_large : text_image_unavailable;
}

// Takes no video flag: the preview of a video is a thumbnail, so the image texts fit it too.
std::string_view preview_failure_text(std::uint8_t code) {
    return code == 2 ? text_image_too_large : text_image_unavailable;
}

// The rounded clip and the smoothing hint are set between save and restore, so they do not leak
// into what the caller draws next with the same painter.
void draw_media_picture(QPainter& painter, const QRectF& box, const QImage& picture, qreal corner) {
    painter.save();
    QPainterPath clip;
    clip.addRoundedRect(box, corner, corner);
    painter.setClipPath(clip, Qt::IntersectClip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The whole picture shows: the preview keeps its proportions inside the box.
    const QSizeF size = picture.size();
    // Unlike the viewer's fitting, this has no upper limit of 1, so small previews grow: 200 by
    // 100 in a 300 by 300 box is scaled by 1.5 to 300 by 150, with 75 free above and below.
    const qreal scale = std::min(box.width() / size.width(), box.height() / size.height());
    const QSizeF drawn = size * scale;
    painter.drawImage(QRectF(box.center().x() - drawn.width() / 2,
                             box.center().y() - drawn.height() / 2, drawn.width(), drawn.height()),
                      picture);
    painter.restore();
}

LargeImageView::LargeImageView(QWidget* parent) : QWidget(parent) {
    setObjectName("large-image");
    retry_ = new Element(this, "large-image-retry");
    retry_->hide();
    hide();
}

// Called again after each state change. The state and both listeners are stored before the early
// return, so they are replaced even while the viewer is closed.
void LargeImageView::render(std::shared_ptr<TimelineState> state, const Palette& palette,
                            std::function<void()> changed, std::function<void()> focus_timeline) {
    state_ = std::move(state);
    palette_ = palette;
    changed_ = std::move(changed);
    focus_timeline_ = std::move(focus_timeline);
    const bool open = state_ && state_->viewer_event.has_value();
    setVisible(open);
    if (!open) {
        retry_->hide();
        return;
    }
    raise();
    // A copy, because the retry handler keeps it and the state's own value may be reset meanwhile.
    const std::string event_id = *state_->viewer_event;
    // Drawn only for the event the viewer shows; anything else counts as still loading.
    MediaState shown;
    if (state_->viewer_state && state_->viewer_state->first == event_id)
        shown = state_->viewer_state->second;
    picture_ = shown.kind == MediaState::Kind::ready ? shown.picture : nullptr;
    // While the full picture is loading or has failed, the row's preview stands in if it is ready.
    // A failure panel may therefore lie over a picture.
    if (!picture_) {
        const auto preview = state_->media_states.find(event_id);
        if (preview != state_->media_states.end() &&
            preview->second.kind == MediaState::Kind::ready)
            picture_ = preview->second.picture;
    }
    failure_.reset();
    const bool failed = shown.kind == MediaState::Kind::failed;
    if (failed)
        failure_ =
            to_qstring(large_image_failure_text(is_video_row(*state_, event_id), shown.code));
    // Screen readers (and tests) read the failure here.
    setAccessibleDescription(failure_.value_or(QString()));
    // A file that is too large gets no retry; every other failure does.
    const bool retry = failed && shown.code != 2;
    retry_->setVisible(retry);
    if (retry) {
        const bool video = is_video_row(*state_, event_id);
        const QFont font = ui_font(text_px);
        const int width = text_width(to_qstring(text_retry)) + 2 * retry_pad_x;
        // panel_box measures failure_, so it must run after the text was set above. The button
        // starts 16 + 16 + 8 = 40 below the panel's top and ends at 68 of 84, which leaves the
        // same 16 of padding at the bottom.
        const QRect panel = panel_box(true);
        retry_->setGeometry((this->width() - width) / 2, panel.top() + panel_pad + 16 + panel_gap,
                            width, retry_height);
        retry_->setCursor(Qt::PointingHandCursor);
        const Palette p = palette_;
        // Captures the palette, width and font by value, so painting the button does not depend on
        // members that a later render may replace.
        retry_->paint = [p, width, font](QPainter& painter) {
            const QRectF box(0, 0, width, retry_height);
            painter.setPen(Qt::NoPen);
            painter.setBrush(to_colour(p.accent));
            painter.drawRoundedRect(box, 6, 6);
            painter.setFont(font);
            painter.setPen(to_colour(p.on_accent));
            painter.drawText(box, Qt::AlignCenter, to_qstring(text_retry));
        };
        retry_->on_click = [this, event_id, video] {
            // Ignores a click meant for an event that the viewer no longer shows.
            if (!state_ || state_->viewer_event != event_id)
                return;
            // Without its stored state the event counts as loading again, so the failure text and
            // the button go away on the next render.
            state_->viewer_state.reset();
            (video ? state_->open_video_ask : state_->open_image_ask) = event_id;
            // Last: the redraw sets this listener afresh.
            if (auto changed = changed_)
                changed();
        };
        retry_->update();
    }
    update();
}

// Height is 48 for the text alone and 84 with the retry button. The text width is raised to at
// least 80, so the panel is never narrower than 112.
QRect LargeImageView::panel_box(bool with_retry) const {
    const int text_w = failure_ ? text_width(*failure_) : 0;
    const int w = std::max(text_w, 80) + 2 * panel_pad;
    const int h = 2 * panel_pad + 16 + (with_retry ? panel_gap + retry_height : 0);
    return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

void LargeImageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // 0.85 * 255 is 216.75, cut to an alpha of 216: the timeline stays faintly visible behind the
    // viewer.
    painter.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(0.85 * 255)));
    if (picture_) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(fitted(picture_->size(), QRectF(rect())), *picture_);
    }
    if (failure_) {
        // Asks for the button's own shown or hidden setting, so the panel gets the same height
        // that render used to place the button.
        const QRect panel = panel_box(retry_->isVisibleTo(this));
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(to_colour(palette_.background));
        painter.drawRoundedRect(panel, 8, 8);
        painter.setFont(ui_font(text_px));
        painter.setPen(to_colour(palette_.text));
        painter.drawText(QRect(panel.left(), panel.top() + panel_pad, panel.width(), 16),
                         Qt::AlignCenter, *failure_);
    }
}

// Accepting the event keeps the press from travelling on to the parent widget.
void LargeImageView::mousePressEvent(QMouseEvent* event) {
    // A press on the dark backdrop (anywhere but the retry button) closes the viewer.
    event->accept();
    if (!state_ || !state_->viewer_event)
        return;
    // Clearing the event is what closes the viewer: the next render finds none and hides the
    // widget.
    state_->viewer_event.reset();
    if (focus_timeline_)
        focus_timeline_();
    if (changed_)
        changed_();
}

} // namespace pomeli
