/*
 * Holds one process-wide interface pointer, and while it is null hands callers a quiet
 * implementation, so ShowServiceMessage works before a program sets its own.
 */
#include "service/service_ui.h"

#include <atomic>
#include <cstdio>

namespace {

class QuietServiceUi : public ServiceUi {
public:
    MessageBoxAnswer ShowMessageBox(const MessageBoxRequest& request) override {
        std::fprintf(stderr, "qor: %s: %s\n", request.caption.c_str(), request.text.c_str());
        // Returns at once, even for a kOkCancel question, so the caller goes on as if the user had
        // agreed.
        return MessageBoxAnswer::kOk;
    }
    void ShowBalloon(const std::string&, const std::string&, int) override {}
    void ShowLoginWindow(const std::string&) override {}
    void BackToLogin() override {}
    void CloseAllWindows() override {}
    void CloseLoginFrame() override {}
    void ImLogin(const std::string&, const std::string&) override {}
};

QuietServiceUi quiet_ui;
std::atomic<ServiceUi*> current_ui{nullptr};

}  // namespace

ServiceUi& GetServiceUi() {
    // Loaded once into a local: with a second load, a SetServiceUi(nullptr) on another thread
    // could come between test and dereference.
    ServiceUi* ui = current_ui.load();
    return ui != nullptr ? *ui : quiet_ui;
}

void SetServiceUi(ServiceUi* ui) { current_ui.store(ui); }

MessageBoxAnswer ShowServiceMessage(const std::string& text, const std::string& caption,
                                    MessageBoxIcon icon) {
    MessageBoxRequest request;
    request.text = text;
    request.caption = caption;
    request.icon = icon;
    return GetServiceUi().ShowMessageBox(request);
}
