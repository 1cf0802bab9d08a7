// Recorders for the plain-function callbacks the browser layer calls, and the
// test program's installation folders.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace browser_test {

class CallLog {
public:
    void Add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    bool Contains(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (e == entry) return true;
        }
        return false;
    }
    int CountPrefix(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& e : entries_) n += e.rfind(prefix, 0) == 0;
        return n;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        threads_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::vector<std::thread::id> threads_;
};

// JavaScript that sends a page command as the pages do: a hidden frame of its own navigates
// to the URL that the expression gives (a quoted literal or any JavaScript expression).
inline std::string CommandFrame(const std::string& url_expression) {
    return "document.documentElement.appendChild(Object.assign(document.createElement('iframe'), "
           "{hidden: true, src: " +
           url_expression + "}));";
}

// Page commands, cookie callbacks and browser events, in the order they came.
inline CallLog& Calls() {
    static CallLog log;
    return log;
}

// The browser cache folder of this test program (set up by its main).
std::string TestCacheDir();
std::string TestCacheSubDir(std::string_view name);

}  // namespace browser_test
