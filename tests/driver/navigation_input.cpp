/*
 * Replays the lines of an input file on the client's frame and reports what the frame then shows.
 * Each timer tick runs the lines not yet run, in order, composes the whole state text and writes
 * it only when it differs from the last one written. The number of processed lines is part of that
 * text, so new input always leads to a new state file and a test can wait for its line number to
 * appear.
 */
#include "tests/driver/navigation_input.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "browser/cef_web_browser.h"
#include "client/client_frame.h"
#include "client/navigation_windows.h"
#include "platform/duilib/shell_dialogs.h"

using namespace DuiLib;

namespace {

struct InputState {
    std::string inputPath;
    std::string statePath;
    // Counts lines, not bytes: Poll reads the file from the top each tick and skips this many, so
    // a test must append and leave earlier lines in place.
    std::size_t processed = 0;
    // The text of the last write, compared so that an unchanged state leaves the file alone.
    std::string lastState;
};

std::string Flag(bool value) { return value ? "1" : "0"; }

// Buttons go through their own Activate; other controls have the notification sent in their name,
// and one without a manager is left alone.
void ClickControl(CControlUI* control) {
    if (control->GetInterface("Button") != nullptr) {
        control->Activate();  // as a real click: nothing when disabled or hidden
    } else if (CPaintManagerUI* manager = control->GetManager()) {
        manager->SendNotify(control, "click");
    }
}

void RunLine(CClientFrameWnd* frame, const std::string& line) {
    std::istringstream in(line);
    std::string verb, name;
    in >> verb >> name;
    std::string rest;
    std::getline(in, rest);
    // Only the one separating blank is dropped, so further leading blanks belong to the value:
    // "text searchEdit red shoes" sets searchEdit to "red shoes".
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (verb == "about") {
        frame->ShowAbout();
    } else if (verb == "feedback") {
        frame->ShowFeedback();
    } else if (verb == "after-load-activate") {
        frame->SetAfterLoadAction(ClickActivateButton);
    } else if (verb == "closechildren") {
        frame->CloseChildWindows();
    } else if (verb == "dialog-click" || verb == "dialog-grab") {
        // The open about or feedback window.
        if (CAboutWnd* dialog = OpenAboutOrFeedbackWindow()) {
            if (verb == "dialog-click") {
                if (CControlUI* control = dialog->m_PaintManager.FindControl(name.c_str()))
                    dialog->m_PaintManager.SendNotify(control, "click");
            } else if (QWidget* widget = WidgetFromHandle(dialog->GetHWND())) {
                widget->grab().save(QString::fromStdString(name));
            }
        }
    } else if (CControlUI* control = frame->Control(name.c_str())) {
        // These verbs act on a control of the frame. A name the frame does not know makes the line
        // do nothing, yet Poll still counts it as processed.
        if (verb == "click") {
            ClickControl(control);
        } else if (verb == "text") {
            control->SetText(rest.c_str());
        } else if (verb == "notify") {
            // The rest of the line is the notification's type, so a test can send other kinds than
            // a click.
            if (CPaintManagerUI* manager = control->GetManager())
                manager->SendNotify(control, rest.c_str());
        }
    }
}

std::string StateText(CClientFrameWnd* frame, std::size_t processed) {
    auto selected = [&](const char* name) {
        // The cast is unchecked: pass only names that belong to option controls.
        auto* option = static_cast<COptionUI*>(frame->Control(name));
        return Flag(option != nullptr && option->IsSelected());
    };
    auto visible = [&](const char* name) {
        CControlUI* control = frame->Control(name);
        return Flag(control != nullptr && control->IsVisible());
    };
    auto enabled = [&](const char* name) {
        CControlUI* control = frame->Control(name);
        return Flag(control != nullptr && control->IsEnabled());
    };
    // A missing control reads as empty text, the same as a control that has none.
    auto text = [&](const char* name) {
        CControlUI* control = frame->Control(name);
        return control ? std::string(control->GetText().GetData()) : std::string();
    };
    auto* searchBtn = static_cast<CButtonUI*>(frame->Control("searchBtn"));
    std::ostringstream out;
    out << "processed=" << processed << "\n"
        << "channel=" << frame->currentChannel() << "\n"
        << "store_selected=" << selected("store") << "\n"
        << "library_selected=" << selected("library") << "\n"
        << "storelayout_visible=" << visible("StoreLayout") << "\n"
        << "infolayout_visible=" << visible("InfoLayout") << "\n"
        << "storenav_visible=" << visible("home")
        << "\n"
        // What a signed-in person needs in every channel, shown with all its parents.
        << "account_visible="
        << Flag(visible("attendbtn") == "1" && visible("usermenu") == "1" &&
                visible("accountinfo") == "1" && visible("carttext") == "1" &&
                visible("logout") == "1")
        << "\n"
        << "prev_enabled=" << enabled("prev") << "\n"
        << "next_enabled=" << enabled("next") << "\n"
        << "search_text=" << text("searchEdit") << "\n"
        << "search_image=" << (searchBtn ? searchBtn->GetNormalImage().GetData() : "") << "\n"
        << "frame_visible=" << Flag(IsWindowVisible(frame->GetHWND())) << "\n"
        << "confirm_open=" << Flag(frame->IsChildOpen(ChildWindow::kConfirm)) << "\n"
        << "about_open=" << Flag(frame->IsChildOpen(ChildWindow::kAbout)) << "\n"
        << "about_or_feedback_open=" << Flag(AboutFeedbackOpen()) << "\n"
        << "clipboard=" << GetClipboardText().GetData() << "\n"
        << "loading=" << Flag(GetWebBrowser() != nullptr && GetWebBrowser()->IsLoading()) << "\n";
    return out.str();
}

void Poll(CClientFrameWnd* frame, InputState* state) {
    // A frame that is closing or has been replaced must not be touched; the timer itself keeps
    // running, so every later tick ends here as well.
    if (MainFrame.load() != frame || frame->closing()) return;
    std::ifstream in(state->inputPath);
    std::string line;
    std::size_t index = 0;
    while (std::getline(in, line)) {
        if (index++ < state->processed) continue;
        RunLine(frame, line);
        // Raised after the line has run, so the number reported below covers only lines whose
        // calls have returned.
        ++state->processed;
    }
    const std::string text = StateText(frame, state->processed);
    if (text == state->lastState) return;
    state->lastState = text;
    const std::string temp = state->statePath + ".tmp";
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // renamed over the old one.
    std::ofstream(temp, std::ios::trunc) << text;
    std::rename(temp.c_str(), state->statePath.c_str());
}

}  // namespace

void StartNavigationTestInput(CClientFrameWnd* frame) {
    const char* input = std::getenv("QOR_CLIENT_INPUT");
    const char* output = std::getenv("QOR_CLIENT_NAV_STATE");
    if (input == nullptr || output == nullptr || *input == '\0' || *output == '\0' ||
        QCoreApplication::instance() == nullptr)
        return;
    auto* state = new InputState{input, output, 0, {}};  // lives as long as the timer
    auto* timer = new QTimer(QCoreApplication::instance());
    // The lambda copies the pointer, not the state, so all ticks share one line count and one last
    // text.
    QObject::connect(timer, &QTimer::timeout, [frame, state] { Poll(frame, state); });
    timer->start(100);
}
