#include "tests/driver/pc_detect_trace.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

void TracePCDetectStep(const std::string& line) {
    static std::mutex mutex;
    const char* path = std::getenv("QOR_PCDETECT_TRACE");
    if (path == nullptr || *path == '\0') return;
    std::lock_guard lock(mutex);
    std::ofstream(path, std::ios::app) << line << "\n";
}

void SnapshotPCDetectResult(HWND hwnd) {
    const char* path = std::getenv("QOR_PCDETECT_SNAPSHOT");
    if (path == nullptr || *path == '\0' || QCoreApplication::instance() == nullptr) return;
    const std::string target = path;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [hwnd, target] {
            QTimer::singleShot(600, QCoreApplication::instance(), [hwnd, target] {
                QWidget* widget = DuiLib::WidgetFromHandle(hwnd);
                if (widget == nullptr || !widget->isVisible()) return;
                widget->grab().save(QString::fromStdString(target + ".tmp.png"));
                std::rename((target + ".tmp.png").c_str(), target.c_str());
                TracePCDetectStep("snapshot");
            });
        },
        Qt::QueuedConnection);
}
