// Draws the example skin's images. Build and run by hand when they change:
//   g++ -std=c++17 -fPIC draw_example_images.cpp -o draw $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen ./draw ../example
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // The folder must already exist, since QImage::save creates none.
    QString dir = argv[1];
    // Fills a rounded rectangle with a top-to-bottom gradient, then strokes the border over it so
    // the edge stays crisp. The 1-pixel pen straddles the path, half a pixel to each side, which
    // is why callers inset their rectangles by 0.5.
    auto rounded = [](QPainter& p, QRectF r, QColor top, QColor bottom, QColor border,
                      qreal radius) {
        QPainterPath path;
        path.addRoundedRect(r, radius, radius);
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, top);
        g.setColorAt(1, bottom);
        p.fillPath(path, g);
        p.setPen(QPen(border, 1));
        p.drawPath(path);
    };
    // Buttons: normal, hot and pushed side by side, 80x28 each.
    struct State {
        QColor top, bottom, border;
    };
    // Paints one strip of three 80-pixel cells, in the order normal, hot, pushed; the order of the
    // colour rows at the calls decides which state gets which look.
    auto threeStates = [&](const char* file, const State(&states)[3]) {
        QImage img(240, 28, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined pixels, so it is cleared first; otherwise the area outside
        // the rounded corners would hold garbage.
        img.fill(Qt::transparent);
        // The painter is declared after its image and so is destroyed before it, as Qt requires of
        // a painter and its device. The other blocks keep the same order.
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 3; ++i) {
            // For i = 1 the path runs from x = 80.5 to 159.5, and with the pen's half pixel it
            // covers 80 to 160: the whole cell, with nothing spilling into its neighbours.
            rounded(p, QRectF(i * 80 + 0.5, 0.5, 79, 27), states[i].top, states[i].bottom,
                    states[i].border, 4);
        }
        img.save(dir + "/" + file);
    };
    threeStates("button.png",
                {{QColor(0x4A, 0x9B, 0xE8), QColor(0x2E, 0x7B, 0xCF), QColor(0x25, 0x68, 0xB3)},
                 {QColor(0x64, 0xAD, 0xF0), QColor(0x3D, 0x8C, 0xDD), QColor(0x2A, 0x72, 0xC0)},
                 {QColor(0x25, 0x6C, 0xB8), QColor(0x1F, 0x5E, 0xA3), QColor(0x1A, 0x4F, 0x8A)}});
    threeStates("button_grey.png",
                {{QColor(0xFA, 0xFA, 0xFA), QColor(0xE6, 0xE8, 0xEB), QColor(0xB8, 0xBC, 0xC2)},
                 {QColor(0xFF, 0xFF, 0xFF), QColor(0xEE, 0xF2, 0xF7), QColor(0x8F, 0xA8, 0xC8)},
                 {QColor(0xDD, 0xE0, 0xE4), QColor(0xD0, 0xD4, 0xD9), QColor(0x9A, 0x9F, 0xA6)}});
    // Close button: 3 states of 20x20.
    {
        QImage img(60, 20, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 3; ++i) {
            // The normal state has no plate, only the cross; hot gets a red plate and pushed a
            // darker red one.
            if (i > 0) {
                QPainterPath path;
                path.addRoundedRect(QRectF(i * 20 + 1, 1, 18, 18), 3, 3);
                p.fillPath(path, i == 1 ? QColor(0xE8, 0x4B, 0x3C) : QColor(0xC0, 0x39, 0x2B));
            }
            p.setPen(QPen(i == 0 ? QColor(0xFF, 0xFF, 0xFF, 0xE0) : Qt::white, 2));
            // The cross spans 6 to 14 in each 20-pixel cell, so it is centred on 10; for i = 2 it
            // runs from x = 46 to 54.
            p.drawLine(QPointF(i * 20 + 6, 6), QPointF(i * 20 + 14, 14));
            p.drawLine(QPointF(i * 20 + 14, 6), QPointF(i * 20 + 6, 14));
        }
        img.save(dir + "/close.png");
    }
    // Title bar background.
    {
        QImage img(16, 36, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&img);
        QLinearGradient g(0, 0, 0, 36);
        g.setColorAt(0, QColor(0x2F, 0x80, 0xD8));
        g.setColorAt(1, QColor(0x1E, 0x62, 0xB5));
        // The opaque gradient covers every pixel, so this image needs no clearing beforehand.
        p.fillRect(img.rect(), g);
        img.save(dir + "/titlebar.png");
    }
    // Progress: back and fore, 20x12 with round ends for corner stretching.
    auto bar = [&](const char* file, QColor top, QColor bottom, QColor border) {
        QImage img(20, 12, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // The path is 11 high, so radius 5 makes the ends nearly semicircular. The corners end at
        // x = 5.5 and 14.5, which leaves a straight middle that can be stretched without
        // distorting them.
        rounded(p, QRectF(0.5, 0.5, 19, 11), top, bottom, border, 5);
        img.save(dir + "/" + file);
    };
    bar("progress_back.png", QColor(0xE3, 0xE6, 0xEA), QColor(0xEE, 0xF0, 0xF3),
        QColor(0xC5, 0xCA, 0xD1));
    bar("progress_fore.png", QColor(0x5F, 0xC1, 0x6A), QColor(0x3A, 0x9E, 0x47),
        QColor(0x33, 0x8C, 0x3F));
    // Marker above the progress bar.
    {
        QImage img(12, 12, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The y axis points down, so the two points at y = 1 form the top edge and (6, 10) is the
        // tip: the triangle points downwards.
        path.moveTo(1, 1);
        path.lineTo(11, 1);
        path.lineTo(6, 10);
        path.closeSubpath();
        p.fillPath(path, QColor(0x2E, 0x7B, 0xCF));
        img.save(dir + "/marker.png");
    }
    // Check box: unchecked / checked, 16x16 each.
    {
        QImage img(32, 16, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 2; ++i) {
            QPainterPath path;
            // The second box runs from x = 17.5 to 30.5, which leaves a clear margin of one pixel
            // around the stroked frame inside its 16-pixel cell.
            path.addRoundedRect(QRectF(i * 16 + 1.5, 1.5, 13, 13), 2, 2);
            p.fillPath(path, i ? QColor(0x2E, 0x7B, 0xCF) : Qt::white);
            p.setPen(QPen(i ? QColor(0x25, 0x68, 0xB3) : QColor(0x9A, 0xA2, 0xAD), 1));
            p.drawPath(path);
            if (i) {
                p.setPen(QPen(Qt::white, 2));
                // The tick is given in image coordinates, not relative to the cell: x from 20 to
                // 28 lies inside the second cell, which starts at 16. Changing the cell size means
                // moving these points too.
                p.drawLine(QPointF(20, 8), QPointF(23, 11));
                p.drawLine(QPointF(23, 11), QPointF(28, 5));
            }
        }
        img.save(dir + "/check.png");
    }
    // Edit frame.
    {
        QImage img(20, 26, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // Equal top and bottom colours turn the gradient into a flat white fill.
        rounded(p, QRectF(0.5, 0.5, 19, 25), Qt::white, Qt::white, QColor(0xB8, 0xC0, 0xCC), 3);
        img.save(dir + "/edit.png");
    }
    // Window background.
    {
        QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&img);
        QLinearGradient g(0, 0, 0, 32);
        g.setColorAt(0, QColor(0xF7, 0xF9, 0xFC));
        g.setColorAt(1, QColor(0xEC, 0xF0, 0xF5));
        p.fillRect(img.rect(), g);
        img.save(dir + "/background.png");
    }
    // Icons 109 and 105 (tray and window).
    for (int id : {105, 109}) {
        QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(1, 1, 30, 30), 7, 7);
        p.fillPath(path, id == 105 ? QColor(0x2E, 0x7B, 0xCF) : QColor(0xE6, 0x7E, 0x22));
        p.setPen(QPen(Qt::white, 3));
        // No brush is set, so only the ring is drawn and the plate shows through its middle.
        p.drawEllipse(QRectF(8, 8, 16, 16));
        // The line starts just inside the ring's stroke, so the two join without a gap: (20, 20)
        // is about 5.7 from the centre (16, 16), while the stroke covers 6.5 to 9.5.
        p.drawLine(QPointF(20, 20), QPointF(26, 26));
        img.save(dir + QString("/icon_%1.png").arg(id));
    }
    return 0;
}
