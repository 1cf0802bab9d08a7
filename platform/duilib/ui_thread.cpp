#include "platform/duilib/ui_thread.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QLocale>
#include <QMetaObject>
#include <QThread>
#include <QTranslator>
#include <condition_variable>
#include <memory>

namespace DuiLib {
namespace {

// QApplication keeps references to argc/argv for its whole life.
int g_argc = 1;
char g_arg0[] = "qor";
char* g_argv[] = {g_arg0, nullptr};
std::mutex g_appMutex;

void ChooseDefaultFont() {
    // A family that covers Chinese, so the programs' texts render everywhere.
    static const char* const kFamilies[] = {"Noto Sans CJK SC", "Noto Sans CJK",
                                            "WenQuanYi Zen Hei", "Droid Sans Fallback"};
    const QStringList families = QFontDatabase::families();
    for (const char* f : kFamilies) {
        if (families.contains(QString::fromUtf8(f))) {
            QFont font(QString::fromUtf8(f));
            font.setPixelSize(12);
            QApplication::setFont(font);
            return;
        }
    }
}

// The toolkit's own texts (dialog buttons, the folder picker) in the programs' language.
void LoadToolkitTranslations(QCoreApplication* app) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* catalogue : {"qtbase", "qt"}) {
        auto* translator = new QTranslator(app);
        if (translator->load(QLocale(QLocale::Chinese, QLocale::China), catalogue, "_", folder)) {
            QCoreApplication::installTranslator(translator);
            return;
        }
        delete translator;
    }
}

}  // namespace

bool EnsureApplication() {
    std::lock_guard<std::mutex> guard(g_appMutex);
    if (QCoreApplication::instance()) return true;
    auto* app = new QApplication(g_argc, g_argv);
    app->setQuitOnLastWindowClosed(false);
    ChooseDefaultFont();
    LoadToolkitTranslations(app);
    return true;
}

bool IsGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void PostToGui(std::function<void()> fn) {
    if (!EnsureApplication()) return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void RunOnGuiOrPost(std::function<void()> fn) {
    if (IsGuiThread()) {
        fn();
    } else {
        PostToGui(std::move(fn));
    }
}

void RunOnGui(const std::function<void()>& fn) {
    if (!EnsureApplication()) return;
    if (IsGuiThread()) {
        fn();
        return;
    }
    // Our own wait rather than Qt's blocking connection: the caller then sees
    // everything fn did (and race checkers see it too).
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    PostToGui([&fn, done] {
        fn();
        {
            std::lock_guard<std::mutex> guard(done->m);
            done->done = true;
        }
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->m);
    done->cv.wait(lock, [&] { return done->done; });
}

std::recursive_mutex& ModelLock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace DuiLib
