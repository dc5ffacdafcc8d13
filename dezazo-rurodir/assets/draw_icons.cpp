// Draws the program's three application icon designs as the PNG files the desktop entry
// installer and the settings page carry: run once after changing a design, and commit the
// pictures it writes.
//   pomeli-draw-icons <directory>   writes <design>-64.png, -256.png and -512.png there
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>
#include <functional>

namespace {

// Every design is drawn on a 256-unit square and scaled, so both sizes show the same picture.
constexpr double units = 256.0;

void draw_tile(QPainter& p, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);
}

// A speech bubble reduced to a ring with a tail and one dot: a message, nothing more.
void draw_segno_minimo(QPainter& p) {
    draw_tile(p, QColor(0x1f, 0x5f, 0xa8));
    QPainterPath bubble;
    bubble.addEllipse(QPointF(128, 120), 76, 70);
    QPainterPath tail;
    tail.moveTo(70, 160);
    tail.lineTo(52, 214);
    tail.lineTo(110, 182);
    tail.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(bubble.united(tail));
    p.setBrush(QColor(0x1f, 0x5f, 0xa8));
    p.drawEllipse(QPointF(128, 120), 50, 44);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(128, 120), 18, 18);
}

// A garden gnome's head: pointed red hat, round face, white beard.
void draw_gnomo(QPainter& p) {
    draw_tile(p, QColor(0x3c, 0x8d, 0x4f));
    p.setPen(Qt::NoPen);
    QPainterPath beard;
    beard.moveTo(66, 128);
    beard.cubicTo(66, 190, 100, 226, 128, 236);
    beard.cubicTo(156, 226, 190, 190, 190, 128);
    beard.closeSubpath();
    p.setBrush(QColor(0xf4, 0xf1, 0xea));
    p.drawPath(beard);
    p.setBrush(QColor(0xf2, 0xc1, 0x9b));
    p.drawEllipse(QPointF(128, 130), 48, 40);
    QPainterPath hat;
    hat.moveTo(58, 128);
    hat.cubicTo(84, 78, 110, 40, 150, 20);
    hat.cubicTo(146, 60, 168, 96, 198, 128);
    hat.closeSubpath();
    p.setBrush(QColor(0xc8, 0x2c, 0x2c));
    p.drawPath(hat);
    p.setBrush(QColor(0xe0, 0x8f, 0x80));
    p.drawEllipse(QPointF(128, 150), 14, 12);
    p.setBrush(QColor(0x2a, 0x22, 0x1e));
    p.drawEllipse(QPointF(108, 136), 6, 6);
    p.drawEllipse(QPointF(148, 136), 6, 6);
}

// A small one-eyed monster: a round body with two horns, a big eye and two teeth.
void draw_mostriciattolo(QPainter& p) {
    draw_tile(p, QColor(0x5b, 0x3a, 0x8c));
    p.setPen(Qt::NoPen);
    const QColor body(0x8c, 0xd1, 0x4b);
    p.setBrush(body);
    QPainterPath horns;
    horns.moveTo(70, 92);
    horns.lineTo(62, 34);
    horns.lineTo(104, 72);
    horns.closeSubpath();
    horns.moveTo(186, 92);
    horns.lineTo(194, 34);
    horns.lineTo(152, 72);
    horns.closeSubpath();
    p.drawPath(horns);
    QPainterPath blob;
    blob.moveTo(48, 140);
    blob.cubicTo(48, 84, 88, 58, 128, 58);
    blob.cubicTo(168, 58, 208, 84, 208, 140);
    blob.lineTo(208, 214);
    blob.quadTo(188, 196, 168, 214);
    blob.quadTo(148, 196, 128, 214);
    blob.quadTo(108, 196, 88, 214);
    blob.quadTo(68, 196, 48, 214);
    blob.closeSubpath();
    p.drawPath(blob);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(128, 118), 36, 36);
    p.setBrush(QColor(0x1e, 0x1a, 0x2e));
    p.drawEllipse(QPointF(134, 122), 16, 16);
    p.setBrush(QColor(0x3a, 0x22, 0x2a));
    p.drawRoundedRect(QRectF(96, 166, 64, 22), 10, 10);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(106, 166, 12, 10));
    p.drawRect(QRectF(138, 166, 12, 10));
}

bool write_icon(const QString& path, int size, const std::function<void(QPainter&)>& draw) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / units, size / units);
        draw(p);
    }
    return image.save(path, "PNG");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: pomeli-draw-icons <directory>\n", stderr);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    struct Design {
        const char* name;
        void (*draw)(QPainter&);
    };
    constexpr Design designs[] = {
        {"segno-minimo", draw_segno_minimo},
        {"gnomo", draw_gnomo},
        {"mostriciattolo", draw_mostriciattolo},
    };
    for (const auto& design : designs) {
        for (int size : {64, 256, 512}) {
            const QString path = QStringLiteral("%1/%2-%3.png").arg(dir).arg(design.name).arg(size);
            if (!write_icon(path, size, design.draw)) {
                std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
                return 1;
            }
        }
    }
    return 0;
}
