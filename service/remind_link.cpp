#include "service/remind_link.h"

#include <cctype>
#include <cstring>

const char* RemindCaption(int kind) {
    switch (kind) {
        case 1:
            return "Brightvale-新闻";
        case 2:
            return "Brightvale-推荐";
        case 3:
            return "Brightvale-活动";
        default:
            return "Brightvale-系统提示";
    }
}

RemindLinkAction DecideRemindLink(const std::string& link) {
    RemindLinkAction action;
    if (link.empty()) return action;
    // Only a link that begins with the prefix is opened by the shell; one that merely holds
    // it somewhere is a store page like any other.
    if (link.compare(0, std::strlen(kOpenBrowserPrefix), kOpenBrowserPrefix) == 0) {
        action.kind = RemindLinkAction::kOpenWebUrl;
        action.target = link.substr(std::strlen(kOpenBrowserPrefix));
    } else {
        action.kind = RemindLinkAction::kOpenStore;
        action.target = "store " + EncodeLinkPiece(link);
    }
    return action;
}

std::string EncodeLinkPiece(std::string_view link) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(link.size());
    for (size_t i = 0; i < link.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(link[i]);
        const bool escape_start = c == '%' && i + 2 < link.size() &&
                                  std::isxdigit(static_cast<unsigned char>(link[i + 1])) &&
                                  std::isxdigit(static_cast<unsigned char>(link[i + 2]));
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\' || (c == '%' && !escape_start)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}
