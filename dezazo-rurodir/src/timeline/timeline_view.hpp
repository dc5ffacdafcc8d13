// The chat column's timeline: a virtual list of our own over the TimelineState. Only the rows
// near the viewport are laid out (QTextLayout) and painted; their heights feed the list state
// and the history scrollbar, and the pointer and keys act on the state's selection and link
// cells. The link menu, the link confirmation and the link tooltip are small widgets above it.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/timeline_link_overlays.hpp"
#include "matrix-domain/src/room_key.hpp"

#include <QAbstractScrollArea>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

class Element;
class LargeImageView;
class ScrollbarView;
struct HeightIndex;
struct RowBox;
struct OutboxState;
struct RowPaint;
struct TimelineRow;
struct TimelineState;

// Where the view hands a confirmed address to the desktop; tests put their own here.
using OpenUrl = std::function<void(const std::string& address)>;

class TimelineView : public QAbstractScrollArea {
    Q_OBJECT
  public:
    explicit TimelineView(QWidget* parent = nullptr);
    ~TimelineView() override;

    // Shows a state (or none) with the window's palette; keeps nothing of an earlier state.
    void render(std::shared_ptr<TimelineState> state, const Palette& palette);
    const std::shared_ptr<TimelineState>& state() const { return state_; }
    void set_open_url(OpenUrl open) { open_url_ = std::move(open); }
    // Runs after a listener changed the rows or cells the rest of the window shows.
    void set_changed(std::function<void()> changed) { changed_ = std::move(changed); }

    // The box, in this widget's coordinates, of a painted element ("message-text:3") of the
    // last frame; tests and the accessibility of the rows find parts of rows by these ids.
    std::optional<QRect> element_rect(const QString& id) const;
    // The rows laid out in the last frame, in order.
    std::vector<std::size_t> painted_rows() const;
    // The byte offsets of a row's text at a point of this widget, for tests that aim at words.
    std::optional<QPoint> text_point(std::size_t row, std::size_t byte) const;

    // Scrolls by pixels (positive moves the content up, towards newer rows).
    void scroll_by(float pixels);
    // Paints the whole viewport anew from the state as it is then, after a change made to the
    // state without a render of the view.
    void redraw_all();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

  private:
    // The rows of a frame and their laid-out records live in timeline_frame.hpp, so that this
    // header (which moc reads) stays free of the timeline's model.
    struct CachedRow;
    struct FrameRow;
    struct Hit;
    struct RowCache;

    std::shared_ptr<const RowPaint> row_paint(std::size_t index);
    float row_height(std::size_t index);
    // The rows of a frame drawn now, with their places.
    std::vector<FrameRow> lay_out_rows();
    void lay_out_frame();
    // Asks for a paint of what differs from the last frame: the rows whose drawing changed
    // when every row kept its place, else the whole viewport.
    void update_changed_rows();
    void paint_row(QPainter& painter, const FrameRow& row) const;
    void record_frame(const std::vector<FrameRow>& rows);
    void prune_layouts();
    void write_probe(const std::vector<FrameRow>& rows) const;
    std::optional<Hit> hit(QPointF point) const;
    void click_box(const FrameRow& row, const RowBox& box);
    // A failed row's retry or cancel, through the account's outbox.
    using OutboxAction = bool (*)(OutboxState&, const domain::RoomKey&, std::string_view);
    void outbox_click(const TimelineRow& row, OutboxAction action);
    void update_hover(QPointF point);
    void sync_scrollbar();
    void render_overlays();
    void render_large_image();
    void close_link_menu();
    void notify();

    std::shared_ptr<TimelineState> state_;
    Palette palette_{};
    OpenUrl open_url_;
    std::function<void()> changed_;
    std::unique_ptr<RowCache> cache_;
    std::vector<FrameRow> frame_;
    // The frame a render laid out to find what changed, kept for the paint it asked for so the
    // rows are not laid out twice; the paint shows the frame its region was found from.
    struct LaidOut;
    std::unique_ptr<LaidOut> laid_out_;
    // A paint of part of the view drew rows laid out anew from a state that had changed since
    // the last render: the rest of the view shows the frame before, and the next render draws
    // it all.
    bool pixels_behind_ = false;
    std::uint64_t frame_generation_ = 0;
    std::size_t frame_row_count_ = 0; // the history's rows when the last frame was painted
    std::optional<QString> pressed_box_;
    ScrollbarView* scrollbar_ = nullptr;
    LargeImageView* large_image_ = nullptr;
    std::shared_ptr<HeightIndex> scrollbar_heights_;
    // The menu and the tooltip live on the top-level window, which may go first.
    QPointer<Element> link_menu_;
    Element* link_confirmation_ = nullptr;
    QPointer<timeline_view::LinkTooltip> tooltip_;
};

} // namespace pomeli
