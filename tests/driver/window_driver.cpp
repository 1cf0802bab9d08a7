/*
 * Runs a command protocol over two files in a folder and offers the other drivers delayed window
 * pictures. A timer reads what was appended to the commands file, cuts it into lines of a sequence
 * number, a verb and the rest, and appends an answer under the same number. Control commands look
 * their target up by name across the visible top-level windows; clicks, hovers and keys are then
 * sent as Qt events. A click is answered first and carried out later from the event loop.
 */
#include "tests/driver/window_driver.h"

#include <QApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/duilib/duilib.h"
// The driver finds every window's paint manager through the framework's window records.
#include "platform/duilib/ui_window_host.h"

using namespace DuiLib;

namespace {

// Either both pointers are set or both are null. Neither is owned, and they hold only for the
// moment of the search, so each command searches afresh.
struct Found {
    QWidget* widget = nullptr;
    CControlUI* control = nullptr;
};

// A control's own flag is not enough, since a hidden parent hides it too. A null control would
// count as shown, so callers check for null first.
bool ShownInTree(CControlUI* control) {
    for (CControlUI* c = control; c != nullptr; c = c->GetParent()) {
        if (!c->IsVisible()) return false;
    }
    return true;
}

// The handle is the widget's address, used here as the key of the window record. Null when there
// is no record or it has no manager, which is how callers pass over windows that are not the
// framework's.
CPaintManagerUI* ManagerOf(QWidget* widget) {
    std::shared_ptr<WindowRecord> record = FindRecord(reinterpret_cast<HWND>(widget));
    return record ? record->pm.load() : nullptr;
}

// The last shown window holding the control visibly wins (dialogs come after the frame).
Found FindNamed(const std::string& target) {
    std::string anchor, name = target;
    // An optional anchor before a colon narrows the search: "cart:logout" accepts logout only in a
    // window that also has a control named cart, while "logout" accepts any window.
    const std::size_t colon = target.find(':');
    if (colon != std::string::npos) {
        anchor = target.substr(0, colon);
        name = target.substr(colon + 1);
    }
    Found found;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible()) continue;
        CPaintManagerUI* pm = ManagerOf(widget);
        if (pm == nullptr) continue;
        if (!anchor.empty() && pm->FindControl(anchor.c_str()) == nullptr) continue;
        CControlUI* control = pm->FindControl(name.c_str());
        if (control != nullptr && ShownInTree(control)) found = Found{widget, control};
    }
    return found;
}

// The control's text, or for a container the texts of what it holds, joined by "|".
// 1 when the control's whole text shows in its place, drawn as its style draws it.
int TextFits(CControlUI* control) {
    CPaintManagerUI* manager = control->GetManager();
    if (manager == nullptr) return 0;
    const QString text = QString::fromUtf8(control->GetText().GetData());
    const RECT pos = control->GetPos();
    const RECT pad = control->GetTextPadding();
    // Padding is taken off first: a control 100 wide with 10 on either side leaves 80 for text. No
    // room left counts as not fitting, even for empty text.
    const int width = pos.right - pos.left - pad.left - pad.right;
    const int height = pos.bottom - pos.top - pad.top - pad.bottom;
    if (width <= 0 || height <= 0) return 0;
    const QFontMetrics metrics(manager->GetFont(control->GetFont()));
    const UINT style = control->GetTextStyle();
    if (style & DT_WORDBREAK) {
        const int flags = (style & DT_EDITCONTROL) ? Qt::TextWrapAnywhere : Qt::TextWordWrap;
        // The height offered, 1 << 20 = 1048576, is practically unlimited, so the text wraps by
        // width alone and the full height it needs can be compared with the real one.
        const QRect need = metrics.boundingRect(QRect(0, 0, width, 1 << 20), flags, text);
        return need.width() <= width && need.height() <= height ? 1 : 0;
    }
    return metrics.horizontalAdvance(text) <= width && metrics.height() <= height ? 1 : 0;
}

// A control's own text wins. Otherwise the children are walked depth first and empty ones are left
// out, so "A", "" and "B" give "A|B"; a control that is no container gives an empty string.
std::string TextsOf(CControlUI* control) {
    const std::string own = control->GetText().GetData();
    if (!own.empty()) return own;
    std::string joined;
    auto* container = static_cast<CContainerUI*>(control->GetInterface("Container"));
    for (int i = 0; container != nullptr && i < container->GetCount(); ++i) {
        const std::string inner = TextsOf(container->GetItemAt(i));
        if (!inner.empty()) joined += (joined.empty() ? "" : "|") + inner;
    }
    return joined;
}

// The result is used as a point within the window's widget; halves are cut off, so edges 10 and 31
// give 20.
QPoint Centre(CControlUI* control) {
    const RECT rc = control->GetPos();
    return QPoint((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
}

QFileDialog* OpenPicker() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

// Carries out one command and returns its answer. The picker and close verbs need no control and
// are handled first; everything after FindNamed needs a shown one, so an unknown verb whose name
// matches nothing answers "none", not "unknown". Paths for pick and titles for close use the whole
// rest, since they may hold blanks.
std::string Run(const std::string& verb, const std::string& rest) {
    std::istringstream in(rest);
    std::string name;
    in >> name;
    std::string tail;
    std::getline(in, tail);
    if (!tail.empty() && tail.front() == ' ') tail.erase(0, 1);
    if (verb == "picker") return OpenPicker() != nullptr ? "open" : "none";
    if (verb == "pickerfilter") {
        QFileDialog* dialog = OpenPicker();
        return dialog != nullptr ? dialog->nameFilters().join(';').toStdString() : "none";
    }
    if (verb == "pick" || verb == "cancelpick") {
        QFileDialog* dialog = OpenPicker();
        if (dialog == nullptr) return "none";
        if (verb == "cancelpick") {
            dialog->reject();
            return "ok";
        }
        // Typed into the name field as a person would; the picker's own accept() checks it.
        dialog->selectFile(QString::fromStdString(rest));
        if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit")) {
            edit->setText(QString::fromStdString(rest));
        }
        // accept() is protected in QFileDialog but public in QDialog; being virtual, the call
        // still reaches the picker's version.
        QDialog* base = dialog;
        base->accept();
        return "ok";
    }
    if (verb == "close") {
        // As the desktop's close of the window with the title.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && ManagerOf(widget) != nullptr &&
                widget->windowTitle() == QString::fromStdString(rest)) {
                widget->close();
                return "ok";
            }
        }
        return "none";
    }
    const Found found = FindNamed(name);
    if (found.control == nullptr) return "none";
    if (verb == "click" || verb == "hover") {
        const QPoint at = Centre(found.control);
        const QPoint global = found.widget->mapToGlobal(at);
        // The move goes first, so the window has seen the pointer at this spot before the press,
        // as with a real mouse.
        QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(global), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(found.widget, &move);
        if (verb == "hover") return "ok";
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(global), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(found.widget, &press);
        // The left button is the one that changed and none is still held, hence NoButton as the
        // state.
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), QPointF(global),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(found.widget, &release);
        return "ok";
    }
    if (verb == "text") {
        found.control->SetText(tail.c_str());
        return "ok";
    }
    if (verb == "get") {
        // Null for a control that is not an option, which then reports c=0. The text stands last
        // in the answer, so blanks in it cannot be mistaken for the start of another field.
        auto* box = static_cast<COptionUI*>(found.control->GetInterface("Option"));
        std::ostringstream out;
        out << "v=1 c=" << (box && box->IsSelected() ? 1 : 0) << " w=" << found.widget->width()
            << "x" << found.widget->height() << " i=" << found.control->GetBkImage().GetData()
            << " f=" << TextFits(found.control) << " t=" << TextsOf(found.control);
        return out.str();
    }
    if (verb == "shot") {
        return found.widget->grab().save(QString::fromStdString(tail)) ? "ok" : "failed";
    }
    if (verb == "key") {
        // Escape is sent whatever follows the name; the name only chooses the window.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(found.widget, &press);
        return "ok";
    }
    return "unknown";
}

}  // namespace

void StartWindowDriver() {
    const char* folder = std::getenv("QOR_CLIENT_DRIVER");
    if (folder == nullptr || *folder == '\0' || QCoreApplication::instance() == nullptr) return;
    const std::string commands = std::string(folder) + "/commands";
    const std::string answers = std::string(folder) + "/answers";
    auto* timer = new QTimer(QCoreApplication::instance());
    auto offset = std::make_shared<std::streamoff>(0);
    // Holds the start of a line whose newline has not arrived. The offset moves past every byte
    // read, so "7 get cart\n8 ge" runs command 7 and keeps "8 ge" here for the next tick.
    auto pending = std::make_shared<std::string>();
    QObject::connect(timer, &QTimer::timeout, [=] {
        std::ifstream in(commands, std::ios::binary);
        if (!in) return;
        in.seekg(*offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        *offset += static_cast<std::streamoff>(chunk.size());
        *pending += chunk;
        std::size_t newline;
        while ((newline = pending->find('\n')) != std::string::npos) {
            const std::string line = pending->substr(0, newline);
            pending->erase(0, newline + 1);
            std::istringstream fields(line);
            std::string seq, verb;
            fields >> seq >> verb;
            std::string rest;
            std::getline(fields, rest);
            if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
            // A click may start a modal loop (a picker) that returns only when a later
            // command answers it: it runs from the event loop, outside this timer (a timer
            // does not fire again inside its own handler), after its answer is written.
            if (verb == "click") {
                // This search only decides the answer; Run searches again when the click is
                // carried out, as windows may have changed by then. "ok" therefore means found,
                // not yet clicked.
                const Found found = FindNamed(rest);
                std::ofstream(answers, std::ios::app)
                    << seq << " " << (found.control ? "ok" : "none") << "\n";
                if (found.control) {
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(), [verb, rest] { Run(verb, rest); },
                        Qt::QueuedConnection);
                }
                continue;
            }
            const std::string answer = Run(verb, rest);
            std::ofstream(answers, std::ios::app) << seq << " " << answer << "\n";
        }
    });
    timer->start(50);
}

void SaveWindowPictureLater(HWND hwnd, const std::string& target, int delayMs,
                            std::function<void()> done) {
    if (QCoreApplication::instance() == nullptr) return;
    // Callers may be on another thread, so the work is first queued to the application's thread,
    // where the timer can run and widgets may be touched.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [hwnd, target, delayMs, done] {
            QTimer::singleShot(delayMs, QCoreApplication::instance(), [hwnd, target, done] {
                // Looked up after the delay, as the window may have gone meanwhile; in that case
                // no file is written and done is not called.
                QWidget* widget = DuiLib::WidgetFromHandle(hwnd);
                if (widget == nullptr || !widget->isVisible()) return;
                widget->grab().save(QString::fromStdString(target + ".tmp.png"));
                std::rename((target + ".tmp.png").c_str(), target.c_str());
                // Runs after the rename, so the callback can announce a finished picture.
                if (done) done();
            });
        },
        Qt::QueuedConnection);
}
