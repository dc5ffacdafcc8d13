// The texts a widget draws, as its painter hands them on: a label cut with an ellipsis shows
// here cut, whatever the widget's geometry says.
#pragma once

#include <QGuiApplication>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QScreen>
#include <QString>
#include <QTextItem>
#include <QWidget>

namespace pomeli::testwidgets {

class TextRecorder final : public QPaintDevice {
  public:
    explicit TextRecorder(QSize size) : size_(size) {}
    QPaintEngine* paintEngine() const override { return &engine_; }
    // Every text drawn, in drawing order, the pieces of one drawn line joined.
    QString text() const { return engine_.text; }

  protected:
    int metric(PaintDeviceMetric metric) const override {
        // The screen's resolution, so that fonts measure here as they do in the window.
        const int dpi = static_cast<int>(QGuiApplication::primaryScreen()->logicalDotsPerInch());
        switch (metric) {
        case PdmWidth:
            return size_.width();
        case PdmHeight:
            return size_.height();
        case PdmWidthMM:
            return size_.width() * 254 / (dpi * 10);
        case PdmHeightMM:
            return size_.height() * 254 / (dpi * 10);
        case PdmNumColors:
            return 0x7fffffff;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return dpi;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return static_cast<int>(devicePixelRatioFScale());
        default:
            return QPaintDevice::metric(metric);
        }
    }

  private:
    struct Engine final : QPaintEngine {
        Engine() : QPaintEngine(AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override { text += item.text(); }
        Type type() const override { return User; }
        QString text;
    };

    QSize size_;
    mutable Engine engine_;
};

// What `widget` draws of text, without its children.
inline QString drawn_text(QWidget* widget) {
    TextRecorder recorder(widget->size());
    widget->render(&recorder, QPoint(), QRegion(), QWidget::RenderFlags());
    return recorder.text();
}

} // namespace pomeli::testwidgets
