#include "platform/duilib/shell_dialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLocale>
#include <QPainterPath>
#include <QRegion>
#include <QSortFilterProxyModel>
#include <QWidget>

#include "platform/duilib/ui_thread.h"
#include "platform/duilib/ui_window.h"

namespace DuiLib {

namespace {

// The picker's list in the programs' language. The toolkit names the type of a folder and
// writes the dates after the system's locale, which is English on many desktops even where
// its translations are Chinese.
class ChineseFileColumns : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || files == nullptr || index.column() < 1) {
            return QSortFilterProxyModel::data(index, role);
        }
        const QFileInfo info(files->filePath(mapToSource(index)));
        if (index.column() == kTypeColumn) {
            if (info.isDir()) return QString::fromUtf8("文件夹");
            const QString suffix = info.suffix();
            return suffix.isEmpty() ? QString::fromUtf8("文件")
                                    : suffix.toUpper() + QString::fromUtf8(" 文件");
        }
        if (index.column() == kDateColumn) {
            return QLocale(QLocale::Chinese, QLocale::China)
                .toString(info.lastModified(), QStringLiteral("yyyy/M/d H:mm"));
        }
        return QSortFilterProxyModel::data(index, role);
    }

    // Only folders, "*.exe" files and executable files are listed (a program picker).
    void ShowProgramsOnly() {
        programs_only_ = true;
        invalidateFilter();
    }

    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (!programs_only_ || files == nullptr) {
            return QSortFilterProxyModel::filterAcceptsRow(row, parent);
        }
        const QFileInfo info(files->filePath(files->index(row, 0, parent)));
        return info.isDir() ||
               info.suffix().compare(QLatin1String("exe"), Qt::CaseInsensitive) == 0 ||
               (info.isFile() && info.isExecutable());
    }

    // The files' own order (folders first, names as a person reads them) stays the model's.
    void sort(int column, Qt::SortOrder order) override {
        if (sourceModel() != nullptr) sourceModel()->sort(column, order);
    }

private:
    bool programs_only_ = false;
    static constexpr int kTypeColumn = 2;
    static constexpr int kDateColumn = 3;
};

QFileDialog* NewPicker(HWND owner, LPCTSTR title) {
    auto* dialog = new QFileDialog(WidgetFromHandle(owner), QString::fromUtf8(title ? title : ""));
    dialog->setProxyModel(new ChineseFileColumns(dialog));
    return dialog;
}

// Runs the picker over the owner's window; the first file chosen, or empty when the picker was
// cancelled or went away with its owner.
QString RunPicker(QFileDialog* dialog) {
    QString chosen;
    RunOwnedDialog(dialog, [&chosen](QDialog& done, int result) {
        const QStringList files = static_cast<QFileDialog&>(done).selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty()) chosen = files.first();
    });
    return chosen;
}

}  // namespace

bool PickFolder(HWND owner, LPCTSTR title, CDuiString& folder) {
    if (!EnsureApplication()) return false;
    QString chosen;
    RunOnGui([&] {
        QFileDialog* dialog = NewPicker(owner, title);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
        chosen = RunPicker(dialog);
    });
    if (chosen.isEmpty()) return false;
    folder = chosen.toUtf8().toStdString();
    return true;
}

bool PickOpenFile(HWND owner, LPCTSTR filterName, LPCTSTR pattern, CDuiString& path,
                  LPCTSTR title) {
    if (!EnsureApplication()) return false;
    QString chosen;
    RunOnGui([&] {
        QFileDialog* dialog = NewPicker(owner, title);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilter(QString::fromUtf8(filterName ? filterName : "") + " (" +
                              QString::fromUtf8(pattern && *pattern ? pattern : "*") + ")");
        chosen = RunPicker(dialog);
    });
    if (chosen.isEmpty()) return false;
    path = chosen.toUtf8().toStdString();
    return true;
}

bool PickProgramFile(HWND owner, LPCTSTR filterName, CDuiString& path, LPCTSTR title) {
    if (!EnsureApplication()) return false;
    QString chosen;
    RunOnGui([&] {
        QFileDialog* dialog = NewPicker(owner, title);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilter(QString::fromUtf8(filterName ? filterName : "") +
                              QStringLiteral(" (*.exe)"));
        // The filter's pattern would hide this system's programs, which have no ".exe": the
        // list names every file and shows the ".exe" files and the programs among them.
        if (auto* files = dialog->findChild<QFileSystemModel*>()) files->setNameFilters({});
        if (auto* columns = dynamic_cast<ChineseFileColumns*>(dialog->proxyModel())) {
            columns->ShowProgramsOnly();
        }
        chosen = RunPicker(dialog);
    });
    if (chosen.isEmpty()) return false;
    path = chosen.toUtf8().toStdString();
    return true;
}

bool SetClipboardText(const CDuiString& text) {
    if (!EnsureApplication()) return false;
    bool ok = false;
    RunOnGui([&] {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) {
            clipboard->setText(QString::fromUtf8(text.GetData()));
            ok = true;
        }
    });
    return ok;
}

CDuiString GetClipboardText() {
    if (!EnsureApplication()) return CDuiString();
    QString text;
    RunOnGui([&] {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) text = clipboard->text();
    });
    return text.toUtf8().toStdString();
}

bool SetWindowRoundRegion(HWND hWnd, int cx, int cy) {
    if (!IsWindow(hWnd)) return false;
    // Posted from other threads: a window's shape is not worth a wait.
    RunOnGuiOrPost([hWnd, cx, cy] {
        QWidget* w = WidgetFromHandle(hWnd);
        if (!w) return;
        if (cx <= 0 && cy <= 0) {
            w->clearMask();
            return;
        }
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, w->width() + 1, w->height() + 1), cx / 2.0, cy / 2.0);
        w->setMask(QRegion(path.toFillPolygon().toPolygon()));
    });
    return true;
}

}  // namespace DuiLib
