// What the notification popup shows for a kind of message and what its "view details"
// button does with a message's link. Kept apart from the window so that the rules have
// one home.
#pragma once

#include <string>
#include <string_view>

inline constexpr char kOpenBrowserPrefix[] = "client://open-browser/";

// "Brightvale-新闻", "Brightvale-推荐", "Brightvale-活动", else "Brightvale-系统提示".
const char* RemindCaption(int kind);

struct RemindLinkAction {
    enum Kind {
        kNothing,     // no link
        kOpenWebUrl,  // target goes to the shell as a web address (only http/https open)
        kOpenStore,   // target goes to the client: "store " + the link, one piece
    };
    Kind kind = kNothing;
    std::string target;
};

// A link that starts with kOpenBrowserPrefix opens the rest in the user's browser; any
// other link is shown in the client's store.
RemindLinkAction DecideRemindLink(const std::string& link);

// The link as one blank-free piece of a command line: blanks, control bytes, '"', '\\',
// a '%' that does not start an escape and bytes from 0x80 up are percent-encoded.
std::string EncodeLinkPiece(std::string_view link);
