#include "tests/driver/message_box_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/duilib/duilib.h"

using namespace DuiLib;

namespace {

// Boxes are written to a file and answered at once, so a run without a person still gets
// past them.
class MessageBoxLog : public IMessageBoxHost {
public:
    MessageBoxLog(std::string path, bool cancel) : path_(std::move(path)), cancel_(cancel) {}

    int Show(HWND, const CDuiString& text, const CDuiString& caption, UINT type) override {
        const UINT buttons = type & 0x0F;
        const bool has_cancel = buttons == MB_OKCANCEL;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (std::FILE* file = std::fopen(path_.c_str(), "a")) {
                std::fprintf(file, "%s\t%s\t%s\n", OneLine(caption.Str()).c_str(),
                             OneLine(text.Str()).c_str(), has_cancel ? "okcancel" : "ok");
                std::fclose(file);
            }
        }
        return cancel_ && has_cancel ? IDCANCEL : IDOK;
    }

private:
    // Tabs and line ends inside a text would break the one-line record.
    static std::string OneLine(const std::string& text) {
        std::string line = text;
        for (char& c : line) {
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        }
        return line;
    }

    std::mutex mutex_;
    std::string path_;
    bool cancel_;
};

}  // namespace

std::unique_ptr<IMessageBoxHost> MakeMessageBoxLog(const std::string& path, bool answer_cancel) {
    return std::make_unique<MessageBoxLog>(path, answer_cancel);
}

bool InstallMessageBoxLogFromEnvironment() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        const char* path = std::getenv("QOR_MESSAGE_BOX_LOG");
        if (path == nullptr || *path == '\0') return;
        const char* answer = std::getenv("QOR_MESSAGE_BOX_ANSWER");
        const bool cancel = answer != nullptr && std::string(answer) == "cancel";
        // Lives as long as the process: any thread may show a box until the end.
        static std::unique_ptr<IMessageBoxHost> log = MakeMessageBoxLog(path, cancel);
        SetMessageBoxHost(log.get());
        installed = true;
    });
    return installed;
}
