// Draws the client skin's images. Build and run by hand when they change:
//   g++ -std=c++17 -fPIC draw_client_images.cpp -o draw $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen ./draw ../client
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString dir = argv[1];
    const QColor deep(0x14, 0x2a, 0x4a), bright(0x1f, 0x6f, 0xd1), accent(0xff, 0x90, 0x00);

    // Splash frames: a band of dots whose lit dot moves with the frame number.
    for (int frame = 1; frame <= 8; ++frame) {
        QImage img(382, 193, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, 0, 193);
        g.setColorAt(0, deep);
        g.setColorAt(1, bright);
        p.fillRect(img.rect(), g);
        // The mark: a rounded square with a "B".
        QPainterPath mark;
        mark.addRoundedRect(QRectF(40, 52, 64, 64), 14, 14);
        p.fillPath(mark, accent);
        p.setPen(Qt::white);
        QFont big("Noto Sans", 36, QFont::Bold);
        p.setFont(big);
        p.drawText(QRectF(40, 52, 64, 64), Qt::AlignCenter, "B");
        p.setFont(QFont("Noto Sans", 24, QFont::Bold));
        p.drawText(QRectF(120, 50, 240, 40), Qt::AlignLeft | Qt::AlignVCenter, "Brightvale");
        p.setFont(QFont("Noto Sans CJK SC", 12));
        p.setPen(QColor(255, 255, 255, 210));
        p.drawText(QRectF(120, 88, 240, 30), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromUtf8("游戏商店正在加载…"));
        for (int i = 0; i < 8; ++i) {
            const bool lit = i + 1 == frame;
            p.setBrush(lit ? QColor(accent) : QColor(255, 255, 255, 90));
            p.setPen(Qt::NoPen);
            p.drawEllipse(QPointF(135 + i * 16, 150), lit ? 5 : 4, lit ? 5 : 4);
        }
        p.end();
        img.save(dir + QString("/landing/landing00%1.png").arg(frame));
    }

    // The window icon.
    QImage icon(48, 48, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    {
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(2, 2, 44, 44), 10, 10);
        p.fillPath(path, accent);
        p.setPen(Qt::white);
        p.setFont(QFont("Noto Sans", 24, QFont::Bold));
        p.drawText(QRectF(2, 2, 44, 44), Qt::AlignCenter, "B");
    }
    icon.save(dir + "/icon_102.png");
    icon.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(dir + "/logo.png");

    // Title bar background: deep blue gradient, one pixel wide strip stretched by the layout.
    QImage title(4, 50, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&title);
        QLinearGradient g(0, 0, 0, 50);
        g.setColorAt(0, QColor(0x1b, 0x36, 0x5e));
        g.setColorAt(1, deep);
        p.fillRect(title.rect(), g);
    }
    title.save(dir + "/title_bg.png");

    // The library channel's highlight.
    QImage channel(122, 49, QImage::Format_ARGB32_Premultiplied);
    channel.fill(QColor(255, 255, 255, 40));
    channel.save(dir + "/channel_bg.png");
    return 0;
}
