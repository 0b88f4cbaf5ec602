/*
 * MakePictures.cpp: draws the preview's pictures: the three thumbnails (a 5.25-inch floppy, a
 * 3.5-inch floppy, a hard disk) at 128, 256 and 512 pixels, the logo at the top of the page and the
 * application icon. Everything is drawn in a 256-unit square and scaled, so each size is drawn
 * rather than resampled; the small sizes leave out the finest lines.
 *
 *   korvane-make-pictures FOLDER    writes the PNG files into FOLDER
 *
 * The PNGs are kept beside this source in the repository; run the "preview-pictures" build target after
 * changing a drawing.
 */
#include <QtGui/QFont>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPainterPathStroker>
#include <QtGui/QRadialGradient>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

using Drawing = std::function<void(QPainter&, bool detailed)>;

QPainterPath RoundedRect(const QRectF& r, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

QPainterPath Circle(QPointF center, qreal radius)
{
    QPainterPath path;
    path.addEllipse(center, radius, radius);
    return path;
}

/* A soft shadow under a shape: a few widening, fading copies. */
void Shadow(QPainter& p, const QPainterPath& shape, QPointF offset)
{
    p.save();
    p.setPen(Qt::NoPen);
    for (int i = 4; i >= 1; i--) {
        QPainterPathStroker stroker;
        stroker.setWidth(i * 2.5);
        stroker.setJoinStyle(Qt::RoundJoin);
        QPainterPath grown = shape.united(stroker.createStroke(shape));
        p.setBrush(QColor(0, 0, 0, 14));
        p.drawPath(grown.translated(offset));
    }
    p.restore();
}

void LabelLines(QPainter& p, qreal left, qreal right, qreal top, int count, qreal step, QColor color, qreal width)
{
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < count; i++) {
        // The last line is shorter, as handwriting ends.
        const qreal end = i == count - 1 ? right - (right - left) * 0.35 : right;
        p.drawLine(QPointF(left, top + i * step), QPointF(end, top + i * step));
    }
}

/* 5.25-inch floppy: black jacket, label at the top, hub ring, index hole and the long head slot. */
void MiniFloppy(QPainter& p, bool detailed)
{
    const QRectF body(26, 22, 204, 212);
    QPainterPath jacket = RoundedRect(body, 7);
    // Write-protect notch in the right edge.
    QPainterPath notch;
    notch.addRect(QRectF(body.right() - 9, 58, 12, 22));
    jacket = jacket.subtracted(notch);
    const QPointF hub(128, 136);
    jacket = jacket.subtracted(Circle(hub, 19));

    Shadow(p, jacket, QPointF(0, 3));
    QLinearGradient shade(body.topLeft(), body.bottomRight());
    shade.setColorAt(0, QColor(0x45, 0x48, 0x4f));
    shade.setColorAt(1, QColor(0x1c, 0x1d, 0x21));
    p.setPen(QPen(QColor(0x12, 0x12, 0x15), 2));
    p.setBrush(shade);
    p.drawPath(jacket);

    // The brown disk seen through the hub opening, with its reinforcing ring.
    QPainterPath opening = Circle(hub, 38).subtracted(Circle(hub, 19));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x5b, 0x43, 0x2c));
    p.drawPath(opening);
    QPainterPath ring = Circle(hub, 29).subtracted(Circle(hub, 19));
    QRadialGradient ringShade(hub, 29);
    ringShade.setColorAt(0.6, QColor(0xd8, 0xc3, 0x94));
    ringShade.setColorAt(1.0, QColor(0xa8, 0x8d, 0x5c));
    p.setBrush(ringShade);
    p.drawPath(ring);
    p.setPen(QPen(QColor(0x0e, 0x0e, 0x10), 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(hub, 38, 38);

    // Index hole.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x5b, 0x43, 0x2c));
    p.drawEllipse(QPointF(hub.x() + 52, hub.y() - 6), 6, 6);

    // Head slot.
    const QRectF slot(116, 184, 24, 42);
    QLinearGradient slotShade(slot.topLeft(), slot.topRight());
    slotShade.setColorAt(0, QColor(0x4a, 0x36, 0x23));
    slotShade.setColorAt(0.5, QColor(0x73, 0x56, 0x39));
    slotShade.setColorAt(1, QColor(0x4a, 0x36, 0x23));
    p.setPen(QPen(QColor(0x0e, 0x0e, 0x10), 2));
    p.setBrush(slotShade);
    p.drawRoundedRect(slot, 12, 12);

    // Label.
    const QRectF label(44, 34, 150, 58);
    p.setPen(QPen(QColor(0xc9, 0xc1, 0xaa), 1.5));
    p.setBrush(QColor(0xf6, 0xf0, 0xde));
    p.drawRoundedRect(label, 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xd9, 0x5b, 0x43));
    p.drawRect(QRectF(label.left() + 1, label.top() + 1, label.width() - 2, 10));
    if (detailed)
        LabelLines(p, label.left() + 10, label.right() - 10, label.top() + 26, 3, 11, QColor(0x6c, 0x74, 0x88), 2.2);
    else
        LabelLines(p, label.left() + 12, label.right() - 12, label.top() + 30, 2, 15, QColor(0x6c, 0x74, 0x88), 4);
}

/* 3.5-inch floppy: blue shell with a cut corner, sliding metal shutter, label below. */
void MicroFloppy(QPainter& p, bool detailed)
{
    const QRectF body(30, 26, 196, 204);
    QPainterPath shell;
    const qreal r = 8, cut = 16;
    shell.moveTo(body.left() + r, body.top());
    shell.lineTo(body.right() - cut, body.top());
    shell.lineTo(body.right(), body.top() + cut);
    shell.lineTo(body.right(), body.bottom() - r);
    shell.quadTo(body.right(), body.bottom(), body.right() - r, body.bottom());
    shell.lineTo(body.left() + r, body.bottom());
    shell.quadTo(body.left(), body.bottom(), body.left(), body.bottom() - r);
    shell.lineTo(body.left(), body.top() + r);
    shell.quadTo(body.left(), body.top(), body.left() + r, body.top());
    shell.closeSubpath();

    Shadow(p, shell, QPointF(0, 3));
    QLinearGradient shade(body.topLeft(), body.bottomLeft());
    shade.setColorAt(0, QColor(0x4d, 0x82, 0xc4));
    shade.setColorAt(1, QColor(0x2a, 0x59, 0x96));
    p.setPen(QPen(QColor(0x1d, 0x3f, 0x6d), 2));
    p.setBrush(shade);
    p.drawPath(shell);

    // The recess the shutter slides in.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2b, 0x5a, 0x94));
    p.drawRect(QRectF(62, body.top() + 1, 126, 84));

    // Shutter with its window.
    const QRectF shutter(82, body.top() + 1, 96, 82);
    QLinearGradient metal(shutter.topLeft(), shutter.topRight());
    metal.setColorAt(0, QColor(0xd2, 0xd6, 0xdc));
    metal.setColorAt(0.45, QColor(0xf4, 0xf5, 0xf7));
    metal.setColorAt(1, QColor(0xa9, 0xb0, 0xb9));
    p.setPen(QPen(QColor(0x7d, 0x85, 0x90), 1.5));
    p.setBrush(metal);
    p.drawRect(shutter);
    const QRectF window(shutter.left() + 14, shutter.top() + 12, 26, 58);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x26, 0x2b, 0x33));
    p.drawRoundedRect(window, 3, 3);
    if (detailed) {
        p.setBrush(QColor(0x6b, 0x4f, 0x35));
        p.drawRect(QRectF(window.left() + 4, window.top() + 6, window.width() - 8, window.height() - 12));
    }

    // Label, wrapping over the bottom edge.
    const QRectF label(56, 124, 144, 106);
    p.setPen(QPen(QColor(0xc8, 0xcd, 0xd4), 1.5));
    p.setBrush(QColor(0xfb, 0xfb, 0xfc));
    QPainterPath labelPath;
    labelPath.addRoundedRect(label.adjusted(0, 0, 0, 8), 5, 5);
    p.save();
    p.setClipPath(shell);
    p.drawPath(labelPath);
    p.restore();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf0, 0xa2, 0x2e));
    p.drawRect(QRectF(label.left() + 1, label.top() + 1, label.width() - 2, 12));
    if (detailed)
        LabelLines(p, label.left() + 12, label.right() - 12, label.top() + 32, 5, 13, QColor(0x8a, 0x93, 0xa3), 2.2);
    else
        LabelLines(p, label.left() + 14, label.right() - 14, label.top() + 38, 3, 20, QColor(0x8a, 0x93, 0xa3), 4);

    // Write-protect window in the bottom corner.
    p.setBrush(QColor(0x16, 0x2e, 0x50));
    p.drawRoundedRect(QRectF(body.left() + 8, body.bottom() - 26, 14, 16), 2, 2);
}

/* Hard disk: an open drive from above: case, platter, spindle and head arm. */
void HardDisk(QPainter& p, bool detailed)
{
    const QRectF body(36, 18, 184, 220);
    QPainterPath box = RoundedRect(body, 12);
    Shadow(p, box, QPointF(0, 3));
    QLinearGradient metal(body.topLeft(), body.bottomRight());
    metal.setColorAt(0, QColor(0xd9, 0xdd, 0xe2));
    metal.setColorAt(1, QColor(0x92, 0x99, 0xa3));
    p.setPen(QPen(QColor(0x5f, 0x66, 0x70), 2));
    p.setBrush(metal);
    p.drawPath(box);

    // Inner well.
    p.setPen(QPen(QColor(0x7a, 0x81, 0x8b), 1.5));
    p.setBrush(QColor(0xb8, 0xbe, 0xc6));
    p.drawRoundedRect(body.adjusted(10, 10, -10, -10), 8, 8);

    // Platter.
    const QPointF centre(128, 110);
    QRadialGradient mirror(centre + QPointF(-24, -28), 96);
    mirror.setColorAt(0, QColor(0xfd, 0xfd, 0xfe));
    mirror.setColorAt(0.55, QColor(0xc5, 0xcb, 0xd3));
    mirror.setColorAt(1, QColor(0x83, 0x8b, 0x96));
    p.setPen(QPen(QColor(0x5f, 0x66, 0x70), 2));
    p.setBrush(mirror);
    p.drawEllipse(centre, 76, 76);
    if (detailed) {
        p.setBrush(Qt::NoBrush);
        for (qreal radius = 34; radius < 74; radius += 9) {
            p.setPen(QPen(QColor(255, 255, 255, 70), 1));
            p.drawEllipse(centre, radius, radius);
        }
    }
    // Spindle.
    p.setPen(QPen(QColor(0x4b, 0x51, 0x59), 1.5));
    p.setBrush(QColor(0x8d, 0x94, 0x9e));
    p.drawEllipse(centre, 20, 20);
    p.setBrush(QColor(0xe3, 0xe6, 0xea));
    p.drawEllipse(centre, 9, 9);

    // Head arm, from its pivot at the lower right across the platter.
    const QPointF pivot(186, 196);
    const QPointF head(118, 62);
    QPainterPath arm;
    const QPointF dir = head - pivot;
    const qreal len = std::hypot(dir.x(), dir.y());
    const QPointF normal(-dir.y() / len, dir.x() / len);
    arm.moveTo(pivot + normal * 11);
    arm.lineTo(head + normal * 4);
    arm.lineTo(head - normal * 4);
    arm.lineTo(pivot - normal * 11);
    arm.closeSubpath();
    Shadow(p, arm, QPointF(2, 3));
    p.setPen(QPen(QColor(0x2c, 0x30, 0x36), 1.5));
    p.setBrush(QColor(0x4f, 0x56, 0x60));
    p.drawPath(arm);
    p.setBrush(QColor(0xd3, 0x8b, 0x2d));
    p.drawRoundedRect(QRectF(head.x() - 6, head.y() - 6, 12, 12), 2, 2);
    p.setBrush(QColor(0x3a, 0x40, 0x48));
    p.drawEllipse(pivot, 16, 16);
    p.setBrush(QColor(0xa7, 0xae, 0xb7));
    p.drawEllipse(pivot, 6, 6);

    // Screws in the corners.
    p.setPen(QPen(QColor(0x5f, 0x66, 0x70), 1));
    p.setBrush(QColor(0xe8, 0xeb, 0xee));
    for (QPointF s : { QPointF(body.left() + 20, body.top() + 20), QPointF(body.right() - 20, body.top() + 20),
                       QPointF(body.left() + 20, body.bottom() - 20) })
        p.drawEllipse(s, 5, 5);
}

/* The emblem: a teal tile holding a small disk; used by the logo and the application icon. */
void Emblem(QPainter& p, const QRectF& box)
{
    const qreal s = box.width() / 256.0;
    QPainterPath tile = RoundedRect(box, 52 * s);
    QLinearGradient shade(box.topLeft(), box.bottomRight());
    shade.setColorAt(0, QColor(0x2f, 0xb5, 0xa5));
    shade.setColorAt(1, QColor(0x14, 0x6f, 0x8a));
    p.setPen(Qt::NoPen);
    p.setBrush(shade);
    p.drawPath(tile);

    const QPointF c = box.center();
    const qreal disk = 80 * s;
    p.setBrush(QColor(255, 255, 255, 235));
    QPainterPath platter = Circle(c, disk).subtracted(Circle(c, 22 * s));
    p.drawPath(platter);
    // A sector of the disk picked out, and the head slot.
    QPainterPath sector;
    sector.moveTo(c);
    sector.arcTo(QRectF(c.x() - disk, c.y() - disk, 2 * disk, 2 * disk), 20, 50);
    sector.closeSubpath();
    sector = sector.subtracted(Circle(c, 34 * s));
    p.setBrush(QColor(0xf5, 0xb8, 0x41));
    p.drawPath(sector);
    p.setBrush(QColor(0x14, 0x6f, 0x8a));
    p.drawRoundedRect(QRectF(c.x() - 9 * s, c.y() + 40 * s, 18 * s, 36 * s), 9 * s, 9 * s);
}

bool SaveSquare(const QString& path, int size, const Drawing& draw)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);
    draw(p, size >= 256);
    p.end();
    return image.save(path, "PNG");
}

bool SaveLogo(const QString& path)
{
    // Drawn at twice the size the page shows it, for sharp high-density screens.
    const int height = 80;
    QFont font("DejaVu Sans");
    font.setPixelSize(44);
    font.setBold(true);
    font.setLetterSpacing(QFont::PercentageSpacing, 98);
    const QString word = QStringLiteral("Korvane");
    const qreal textWidth = QFontMetricsF(font).horizontalAdvance(word);
    const int width = (int) (height + 14 + textWidth + 6);

    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    Emblem(p, QRectF(4, 4, height - 8, height - 8));
    p.setFont(font);
    p.setPen(QColor(0x23, 0x2a, 0x33));
    const QFontMetricsF metrics(font);
    const qreal baseline = height / 2.0 + (metrics.ascent() - metrics.descent()) / 2.0;
    p.drawText(QPointF(height + 10, baseline), word);
    p.end();
    return image.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: korvane-make-pictures FOLDER\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);

    const struct {
        const char* name;
        Drawing draw;
    } kThumbnails[] = { { "minifloppy", MiniFloppy }, { "microfloppy", MicroFloppy }, { "harddisk", HardDisk } };

    bool ok = true;
    for (const auto& t : kThumbnails) {
        ok = SaveSquare(folder + "/" + t.name + ".png", 256, t.draw) && ok;
        ok = SaveSquare(folder + "/" + t.name + "-128.png", 128, t.draw) && ok;
        ok = SaveSquare(folder + "/" + t.name + "-512.png", 512, t.draw) && ok;
    }
    ok = SaveLogo(folder + "/Korvane.png") && ok;
    for (int size : { 128, 256 }) {
        ok = SaveSquare(folder + QString("/korvane-icon-%1.png").arg(size), size,
                        [](QPainter& p, bool) { Emblem(p, QRectF(8, 8, 240, 240)); }) && ok;
    }
    if (!ok) {
        fprintf(stderr, "korvane-make-pictures: cannot write the pictures into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
