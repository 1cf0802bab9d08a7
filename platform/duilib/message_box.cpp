#include "platform/duilib/message_box.h"

#include <QMessageBox>
#include <QPushButton>
#include <atomic>

#include "platform/duilib/ui_thread.h"
#include "platform/duilib/ui_window.h"

namespace DuiLib {
namespace {

// Not owned. Whoever installs a host keeps it alive until it has been exchanged and any Show still
// running on it has returned.
std::atomic<IMessageBoxHost*> g_host{nullptr};

// The recorder's answer once its script is used up. The mask drops icon and other flags: MB_YESNO
// | MB_ICONQUESTION gives IDYES.
int FirstButton(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_YESNO:
        case MB_YESNOCANCEL:
            return IDYES;
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        case MB_RETRYCANCEL:
            return IDRETRY;
        default:
            return IDOK;
    }
}

int ShowReal(HWND owner, const CDuiString& text, const CDuiString& caption, UINT type) {
    QMessageBox::StandardButtons buttons;
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            buttons = QMessageBox::Ok | QMessageBox::Cancel;
            break;
        case MB_ABORTRETRYIGNORE:
            buttons = QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
            break;
        case MB_YESNOCANCEL:
            buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
            break;
        case MB_YESNO:
            buttons = QMessageBox::Yes | QMessageBox::No;
            break;
        case MB_RETRYCANCEL:
            buttons = QMessageBox::Retry | QMessageBox::Cancel;
            break;
        default:
            buttons = QMessageBox::Ok;
            break;
    }
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & MB_ICONMASK) {
        case MB_ICONERROR:
            icon = QMessageBox::Critical;
            break;
        case MB_ICONQUESTION:
            icon = QMessageBox::Question;
            break;
        case MB_ICONWARNING:
            icon = QMessageBox::Warning;
            break;
        case MB_ICONINFORMATION:
            icon = QMessageBox::Information;
            break;
        default:
            break;
    }
    // Closed without a choice (or gone with its owner): a box with a single OK answers OK.
    int result = (type & MB_TYPEMASK) == MB_OK      ? IDOK
                 : (type & MB_TYPEMASK) == MB_YESNO ? IDNO
                                                    : IDCANCEL;
    // The lambdas write to `result` in this stack frame, so this relies on RunOnGui returning only
    // after the box has been answered.
    RunOnGui([&] {
        // The owner's widget becomes the parent, and Qt deletes children with their parent, so the
        // box can disappear while it is still open.
        auto* box =
            new QMessageBox(icon, QString::fromUtf8(caption.GetData()),
                            QString::fromUtf8(text.GetData()), buttons, WidgetFromHandle(owner));
        if (type & (MB_TOPMOST | MB_SYSTEMMODAL | MB_SETFOREGROUND)) {
            box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        }
        if (type & MB_DEFBUTTON2) {
            const auto list = box->buttons();
            if (list.size() > 1) box->setDefaultButton(qobject_cast<QPushButton*>(list.at(1)));
        }
        RunOwnedDialog(box, [&result](QDialog&, int answer) {
            switch (answer) {
                case QMessageBox::Ok:
                    result = IDOK;
                    break;
                case QMessageBox::Yes:
                    result = IDYES;
                    break;
                case QMessageBox::No:
                    result = IDNO;
                    break;
                case QMessageBox::Abort:
                    result = IDABORT;
                    break;
                case QMessageBox::Retry:
                    result = IDRETRY;
                    break;
                case QMessageBox::Ignore:
                    result = IDIGNORE;
                    break;
                // Cancel has no case of its own: the box types that offer it start out with
                // IDCANCEL.
                default:
                    break;
            }
        });
    });
    return result;
}

}  // namespace

int MessageBox(HWND hWndOwner, LPCTSTR lpText, LPCTSTR lpCaption, UINT uType) {
    const CDuiString text = lpText ? lpText : "";
    // Only a null caption gets the default word, which means "Error"; an empty caption stays
    // empty.
    const CDuiString caption = lpCaption ? lpCaption : "错误";
    if (IMessageBoxHost* host = g_host.load()) return host->Show(hWndOwner, text, caption, uType);
    // 0 is none of the ID* codes, so the caller can tell that no box was shown.
    if (!EnsureApplication()) return 0;
    return ShowReal(hWndOwner, text, caption, uType);
}

IMessageBoxHost* SetMessageBoxHost(IMessageBoxHost* host) { return g_host.exchange(host); }

void CMessageBoxRecorder::Answer(int code) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_answers.push_back(code);
}

std::vector<CMessageBoxRecorder::Entry> CMessageBoxRecorder::Entries() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    // A copy made under the lock, so the caller can go through it while other threads add boxes.
    return m_entries;
}

int CMessageBoxRecorder::Show(HWND owner, const CDuiString& text, const CDuiString& caption,
                              UINT type) {
    // One lock covers both recording and answering, so with several threads the answers are still
    // used up in the order of the entries. With IDNO scripted, two MB_YESNO boxes get IDNO, then
    // IDYES.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.push_back(Entry{owner, text, caption, type});
    if (m_answers.empty()) return FirstButton(type);
    const int code = m_answers.front();
    m_answers.pop_front();
    return code;
}

}  // namespace DuiLib
