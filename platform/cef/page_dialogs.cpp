/*
 * Answers a page's alert, confirm, prompt and leaving question with modal Qt boxes, whose exec()
 * runs an event loop until they are closed. Before a box is shown, MayShow counts it for the
 * asking frame's origin; past the bound the call returns a fixed answer at once. An event filter
 * on the whole application clears the counts when a person presses or types in the page's view.
 * The flag for the program's own load answers the leaving question without a box and is cleared
 * when a load starts.
 */
#include "platform/cef/page_dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace cef_engine {

namespace {

// The engine asks its question before leaving a page through a confirm with this text.
const char kLeaveQuestion[] =
    "Are you sure you want to leave this page? Changes that you made may not be saved.";

// Compared both in the source language and as the installed translators render it, since the
// question may arrive either way.
bool IsLeaveQuestion(const QString& text) {
    return text == QLatin1String(kLeaveQuestion) ||
           text == QCoreApplication::translate("QWebEnginePage", kLeaveQuestion);
}

}  // namespace

// As a child of the page the object is deleted with it, and Qt then removes its connection and its
// event filter.
PageDialogs::PageDialogs(QWebEnginePage* page) : QObject(page), page_(page) {
    QObject::connect(page, &QWebEnginePage::loadingChanged, this,
                     [this](const QWebEngineLoadingInfo& info) {
                         if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
                             program_load_ = false;
                         }
                     });
    // A person's click or key in the page's view lets its dialogs come again.
    qApp->installEventFilter(this);
}

PageDialogs* PageDialogs::Of(QWebEnginePage* page) {
    return page ? page->findChild<PageDialogs*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

// Sees the events of every object on the GUI thread, so it leaves early while nothing is counted.
// It returns false on each path: the event still reaches its receiver.
bool PageDialogs::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (shown_in_a_row_.isEmpty() || (type != QEvent::MouseButtonPress &&
                                      type != QEvent::KeyPress && type != QEvent::TouchBegin)) {
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    QWebEngineView* view = QWebEngineView::forPage(page_);
    // Input may land on a child widget of the view, so descendants count as the page. A dialog box
    // is a window of its own, so clicking its buttons clears nothing.
    if (widget && view && (widget == view || view->isAncestorOf(widget))) {
        shown_in_a_row_.clear();
        held_back_told_.clear();
    }
    return false;
}

namespace {

// "scheme://host[:port]" of the asking frame; empty for an opaque one.
QString OriginKey(const QUrl& origin) {
    // Origins without a host, such as a file URL, share the empty key and so one count.
    if (origin.host().isEmpty()) return {};
    return origin
        .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                  QUrl::RemoveUserInfo)
        .toString();
}

}  // namespace

bool PageDialogs::MayShow(const QUrl& origin) {
    const QString key = OriginKey(origin);
    // A new origin starts at 0. With a bound of 3, the first three calls raise the count to 3 and
    // return true; the fourth is refused and logged, and later ones are refused silently until
    // eventFilter clears both containers.
    int& shown = shown_in_a_row_[key];
    if (shown < kDialogsInARow) {
        ++shown;
        return true;
    }
    if (!held_back_told_.contains(key)) {
        held_back_told_.insert(key);
        qWarning("page dialogs held back until a click: %s asked for more than %d in a row",
                 key.isEmpty() ? "an opaque frame" : qPrintable(key), kDialogsInARow);
    }
    return false;
}

QString PageDialogs::Title(const QUrl& origin) const {
    // The frame that asks, not the page around it: a frame may not speak with the page's name.
    QString host = origin.host();
    if (host.isEmpty()) return QStringLiteral("网页消息");
    // QUrl gives an IPv6 host without its brackets; with them back, "::1" on port 8080 reads
    // "[::1]:8080".
    if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
    if (origin.port() != -1) host += QLatin1Char(':') + QString::number(origin.port());
    return QStringLiteral("网页消息 - %1").arg(host);
}

namespace {

QWidget* ParentOf(QWebEnginePage* page) {
    QWebEngineView* view = QWebEngineView::forPage(page);
    return view ? view->window() : nullptr;
}

// OK alone, or OK and Cancel; true for OK.
bool AskBox(QWidget* parent, const QString& title, const QString& text, const QString& ok,
            const QString& cancel) {
    QMessageBox box(parent);
    box.setWindowTitle(title);
    // Without this, Qt could take markup in the page's text for formatting.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setIcon(cancel.isEmpty() ? QMessageBox::Information : QMessageBox::Question);
    QPushButton* yes = box.addButton(ok, QMessageBox::AcceptRole);
    // Escape or closing the window then counts as this button, and the result is false.
    if (!cancel.isEmpty()) box.setEscapeButton(box.addButton(cancel, QMessageBox::RejectRole));
    box.setDefaultButton(yes);
    box.exec();
    return box.clickedButton() == yes;
}

}  // namespace

void PageDialogs::Alert(const QUrl& origin, const QString& text) {
    if (!MayShow(origin)) return;
    AskBox(ParentOf(page_), Title(origin), text, QStringLiteral("确定"), QString());
}

bool PageDialogs::Confirm(const QUrl& origin, const QString& text) {
    if (IsLeaveQuestion(text)) {
        // The program's own load goes on; a page's own navigation may be held, as it asks.
        if (program_load_) return true;
        // Past the bound the answer is to leave, unlike an ordinary confirm, so repeated questions
        // cannot hold a person on the page.
        if (!MayShow(origin)) return true;
        return AskBox(ParentOf(page_), Title(origin),
                      QStringLiteral("要离开此网页吗？您所做的更改可能不会保存。"),
                      QStringLiteral("离开"), QStringLiteral("留下"));
    }
    if (!MayShow(origin)) return false;
    return AskBox(ParentOf(page_), Title(origin), text, QStringLiteral("确定"),
                  QStringLiteral("取消"));
}

bool PageDialogs::Prompt(const QUrl& origin, const QString& text, const QString& value,
                         QString* result) {
    if (!MayShow(origin)) return false;
    QInputDialog dialog(ParentOf(page_));
    dialog.setWindowTitle(Title(origin));
    dialog.setLabelText(text);
    dialog.setTextValue(value);
    dialog.setOkButtonText(QStringLiteral("确定"));
    dialog.setCancelButtonText(QStringLiteral("取消"));
    // A cancelled prompt returns before *result is written, so the caller's string keeps what it
    // had.
    if (dialog.exec() != QDialog::Accepted) return false;
    *result = dialog.textValue();
    return true;
}

}  // namespace cef_engine
