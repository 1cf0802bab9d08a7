/*
 * Drives the client's windows from text commands: a timer polls a commands file, and a complete
 * line "seq verb rest" gets a line with the same seq in an answers file. Named controls are found
 * through the paint managers of the visible top-level windows, then receive synthetic Qt events or
 * have their text read or set. File pickers are Qt dialogs, so they have verbs of their own. The
 * read offset, the unfinished text and the busy flag are shared between timer runs, which can nest
 * when a click opens a modal loop.
 */
#include "client/window_driver.h"

#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>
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

// A null control means that nothing matched. The widget is kept because events and coordinates
// belong to the window.
struct Found {
    QWidget* widget = nullptr;
    CControlUI* control = nullptr;
};

// A control can be visible itself and still sit in a hidden container, so its whole parent chain
// is checked.
bool ShownInTree(CControlUI* control) {
    for (CControlUI* c = control; c != nullptr; c = c->GetParent()) {
        if (!c->IsVisible()) return false;
    }
    return true;
}

// The window handle here is the widget pointer itself. A widget without a record gives null, and
// FindNamed skips it.
CPaintManagerUI* ManagerOf(QWidget* widget) {
    std::shared_ptr<WindowRecord> record = FindRecord(reinterpret_cast<HWND>(widget));
    return record ? record->pm.load() : nullptr;
}

// The last shown window holding the control visibly wins (dialogs come after the frame).
Found FindNamed(const std::string& spec) {
    // "login:ok" accepts a window only if it also holds a control named "login", which tells apart
    // windows that share the name "ok". The anchor itself need not be shown.
    std::string anchor, name = spec;
    const std::size_t colon = spec.find(':');
    if (colon != std::string::npos) {
        anchor = spec.substr(0, colon);
        name = spec.substr(colon + 1);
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

// Left 10 and right 110 give x = 60. The callers take the point as relative to the window.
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

std::string Run(const std::string& verb, const std::string& rest) {
    std::istringstream in(rest);
    std::string name;
    in >> name;
    std::string tail;
    std::getline(in, tail);
    if (!tail.empty() && tail.front() == ' ') tail.erase(0, 1);
    if (verb == "pick" || verb == "cancelpick") {
        QFileDialog* dialog = OpenPicker();
        if (dialog == nullptr) return "none";
        if (verb == "cancelpick") {
            dialog->reject();
            return "ok";
        }
        // The whole rest is the path here, so it may contain spaces.
        dialog->selectFile(QString::fromStdString(rest));
        QDialog* base = dialog;  // the picker checks the choice in its own accept()
        base->accept();
        // accept() can turn the choice down and leave the dialog open; done() then closes it with
        // the accepted result.
        if (dialog->isVisible()) base->done(QDialog::Accepted);
        return "ok";
    }
    const Found found = FindNamed(name);
    if (found.control == nullptr) return "none";
    if (verb == "click" || verb == "hover") {
        const QPoint at = Centre(found.control);
        const QPoint global = found.widget->mapToGlobal(at);
        // The move goes first, so the window sees the pointer over the control before the button
        // goes down.
        QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(global), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        // sendEvent returns after the handlers have run, so events on the stack are enough, and a
        // handler that opens a modal loop holds Run here.
        QApplication::sendEvent(found.widget, &move);
        if (verb == "hover") return "ok";
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(global), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(found.widget, &press);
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
        // A control that is not an option gives null and reports c=0.
        auto* box = static_cast<COptionUI*>(found.control->GetInterface("Option"));
        std::ostringstream out;
        // The text goes last because it may contain spaces, as in "v=1 c=0 w=800x600 i=bg.png
        // t=Sign in".
        out << "v=1 c=" << (box && box->IsSelected() ? 1 : 0) << " w=" << found.widget->width()
            << "x" << found.widget->height() << " i=" << found.control->GetBkImage().GetData()
            << " t=" << found.control->GetText().GetData();
        return out.str();
    }
    if (verb == "shot") {
        // Grabs the whole window, not just the control; the image format follows the file name's
        // extension.
        return found.widget->grab().save(QString::fromStdString(tail)) ? "ok" : "failed";
    }
    if (verb == "key") {
        // The named control only selects the window; the key sent is Escape whatever the tail
        // says.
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
    // The timer's lambda copies these pointers, so the state outlives this function.
    auto offset = std::make_shared<std::streamoff>(0);
    auto pending = std::make_shared<std::string>();
    auto busy = std::make_shared<bool>(false);
    QObject::connect(timer, &QTimer::timeout, [=] {
        // A picker's own loop runs this timer too: one command at a time.
        if (*busy) return;
        std::ifstream in(commands, std::ios::binary);
        if (!in) return;
        // Reading resumes after the bytes already taken, so the commands file must only grow by
        // appending.
        in.seekg(*offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        *offset += static_cast<std::streamoff>(chunk.size());
        *pending += chunk;
        std::size_t newline;
        // Text after the last newline stays in pending until a later tick brings the rest of its
        // line.
        while ((newline = pending->find('\n')) != std::string::npos) {
            const std::string line = pending->substr(0, newline);
            // The line is removed before it runs, so a nested timer run cannot execute it again.
            pending->erase(0, newline + 1);
            std::istringstream fields(line);
            std::string seq, verb;
            fields >> seq >> verb;
            std::string rest;
            std::getline(fields, rest);
            if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
            // The answer is written before a click runs: a click may start a modal loop
            // (a picker) that returns only when a later command answers it.
            if (verb == "click") {
                const Found found = FindNamed(rest);
                std::ofstream(answers, std::ios::app)
                    << seq << " " << (found.control ? "ok" : "none") << "\n";
                // busy is false during the click, which lets a nested run handle the pick or
                // cancelpick that ends the picker.
                if (found.control) {
                    *busy = false;
                    Run(verb, rest);
                }
                continue;
            }
            *busy = true;
            const std::string answer = Run(verb, rest);
            *busy = false;
            std::ofstream(answers, std::ios::app) << seq << " " << answer << "\n";
        }
    });
    timer->start(50);
}
