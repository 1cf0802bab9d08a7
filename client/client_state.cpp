/*
 * Holds the client's process-wide settings and context, and turns plain inputs into start-up
 * fields, a cart count and widths. ClientCommandLineText joins arguments with spaces and
 * ParseClientCommandLine splits at them, so an argument with a space inside comes back as several
 * pieces.
 */
#include "client/client_state.h"

#include <QFontMetrics>
#include <QString>
#include <vector>

SettingsRecord ClientSettings{};

ClientContext& ClientContext::Instance() {
    static ClientContext context;
    return context;
}

ClientCommandLine ParseClientCommandLine(const std::string& text, const char* environmentSession) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        // Runs of spaces yield no empty pieces, which is why an empty field needs "-" to keep its
        // place.
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    ClientCommandLine line;
    // A lone piece is ignored, even a session id.
    if (pieces.size() < 2) return line;
    line.sessionId = pieces[0];
    if (line.sessionId == "-") line.sessionId = environmentSession ? environmentSession : "";
    // "-" holds the place of an empty user name (a service signed out).
    if (pieces[1] != "-") line.userName = pieces[1];
    if (pieces.size() > 2) line.startChannel = pieces[2];
    if (pieces.size() > 3) line.startUrl = pieces[3];
    if (line.startChannel == "store" && line.startUrl.empty()) line.startChannel.clear();
    return line;
}

std::string ClientCommandLineText(int argc, const char* const* argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    return text;
}

int CountCartItems(const std::string& value) {
    if (value.empty()) return 0;
    const std::string decoded = UrlDecode(value);
    int count = 1;
    // The last character is not looked at, so a closing comma adds no item: "a,b" and "a,b," both
    // give 2.
    for (std::size_t i = 0; i + 1 < decoded.size(); ++i) {
        if (decoded[i] == ',') ++count;
    }
    return count;
}

int NickLabelWidth(const std::string& utf8, const QFont& font, int horizontalPadding) {
    const QFontMetrics metrics(font);
    return 4 + horizontalPadding + metrics.horizontalAdvance(QString::fromUtf8(utf8.c_str()));
}

StripWidths StripWidthsFor(int windowWidth) {
    if (windowWidth == 1002) return {250, 240};
    // Each strip takes half the width beyond 1002: 1202 gives 350 and 340. An odd pixel is
    // dropped.
    const int d = (windowWidth - 1002) / 2;
    return {250 + d, 240 + d};
}
