// Draws the service skin's own images (the others are shared with the example skin).
// Build and run by hand when they change:
//   g++ -std=c++17 -fPIC draw_service_images.cpp -o draw $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen ./draw ../service
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString dir = argv[1];
    const QColor deep(0x14, 0x2a, 0x4a), bright(0x1f, 0x6f, 0xd1), accent(0xff, 0x90, 0x00);

    // The upgrade window's background: a blue band with the mark over white.
    {
        QImage img(376, 230, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::white);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, 376, 90);
        g.setColorAt(0, deep);
        g.setColorAt(1, bright);
        p.fillRect(QRect(0, 0, 376, 90), g);
        QPainterPath mark;
        mark.addRoundedRect(QRectF(24, 21, 48, 48), 11, 11);
        p.fillPath(mark, accent);
        p.setPen(Qt::white);
        p.setFont(QFont("Noto Sans", 26, QFont::Bold));
        p.drawText(QRectF(24, 21, 48, 48), Qt::AlignCenter, "B");
        p.setFont(QFont("Noto Sans", 18, QFont::Bold));
        p.drawText(QRectF(86, 22, 270, 28), Qt::AlignLeft | Qt::AlignVCenter, "Brightvale");
        p.setFont(QFont("Noto Sans CJK SC", 10));
        p.setPen(QColor(255, 255, 255, 210));
        p.drawText(QRectF(86, 50, 270, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromUtf8("版本更新"));
        img.save(dir + "/update_bk.png");
    }
    // The upgrade buttons: normal, hot and pushed stacked, 115x35 each.
    {
        QImage img(115, 105, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor tops[3] = {QColor(0xfd, 0xfd, 0xfd), QColor(0xff, 0xf6, 0xe8),
                                QColor(0xf0, 0xe4, 0xd2)};
        const QColor bottoms[3] = {QColor(0xee, 0xf0, 0xf3), QColor(0xff, 0xea, 0xcc),
                                   QColor(0xe6, 0xd6, 0xbe)};
        const QColor borders[3] = {QColor(0xc4, 0xca, 0xd3), accent, QColor(0xd0, 0x74, 0x00)};
        for (int i = 0; i < 3; ++i) {
            const QRectF r(0.5, i * 35 + 0.5, 114, 34);
            QPainterPath path;
            path.addRoundedRect(r, 4, 4);
            QLinearGradient g(r.topLeft(), r.bottomLeft());
            g.setColorAt(0, tops[i]);
            g.setColorAt(1, bottoms[i]);
            p.fillPath(path, g);
            p.setPen(QPen(borders[i], 1));
            p.drawPath(path);
        }
        img.save(dir + "/btn_normal.png");
    }
    return 0;
}
