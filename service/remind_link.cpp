#include "service/remind_link.h"

#include <cstring>

#include "core/text.h"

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

std::string EncodeLinkPiece(std::string_view link) { return PercentEncode(link, UrlKeep::kLink); }
