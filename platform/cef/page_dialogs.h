// Inside of the engine layer: the JavaScript dialogs of a page (alert, confirm, prompt and the
// question before leaving a page that asks for it). Each blocks the GUI thread while it is
// open, so each origin of a page gets only a few in a row: after kDialogsInARow, its next ones
// are answered at once (alert seen, confirm and prompt cancelled) until a person clicks or types
// in the page's view; another origin's dialogs still show. A dialog is titled with the origin of
// the frame that asks, port included (an opaque one names none). A load the program starts never
// waits on the leaving page's question.
#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

class QEvent;
class QWebEnginePage;

namespace cef_engine {

class PageDialogs : public QObject {
public:
    static constexpr int kDialogsInARow = 3;

    // Lives as a child of the page.
    explicit PageDialogs(QWebEnginePage* page);
    static PageDialogs* Of(QWebEnginePage* page);

    void Alert(const QUrl& origin, const QString& text);
    bool Confirm(const QUrl& origin, const QString& text);
    bool Prompt(const QUrl& origin, const QString& text, const QString& value, QString* result);
    // The program is about to load another address into the page (or reload it, or go back):
    // the page's question before leaving is answered "leave".
    void ProgramLoadComing() { program_load_ = true; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether one more dialog may be shown; counts it.
    bool MayShow(const QUrl& origin);
    QString Title(const QUrl& origin) const;

    QWebEnginePage* const page_;
    QHash<QString, int> shown_in_a_row_;  // by origin
    QSet<QString> held_back_told_;
    bool program_load_ = false;
};

}  // namespace cef_engine
