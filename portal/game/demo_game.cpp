// A demo game of the local portal: "catch the stars". It does what a game of this portal
// does towards the service: it holds the game lock while it runs, listens on the queue named
// by its key (the service tells it there to end), reports its start, its scores and its
// online seconds as statistics, and tells the service when it ended.
//
// Its key, name and colour come from game.ini beside the program (the portal writes it into
// the archive); a first argument names another key.
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRandomGenerator>
#include <QTextStream>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/command_catalogue.h"
#include "core/command_frame.h"
#include "core/queue_manager.h"
#include "core/single_instance.h"
#include "service/service_start.h"

namespace {

struct GameInfo {
    QString key;
    QString name;
    QColor colour{0x2f, 0x6f, 0xdd};
};

GameInfo ReadGameInfo(const QString& folder) {
    GameInfo info;
    QFile file(folder + "/game.ini");
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&file);
        while (!in.atEnd()) {
            const QString line = in.readLine();
            const qsizetype eq = line.indexOf('=');
            if (eq <= 0) continue;
            const QString name = line.left(eq).trimmed(), value = line.mid(eq + 1).trimmed();
            if (name == "key") info.key = value;
            if (name == "name") info.name = value;
            if (name == "colour" && QColor::isValidColorName(value)) info.colour = QColor(value);
        }
    }
    return info;
}

// A game's statistics: the service skips the first 100 bytes and reads what follows.
bool Report(CommandCode code, const void* value, std::size_t size) {
    std::string payload(100, '\0');
    payload.append(static_cast<const char*>(value), size);
    return SendCommand(code, payload.data(), static_cast<uint32_t>(payload.size()),
                       kServiceQueueName);
}

bool ReportText(CommandCode code, const std::string& text) {
    return Report(code, text.c_str(), text.size() + 1);
}

// The online-seconds report carries 4 bytes after the 100; its text report 4 more first.
void ReportSeconds(std::uint32_t seconds) {
    Report(CodeSetOnlineSeconds, &seconds, sizeof seconds);
}

void ReportScore(int score) {
    std::string payload(4, '\0');
    payload += "score " + std::to_string(score);
    Report(CodeReportStatText, payload.c_str(), payload.size() + 1);
}

QPointer<QWidget> g_window;

void OnGameFrame(const char* frame, uint32_t size) {
    CommandId id = 0;
    FrameBuffer payload;
    uint32_t length = 0;
    if (!UnpackCommandFrame(frame, size, &id, &payload, &length) || id != CmdShutdown) return;
    // Told to end (the service quits or the session ended): close on the GUI thread.
    QMetaObject::invokeMethod(
        qApp,
        [] {
            if (g_window) g_window->close();
            QApplication::quit();
        },
        Qt::QueuedConnection);
}

class StarsGame : public QWidget {
public:
    explicit StarsGame(GameInfo info) : info_(std::move(info)) {
        setWindowTitle(info_.name.isEmpty() ? QStringLiteral("演示游戏") : info_.name);
        resize(720, 480);
        setMouseTracking(true);
        timer_.setInterval(33);
        connect(&timer_, &QTimer::timeout, this, [this] { Step(); });
        online_.start();
        // The online seconds go to the service now and then, so an ended session counts them.
        report_.setInterval(30000);
        connect(&report_, &QTimer::timeout, this, [this] { ReportSeconds(Seconds()); });
        report_.start();
    }

    std::uint32_t Seconds() const { return static_cast<std::uint32_t>(online_.elapsed() / 1000); }

protected:
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }

    void mousePressEvent(QMouseEvent* event) override {
        const QPointF at = event->position();
        for (auto it = stars_.begin(); it != stars_.end(); ++it) {
            if (std::hypot(it->x - at.x(), it->y - at.y()) < it->r + 6) {
                stars_.erase(it);
                ++score_;
                if (score_ % 10 == 0) ReportScore(score_);
                update();
                return;
            }
        }
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient sky(0, 0, 0, height());
        sky.setColorAt(0, info_.colour.lighter(120));
        sky.setColorAt(1, info_.colour.darker(250));
        p.fillRect(rect(), sky);
        for (const Star& s : stars_) {
            QPainterPath path;
            for (int i = 0; i < 10; ++i) {
                const double a = M_PI / 2 + i * M_PI / 5;
                const double r = i % 2 ? s.r * 0.45 : s.r;
                const QPointF point(s.x + r * std::cos(a), s.y - r * std::sin(a));
                i ? path.lineTo(point) : path.moveTo(point);
            }
            path.closeSubpath();
            p.fillPath(path, QColor(255, 214, 90));
        }
        p.setPen(Qt::white);
        QFont big = font();
        big.setPointSize(18);
        big.setBold(true);
        p.setFont(big);
        p.drawText(QRect(16, 10, width() - 32, 40), Qt::AlignLeft | Qt::AlignVCenter,
                   windowTitle());
        p.drawText(QRect(16, 10, width() - 32, 40), Qt::AlignRight | Qt::AlignVCenter,
                   QStringLiteral("得分 %1").arg(score_));
        QFont small = font();
        small.setPointSize(10);
        p.setFont(small);
        const std::uint32_t s = Seconds();
        p.drawText(QRect(16, height() - 34, width() - 32, 24), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("点击落下的星星得分 · 游戏时间 %1:%2")
                       .arg(s / 60)
                       .arg(s % 60, 2, 10, QLatin1Char('0')));
    }

private:
    struct Star {
        double x, y, r, speed;
    };

    void Step() {
        QRandomGenerator* random = QRandomGenerator::global();
        if (stars_.size() < 8 && random->bounded(100) < 6) {
            stars_.push_back({20.0 + random->bounded(std::max(1, width() - 40)), -20.0,
                              12.0 + random->bounded(10), 1.5 + random->bounded(30) / 10.0});
        }
        for (Star& s : stars_) s.y += s.speed;
        std::erase_if(stars_, [this](const Star& s) { return s.y > height() + 30; });
        update();
    }

    GameInfo info_;
    std::vector<Star> stars_;
    int score_ = 0;
    QTimer timer_;
    QTimer report_;
    QElapsedTimer online_;
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    GameInfo info = ReadGameInfo(QCoreApplication::applicationDirPath());
    if (argc > 1) info.key = QString::fromLocal8Bit(argv[1]);
    const std::string key = info.key.toStdString();
    if (key.empty()) {
        QMessageBox::critical(nullptr, "演示游戏", "找不到游戏信息（game.ini）。");
        return 2;
    }
    // One game at a time: the service watches this lock to know that a game runs.
    if (CreateSingleInstanceMutex(GameMutexName)) {
        QMessageBox::warning(nullptr, info.name, "另一个游戏正在运行。");
        return 3;
    }
    if (!QueueManager::Instance().StartQueueListener(key.c_str(), OnGameFrame)) return 4;
    ReportText(CodeReportStat, "start");

    StarsGame window(info);
    g_window = &window;
    window.show();
    const int code = app.exec();

    ReportSeconds(window.Seconds());
    static const char kEnded[] = "Game Shutdown";
    SendCommand(CodeShutdown, kEnded, sizeof kEnded, kServiceQueueName);
    QueueManager::Instance().StopAll();
    return code;
}
