// The large viewer the timeline shows over itself for one image or video, and the helpers the
// rows use to draw their media boxes. Used by the timeline view only.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class QImage;

namespace pomeli {

class Element;
struct TimelineState;

// The viewer's failure text: videos speak of the file or playback, pictures of the image.
std::string_view large_image_failure_text(bool video, std::uint8_t code);
// A row's picture that could not be shown.
std::string_view preview_failure_text(std::uint8_t code);

// A picture inside a row's media box, whole and centred, the box's corners rounded off.
void draw_media_picture(QPainter& painter, const QRectF& box, const QImage& picture, qreal corner);

// "large-image": the dark backdrop over the whole timeline with the viewer's picture (or the
// row's preview while the full picture loads or failed), a failure panel and its
// "large-image-retry". A press on the backdrop closes the viewer.
class LargeImageView : public QWidget {
    Q_OBJECT
  public:
    explicit LargeImageView(QWidget* parent);

    // Shown while the state's viewer cell holds an event; `changed` runs after a listener
    // changed the state, `focus_timeline` gives the keys back to the timeline.
    void render(std::shared_ptr<TimelineState> state, const Palette& palette,
                std::function<void()> changed, std::function<void()> focus_timeline);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QRect panel_box(bool with_retry) const;

    std::shared_ptr<TimelineState> state_;
    Palette palette_{};
    std::function<void()> changed_;
    std::function<void()> focus_timeline_;
    std::shared_ptr<const QImage> picture_;
    std::optional<QString> failure_;
    Element* retry_ = nullptr;
};

} // namespace pomeli
