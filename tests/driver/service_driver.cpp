// The driver's part in the service: registered from this file's static initialiser, it
// answers the message boxes (message_box_log.h) and presses a button of the upgrade window
// that QOR_SERVICE_CLICK names ("updatebtn" or "closebtn") once the message loop runs, as a
// person would.
#include <cstdlib>
#include <string>

#include "platform/duilib/driver_hook.h"
#include "platform/duilib/duilib.h"
#include "tests/driver/message_box_log.h"

namespace {

void PressButton(DuiLib::WindowImplBase* window) {
    const char* name = std::getenv("QOR_SERVICE_CLICK");
    if (name == nullptr || window == nullptr) return;
    const std::string button = name;
    if (button != "updatebtn" && button != "closebtn") return;
    DuiLib::PostToGui([window, button] {
        if (DuiLib::CControlUI* control = window->m_PaintManager.FindControl(button.c_str())) {
            control->Activate();
        }
    });
}

void OnServiceMoment(DuiLib::DriverMoment moment, void* subject, const char*) {
    switch (moment) {
        case DuiLib::DriverMoment::kServiceWindowsMade:
            InstallMessageBoxLogFromEnvironment();
            break;
        case DuiLib::DriverMoment::kUpgradeWindowShown:
            PressButton(static_cast<DuiLib::WindowImplBase*>(subject));
            break;
        default:
            break;
    }
}

[[maybe_unused]] const bool registered = (DuiLib::RegisterDriverHook(&OnServiceMoment), true);

}  // namespace
