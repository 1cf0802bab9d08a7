// Draws the images of the client's menus, settings, version and local-game windows. Build and
// run by hand when they change:
//   g++ -std=c++17 -fPIC draw_library_images.cpp -o draw $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen ./draw ../client
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

// A new QImage holds whatever was in memory, so the transparent fill is needed before painting;
// otherwise stray pixels would show around rounded corners and blend into antialiased edges.
QImage Canvas(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    // The application object must exist before the QFont text further down is drawn. Its
    // constructor also takes the options Qt knows out of argv, so argv[1] is read only afterwards.
    QGuiApplication app(argc, argv);
    const QString dir = argv[1];
    const QColor deep(0x14, 0x2a, 0x4a), bright(0x1f, 0x6f, 0xd1), accent(0xff, 0x90, 0x00);

    {  // A menu row under the pointer: a soft blue bar with rounded corners.
        QImage img = Canvas(16, 16);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The half-pixel inset puts the one-pixel outline on whole pixels: the path runs from 0.5
        // to 15.5, so its stroke covers 0 to 16, exactly the image.
        path.addRoundedRect(QRectF(0.5, 0.5, 15, 15), 2, 2);
        p.fillPath(path, QColor(0xd6, 0xe6, 0xfa));
        p.setPen(QColor(0x9c, 0xc1, 0xef));
        // The painter has no brush set, so drawPath adds only the outline and leaves the fill
        // beneath it as it is.
        p.drawPath(path);
        p.end();
        img.save(dir + "/menu_hot_bk.png");
    }
    {  // The category menu's dark panel.
        // No clearing is needed here, because the opaque gradient covers every pixel.
        QImage img(360, 240, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&img);
        QLinearGradient g(0, 0, 0, 240);
        g.setColorAt(0, QColor(0x22, 0x2c, 0x3c));
        g.setColorAt(1, QColor(0x14, 0x1a, 0x26));
        p.fillRect(img.rect(), g);
        p.setPen(QColor(0x3a, 0x4a, 0x60));
        // With a one-pixel pen drawRect reaches one pixel past the rectangle's width and height.
        // Taking one off each, 360 by 240 becomes 359 by 239, keeps the right and bottom edges
        // inside the image.
        p.drawRect(img.rect().adjusted(0, 0, -1, -1));
        p.end();
        img.save(dir + "/menu_bg.png");
    }
    {  // Button sheet: normal, hot and pushed, 115 by 35 each.
        QImage img = Canvas(115, 105);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor top[] = {QColor(0xf7, 0xf8, 0xfa), QColor(0xff, 0xff, 0xff),
                              QColor(0xe1, 0xe6, 0xed)};
        const QColor bottom[] = {QColor(0xe4, 0xe8, 0xee), QColor(0xee, 0xf3, 0xfa),
                                 QColor(0xd3, 0xda, 0xe4)};
        for (int i = 0; i < 3; ++i) {
            QPainterPath path;
            // Each state has its own 35-pixel cell, counted from the top. For i = 2 the path runs
            // from 70.5 to 104.5 and its stroke ends at 105, the sheet's last edge.
            path.addRoundedRect(QRectF(0.5, i * 35 + 0.5, 114, 34), 4, 4);
            // Gradient points are in image coordinates, so they move down with the cell; a fixed
            // gradient from 0 to 35 would paint the lower two cells in its end colour alone.
            QLinearGradient g(0, i * 35, 0, i * 35 + 35);
            g.setColorAt(0, top[i]);
            g.setColorAt(1, bottom[i]);
            p.fillPath(path, g);
            p.setPen(i == 1 ? bright : QColor(0xb5, 0xbf, 0xcc));
            p.drawPath(path);
        }
        p.end();
        img.save(dir + "/btn_normal.png");
    }
    {  // The version window's background: a blue band with the mark at the top.
        QImage img(376, 230, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::white);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, 0, 90);
        g.setColorAt(0, deep);
        g.setColorAt(1, bright);
        p.fillRect(QRect(0, 0, 376, 90), g);
        QPainterPath mark;
        mark.addRoundedRect(QRectF(20, 22, 46, 46), 10, 10);
        p.fillPath(mark, accent);
        p.setPen(Qt::white);
        p.setFont(QFont("Noto Sans", 26, QFont::Bold));
        p.drawText(QRectF(20, 22, 46, 46), Qt::AlignCenter, "B");
        p.setFont(QFont("Noto Sans CJK SC", 15, QFont::Bold));
        // The text box has the same top and height as the mark, so centring it vertically lines
        // the title up with the letter.
        p.drawText(QRectF(80, 22, 280, 46), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromUtf8("Brightvale 检查更新"));
        p.end();
        img.save(dir + "/update_bk.png");
    }
    // The version check's spinner: eight dots on a ring, one lit per frame.
    for (int frame = 1; frame <= 8; ++frame) {
        QImage img = Canvas(77, 63);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 8; ++i) {
            // Dots are 45 degrees apart. Taking off 90 puts dot 0 at the top, and as y grows
            // downwards, higher numbers follow clockwise.
            const double a = (i * 45 - 90) * M_PI / 180.0;
            const QPointF c(38.5 + 20 * std::cos(a), 31.5 + 20 * std::sin(a));
            // Age counts the steps since a dot was lit; adding 8 keeps the remainder from going
            // negative. In frame 1, dot 0 has age 0 and dot 1 has 7. Alpha then falls from 255 to
            // 255 - 7 * 28 = 59, leaving a fading tail behind the lit dot.
            const int age = (frame - 1 - i + 8) % 8;
            QColor dot = bright;
            dot.setAlpha(255 - age * 28);
            p.setPen(Qt::NoPen);
            p.setBrush(dot);
            p.drawEllipse(c, 5, 5);
        }
        p.end();
        // QImage does not create folders when saving, so "loading" must already exist under the
        // output folder.
        img.save(dir + QString("/loading/loading00%1.png").arg(frame));
    }
    {  // A game without an icon of its own: a controller on a rounded tile.
        QImage img = Canvas(48, 48);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath tile;
        tile.addRoundedRect(QRectF(1, 1, 46, 46), 9, 9);
        QLinearGradient g(0, 0, 0, 48);
        g.setColorAt(0, QColor(0x4a, 0x8f, 0xe7));
        g.setColorAt(1, QColor(0x1f, 0x5f, 0xb8));
        p.fillPath(tile, g);
        QPainterPath pad;
        pad.addRoundedRect(QRectF(9, 17, 30, 16), 7, 7);
        p.fillPath(pad, Qt::white);
        // The two bars share the centre (18, 25), which makes an even cross at the middle height
        // of the pad.
        p.fillRect(QRectF(14, 23.5, 8, 3), bright);
        p.fillRect(QRectF(16.5, 21, 3, 8), bright);
        p.setBrush(accent);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(31, 23), 2.2, 2.2);
        p.drawEllipse(QPointF(34, 27), 2.2, 2.2);
        p.end();
        img.save(dir + "/game_default.png");
    }
    {  // The location window's title strip and its close glyph.
        QImage img(376, 30, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&img);
        QLinearGradient g(0, 0, 0, 30);
        g.setColorAt(0, QColor(0xf4, 0xf6, 0xf9));
        g.setColorAt(1, QColor(0xe6, 0xea, 0xf0));
        p.fillRect(img.rect(), g);
        p.setPen(QColor(0xd0, 0xd6, 0xde));
        // Row 29 is the last of the 30, so the line closes the strip at its bottom edge.
        p.drawLine(0, 29, 376, 29);
        p.end();
        img.save(dir + "/popup_title_bg.png");
        QImage close = Canvas(39, 30);
        QPainter c(&close);
        c.setRenderHint(QPainter::Antialiasing);
        c.setPen(QPen(QColor(0x66, 0x66, 0x66), 1.6));
        // Both strokes cross at (19.5, 14.5), halfway across the 39-pixel width.
        c.drawLine(QPointF(15, 10), QPointF(24, 19));
        c.drawLine(QPointF(24, 10), QPointF(15, 19));
        c.end();
        close.save(dir + "/popup_close.png");
    }
    // Check boxes: an empty box and a ticked one.
    for (const bool on : {false, true}) {
        QImage img = Canvas(16, 16);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath box;
        box.addRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
        p.fillPath(box, on ? bright : QColor(Qt::white));
        p.setPen(on ? bright : QColor(0x9a, 0xa6, 0xb5));
        p.drawPath(box);
        if (on) {
            p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            // A polyline stays open, so the tick's ends are not joined; the round caps and joins
            // soften its three points.
            p.drawPolyline(QPolygonF({QPointF(4, 8.5), QPointF(7, 11.5), QPointF(12, 5)}));
        }
        p.end();
        img.save(dir + (on ? "/check_on.png" : "/check_off.png"));
    }
    return 0;
}
