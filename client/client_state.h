// The client's process-wide state, its command line and the small session rules that do not
// need a window: what the tests and the frame share.
#pragma once

class QFont;

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "client/web_api.h"
#include "core/records.h"

inline constexpr char kClientMutexName[] = "3d789abb-8353-4a76-a9eb-1c03e0809cd4";
inline constexpr char kServiceMutexName[] = "d1abfef7-846a-438e-86a3-dcd5b0a6c1fb";
inline constexpr char kSidCookie[] = "sid";
inline constexpr char kCartCookie[] = "nets_cart_ids";

// The start fields from the command line. The session id stands as "-" on the command line
// and comes from QOR_SESSION_ID, so it does not show in the process list.
struct ClientCommandLine {
    std::string sessionId;
    std::string userName;
    std::string startChannel;
    std::string startUrl;
};
ClientCommandLine ParseClientCommandLine(const std::string& text, const char* environmentSession);
// The program's arguments after its own name, joined by single blanks: the text that
// ParseClientCommandLine reads.
std::string ClientCommandLineText(int argc, const char* const* argv);

// Items in the cart cookie's value: each comma followed by more text adds one.
int CountCartItems(const std::string& value);

// Width of the nick label: 4 plus its text's horizontal padding plus the text as the font
// draws it, so the whole nick shows.
int NickLabelWidth(const std::string& utf8, const QFont& font, int horizontalPadding);

// The two strips' widths for a window width.
struct StripWidths {
    int title;
    int nav;
};
StripWidths StripWidthsFor(int windowWidth);

class ClientContext {
public:
    static ClientContext& Instance();

    std::string pageGameId() const { return Get(pageGameId_); }
    void setPageGameId(const std::string& v) { Set(pageGameId_, v); }
    std::string runningGameId() const { return Get(runningGameId_); }
    void setRunningGameId(const std::string& v) { Set(runningGameId_, v); }
    std::string sessionId() const { return Get(sessionId_); }
    void setSessionId(const std::string& v) { Set(sessionId_, v); }

    ScoreMap cpuScores, videoScores, osScores;  // the PC check's thread only
    PCSpec pcDetect;
    std::atomic<std::uint8_t> quitting{0};

private:
    std::string Get(const std::string& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    void Set(std::string& field, const std::string& value) {
        std::lock_guard lock(mutex_);
        field = value;
    }
    mutable std::mutex mutex_;
    std::string pageGameId_, runningGameId_, sessionId_;
};

extern SettingsRecord ClientSettings;
