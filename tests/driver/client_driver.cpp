// The driver's part in the client: registered from this file's static initialiser, it starts
// the test inputs when the main frame shows and writes the state files the tests read. The
// device facts come from the folder QOR_DEVICE_ROOT names, when it names one.
#include <cstdlib>

#include "client/client_frame.h"
#include "platform/device/local_device_info.h"
#include "platform/duilib/driver_hook.h"
#include "tests/driver/client_state_files.h"
#include "tests/driver/download_control.h"
#include "tests/driver/navigation_input.h"
#include "tests/driver/pc_detect_trace.h"
#include "tests/driver/window_driver.h"

namespace {

void ReadDeviceFactsFromTestRoot() {
    const char* root = std::getenv("QOR_DEVICE_ROOT");
    if (root == nullptr || *root == '\0') return;
    device::DeviceSources sources;
    sources.root = root;
    device::LocalDeviceInfo::Configure(sources);
}

void OnClientMoment(DuiLib::DriverMoment moment, void* subject, const char* text) {
    auto* frame = static_cast<CClientFrameWnd*>(subject);
    switch (moment) {
        case DuiLib::DriverMoment::kClientFrameShown:
            ReadDeviceFactsFromTestRoot();
            StartDownloadTestControl(frame);
            StartNavigationTestInput(frame);
            StartWindowDriver();
            break;
        case DuiLib::DriverMoment::kClientSessionChanged:
            NoteClientState(frame);
            break;
        case DuiLib::DriverMoment::kClientPageLoaded:
            SnapshotClientFrame(frame);
            break;
        case DuiLib::DriverMoment::kClientDownloadsChanged:
            NoteDownloadState(frame);
            break;
        case DuiLib::DriverMoment::kPCDetectStep:
            TracePCDetectStep(text != nullptr ? text : "");
            break;
        case DuiLib::DriverMoment::kPCDetectResultShown:
            SnapshotPCDetectResult(static_cast<HWND>(subject));
            break;
        default:
            break;
    }
}

[[maybe_unused]] const bool registered = (DuiLib::RegisterDriverHook(&OnClientMoment), true);

}  // namespace
