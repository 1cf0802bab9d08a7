// Pickers answered as a person would, the clipboard and rounded windows.
#include "platform/duilib/shell_dialogs.h"

#include <utime.h>

#include <QAbstractProxyModel>
#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <thread>

#include "test_support.h"

using namespace DuiLib;

namespace {

// Runs the folder, file and program pickers with real QFileDialog windows, and the clipboard from
// a worker thread. Each picker test starts a repeating timer before it opens the picker; the timer
// fires while the picker waits, finds the visible dialog among the top-level widgets, reads what
// it shows and then accepts or rejects it. The picker then returns and the test compares the
// result. A timer must therefore be running before a picker is called, or nothing would answer the
// dialog.
class ShellDialogsTest : public duitest::DuiTest {
protected:
    // Answers the next file dialog with a choice (empty: cancel).
    void AnswerNextDialog(const QString& choice) {
        // Allocated on the heap because it has to outlive this call: the dialog opens only after
        // the function has returned.
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer, choice] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                if (!dialog || !dialog->isVisible()) continue;
                // The title and filters are copied before the dialog is answered. They are static,
                // so the lambda needs no fixture pointer.
                seenTitle = dialog->windowTitle();
                seenFilters = dialog->nameFilters();
                if (choice.isEmpty()) {
                    dialog->reject();
                } else {
                    dialog->selectFile(choice);
                    // QFileDialog declares accept() protected while QDialog has it public; the
                    // cast gives access, and virtual dispatch still runs the file dialog's own
                    // version.
                    static_cast<QDialog*>(dialog)->accept();
                }
                // Deletion is deferred because this lambda belongs to the timer's connection and
                // is still running. One timer answers one dialog, so each picker call needs a new
                // one.
                timer->deleteLater();
                return;
            }
        });
        timer->start(10);
    }
    static inline QString seenTitle;
    static inline QStringList seenFilters;
};

TEST_F(ShellDialogsTest, FolderPickerFromAWorker) {
    QTemporaryDir dir;
    AnswerNextDialog(dir.path());
    std::atomic<bool> done{false};
    bool picked = false;
    // Starts with a value so that the check below proves the picker replaced it.
    CDuiString folder = "old";
    std::thread worker([&] {
        picked = PickFolder(nullptr, "选择下载目录", folder);
        done = true;
    });
    // The test thread keeps handling events while the worker waits in PickFolder; joining first
    // would stop the timer that answers the dialog.
    ASSERT_TRUE(duitest::PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(picked);
    EXPECT_EQ(QString::fromUtf8(folder.GetData()), dir.path());
    EXPECT_EQ(seenTitle, QString::fromUtf8("选择下载目录"));
}

TEST_F(ShellDialogsTest, FilePickerOffersThePatternAndCancelKeepsThePath) {
    QTemporaryDir dir;
    const QString exe = dir.path() + "/game.exe";
    QFile f(exe);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    AnswerNextDialog(exe);
    CDuiString path;
    // Called on the test thread itself, so the timer fires from within the dialog's own event loop
    // and no pumping is needed.
    ASSERT_TRUE(PickOpenFile(nullptr, "Game files", "*.exe", path));
    EXPECT_EQ(QString::fromUtf8(path.GetData()), exe);
    EXPECT_EQ(seenFilters, QStringList{"Game files (*.exe)"});
    // An empty choice makes the timer reject the dialog.
    AnswerNextDialog(QString());
    CDuiString kept = "kept";
    EXPECT_FALSE(PickOpenFile(nullptr, "Game files", "*.exe", kept));
    EXPECT_EQ(kept, "kept");
}

// The program picker offers "Game files" with "*.exe", and its list shows the ".exe" files
// and this system's programs (executable, without an ending) beside the folders, nothing else.
TEST_F(ShellDialogsTest, ProgramPickerListsExeFilesAndProgramsOnly) {
    QTemporaryDir dir;
    const struct {
        const char* name;
        bool executable;
    } files[] = {{"game.exe", false},
                 {"SETUP.EXE", false},
                 {"moon-runner", true},
                 {"readme.txt", false},
                 {"save.dat", false}};
    for (const auto& f : files) {
        QFile file(dir.path() + "/" + f.name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        // The execute bit is what sets "moon-runner" apart, since its name has no ending for the
        // "*.exe" pattern to match.
        if (f.executable) file.setPermissions(file.permissions() | QFile::ExeOwner);
    }
    ASSERT_TRUE(QDir().mkdir(dir.path() + QString::fromUtf8("/存档")));
    const QStringList names = {"game.exe",   "SETUP.EXE", "moon-runner",
                               "readme.txt", "save.dat",  QString::fromUtf8("存档")};
    QStringList listed, filters;
    // Spans timer ticks: the first tick that sees the dialog only changes its folder, and later
    // ticks inspect the list.
    bool moved = false;
    int ticks = 0;
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog || !dialog->isVisible()) continue;
            if (!moved) {
                dialog->setDirectory(dir.path());
                moved = true;
                return;
            }
            // The source model knows the entries read from disk and the proxy decides which are
            // listed, so both are needed to tell "not read yet" from "filtered out".
            QAbstractProxyModel* proxy = dialog->proxyModel();
            auto* model = proxy ? qobject_cast<QFileSystemModel*>(proxy->sourceModel()) : nullptr;
            if (model == nullptr) return;
            // The folder is read in the background: its entries come one after another.
            const bool read = std::all_of(names.begin(), names.end(), [&](const QString& name) {
                return model->index(dir.path() + "/" + name).isValid();
            });
            // Waits up to 1000 ticks of 10 ms, about ten seconds, and then goes on with what is
            // there, so an entry that never turns up fails an expectation instead of hanging the
            // test.
            if (!read && ++ticks < 1000) return;
            for (const QString& name : names) {
                // An entry the proxy filters out maps to an invalid index, as "readme.txt" should.
                if (proxy->mapFromSource(model->index(dir.path() + "/" + name)).isValid())
                    listed << name;
            }
            filters = dialog->nameFilters();
            // Typed into the name field, as a person would.
            dialog->selectFile(dir.path() + "/moon-runner");
            if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit")) {
                edit->setText(dir.path() + "/moon-runner");
            }
            static_cast<QDialog*>(dialog)->accept();
            timer->deleteLater();
            return;
        }
    });
    timer->start(10);
    CDuiString chosen;
    ASSERT_TRUE(PickProgramFile(nullptr, "Game files", chosen));
    EXPECT_EQ(QString::fromUtf8(chosen.GetData()), dir.path() + "/moon-runner");
    EXPECT_EQ(filters, QStringList{"Game files (*.exe)"});
    // The order is that of the names array, because the loop above walks it; the dialog's sorting
    // plays no part.
    EXPECT_EQ(listed,
              (QStringList{"game.exe", "SETUP.EXE", "moon-runner", QString::fromUtf8("存档")}));
}

// The picker's list speaks Chinese whatever the system's locale: a folder's type and the
// dates, in the folder picker and in the file picker.
TEST_F(ShellDialogsTest, PickersNameTypesAndDatesInChinese) {
    QTemporaryDir dir;
    const QString folder = dir.path() + QString::fromUtf8("/存档");
    ASSERT_TRUE(QDir().mkdir(folder));
    QFile exe(dir.path() + "/game.exe");
    ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
    exe.close();
    const QDateTime when(QDate(2024, 3, 9), QTime(14, 5));
    // Sets access and modification time alike. The single-digit month and day also show that the
    // date is written without padding, as 2024/3/9.
    const utimbuf stamp{when.toSecsSinceEpoch(), when.toSecsSinceEpoch()};
    ASSERT_EQ(utime(folder.toUtf8().constData(), &stamp), 0);
    for (const bool folders : {true, false}) {
        SCOPED_TRACE(folders ? "folder picker" : "file picker");
        QStringList shown;
        auto* timer = new QTimer;
        // Capturing locals by reference works because the picker does not return until this timer
        // has answered it, and the timer goes away after that.
        QObject::connect(timer, &QTimer::timeout, [&, timer] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                if (!dialog || !dialog->isVisible()) continue;
                QAbstractProxyModel* proxy = dialog->proxyModel();
                auto* files =
                    proxy ? qobject_cast<QFileSystemModel*>(proxy->sourceModel()) : nullptr;
                if (files == nullptr) return;
                auto cell = [&](const QString& path, int column) {
                    // In QFileSystemModel column 2 is the type and column 3 the modification date.
                    // Going through the proxy reads the text as the dialog's list gets it.
                    return proxy->mapFromSource(files->index(path, column)).data().toString();
                };
                shown = QStringList{cell(folder, 2), cell(folder, 3)};
                // The file's type is read only in the file picker's pass, which gives the third
                // part of the longer expected string.
                if (!folders) shown << cell(dir.path() + "/game.exe", 2);
                // Rejecting is enough, as only the list's texts matter; it is also why both
                // pickers are expected to return false.
                dialog->reject();
                timer->deleteLater();
                return;
            }
        });
        timer->start(10);
        CDuiString chosen;
        if (folders) {
            EXPECT_FALSE(PickFolder(nullptr, "选择文件夹", chosen));
        } else {
            EXPECT_FALSE(PickOpenFile(nullptr, "游戏程序", "*", chosen));
        }
        EXPECT_EQ(shown.join("|"), QString::fromUtf8(folders ? "文件夹|2024/3/9 14:05"
                                                             : "文件夹|2024/3/9 14:05|EXE 文件"));
    }
}

TEST_F(ShellDialogsTest, ClipboardRoundTripFromAWorker) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        EXPECT_TRUE(SetClipboardText("复制的文字"));
        done = true;
    });
    // Events are pumped until the worker is done, so a clipboard call that needs the GUI thread
    // can finish.
    ASSERT_TRUE(duitest::PumpUntil([&] { return done.load(); }));
    worker.join();
    // Read back on the test thread, so the text has crossed from one thread to the other.
    EXPECT_EQ(GetClipboardText(), "复制的文字");
}

}  // namespace
