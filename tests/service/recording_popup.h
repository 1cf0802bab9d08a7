// A stand-in for the service's windows that records what the messaging module asks of them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "service/im_module.h"

namespace msgtest {

struct ShownMessage {
    std::string from, text;
    int kind;
    std::string title, content, link;
};

// The lock covers the two lists and the counters are atomic, so calls and reads may come from
// different threads.
class RecordingPopup : public IRemindPopup, public IImModuleUi {
public:
    void ShowMessage(const std::string& from, const std::string& text, int kind,
                     const std::string& title, const std::string& content,
                     const std::string& link) override {
        std::lock_guard<std::mutex> hold(lock_);
        shown_.push_back({from, text, kind, title, content, link});
    }
    void Hide() override { hides_++; }
    void Destroy() override { destroys_++; }
    // Hands out the recorder itself, so popup calls land in the same object as the module's
    // errors. Destroy() just counts, which leaves the records readable afterwards.
    IRemindPopup* CreatePopup() override { return this; }
    void ShowError(const std::string& text) override {
        std::lock_guard<std::mutex> hold(lock_);
        errors_.push_back(text);
    }

    // Returns a copy made under the lock; a reference would let the caller walk the list while
    // ShowMessage() grows it.
    std::vector<ShownMessage> shown() {
        std::lock_guard<std::mutex> hold(lock_);
        return shown_;
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> hold(lock_);
        return errors_;
    }
    int hides() const { return hides_; }
    int destroys() const { return destroys_; }

private:
    std::mutex lock_;
    std::vector<ShownMessage> shown_;
    std::vector<std::string> errors_;
    std::atomic<int> hides_{0};
    std::atomic<int> destroys_{0};
};

}  // namespace msgtest
