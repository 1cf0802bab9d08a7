/*
 * Connects an instant-messaging SDK, loaded from a library at run time, to a popup and a per-user
 * message store. Load has to succeed in creating the SDK object before Login can do anything, and
 * Shutdown undoes Load. Incoming events reach ImReceiveCallback, a plain function that finds its
 * state through ImModule::Instance; a message body then goes through WideToUtf8, ParseImMessage
 * and HandleImMessage to the popup and the store. The SDK speaks UTF-16 and the rest UTF-8, so
 * text is converted at that border. setup_lock_ covers setting up and tearing down, while the
 * callback, Login and Logout work without it.
 */
#include "service/im_module.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/settings_key.h"

namespace {

constexpr std::string_view kSeparator = "##";

// A decimal integer as the message format reads it: leading blanks and a sign allowed,
// no digits read 0, values beyond int clamped.
int ReadNumber(const std::string& text) {
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::u16string CopyText(const char16_t* text) { return text != nullptr ? text : u""; }

}  // namespace

// One malformed sequence makes the whole result empty, so a caller cannot tell bad input from
// empty input.
std::u16string Utf8ToWide(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        char32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return {};
        }
        // A sequence needs extra + 1 bytes. With E2 82 at the end of the text, extra is 2 and only
        // 2 bytes remain, so it is refused before p[2] would be read past the end.
        if (end - p <= extra) return {};
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return {};
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The smallest code point each length may carry, indexed by extra. This refuses overlong
        // forms: C0 80 decodes to 0, below the 0x80 that two bytes require.
        static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
        p += extra + 1;
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
            // give D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string WideToUtf8(const std::u16string& text) {
    std::string out;
    // Three bytes per unit is the upper bound: a surrogate pair takes two units but only four
    // bytes.
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by a low one; a lone half empties the whole
            // result, as bad input does in Utf8ToWide.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return {};
            // The increment consumes the low half, so the loop does not meet it again as a stray
            // one.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return {};
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Splits kind##title##content##number##link. The outputs are written only at the end, so a refused
// text leaves them untouched.
bool ParseImMessage(const std::string& text, int& kind, std::string& title, std::string& content,
                    std::string& link) {
    if (text.empty()) return false;
    size_t end = text.find(kSeparator);
    if (end == std::string::npos) return false;
    const std::string kind_text = text.substr(0, end);
    size_t start = end + kSeparator.size();

    end = text.find(kSeparator, start);
    if (end == std::string::npos) return false;
    std::string title_text = text.substr(start, end - start);
    start = end + kSeparator.size();

    end = text.find(kSeparator, start);
    // The separator after the content is required even when no link follows: "5##News##Hello" is
    // refused, "5##News##Hello##" is accepted with an empty link.
    if (end == std::string::npos) return false;
    std::string content_text = text.substr(start, end - start);
    start = end + kSeparator.size();

    std::string link_text;
    end = text.find(kSeparator, start);
    // The link counts only when the fourth field reads as 0, which an empty field also does.
    // "5##News##Hello##0##a##b" gives the link "a##b", since everything after that separator is
    // kept; with 1 in place of 0 the link stays empty and the message is still accepted.
    if (end != std::string::npos && ReadNumber(text.substr(start, end - start)) == 0) {
        link_text = text.substr(end + kSeparator.size());
    }
    kind = ReadNumber(kind_text);
    title = std::move(title_text);
    content = std::move(content_text);
    link = std::move(link_text);
    return true;
}

bool HandleImMessage(const std::string& from, const std::string& text) {
    ImModule& module = ImModule::Instance();
    IRemindPopup* popup = module.popup();
    // Without a popup the message is dropped, not stored, yet reported as handled; false is kept
    // for text that does not parse.
    if (popup == nullptr) return true;
    int kind = 0;
    std::string title, content, link;
    if (!ParseImMessage(text, kind, title, content, link)) return false;
    popup->ShowMessage(from, text, kind, title, content, link);
    module.store().Add(kind, from, title, content, link);
    return true;
}

int ImReceiveCallback(int event, const char16_t* a, const char16_t* b) {
    ImModule& module = ImModule::Instance();
    ImCoreSDK* sdk = module.sdk();
    if (event == kImEventSignedInElsewhere) {
        module.connected_ = false;
        if (sdk != nullptr) sdk->Logout();
        return 1;
    }
    if (event == kImEventConnected) {
        module.connected_ = true;
        return 1;
    }
    // Both strings are copied before they are handed back to the SDK below, since the pointers
    // must not be used after that. A null pointer becomes an empty string.
    std::u16string sender = CopyText(a);
    std::u16string body = CopyText(b);
    if (sdk != nullptr) {
        sdk->FreeString(a);
        sdk->FreeString(b);
    }
    if (sender.empty() || body.empty()) return 0;
    // The library hears only the installation's system sender, whose messages the file
    // names by this text.
    HandleImMessage(kSystemSenderText, WideToUtf8(body));
    // The result of HandleImMessage is not passed on: a body that fails conversion or parsing also
    // returns 1, and only an empty sender or body returns 0.
    return 1;
}

ImModule& ImModule::Instance() {
    static ImModule module;
    return module;
}

void ImModule::SetUi(IImModuleUi* ui) {
    std::lock_guard<std::mutex> hold(setup_lock_);
    ui_ = ui;
}

void ImModule::SetLibraryPath(const std::string& path) {
    std::lock_guard<std::mutex> hold(setup_lock_);
    library_path_ = path;
}

bool ImModule::Load() {
    // Must come before the lock is taken: Shutdown locks the same non-recursive mutex and would
    // deadlock.
    Shutdown();
    std::lock_guard<std::mutex> hold(setup_lock_);
    library_ = std::make_unique<im::ImLibrary>();
    const std::string path = library_path_.empty() ? im::ImLibraryPath() : library_path_;
    if (!library_->Load(path)) {
        // The error text is read before the reset, because the library object that supplies it is
        // destroyed there.
        if (ui_ != nullptr) ui_->ShowError(library_->error());
        library_.reset();
        return false;
    }
    CreateImCoreSDKFunction* create = library_->FindCreateImCoreSDK();
    if (create == nullptr) return false;
    ImCoreSDK* sdk = nullptr;
    create(&sdk);
    if (sdk == nullptr) return false;
    // Published before the callback is registered, so that an event arriving at once already finds
    // the SDK.
    sdk_ = sdk;
    const bool ready = sdk->SetCallback(&ImReceiveCallback);
    if (ui_ != nullptr) popup_ = ui_->CreatePopup();
    return ready;
}

bool ImModule::Login(const std::string& user, const std::string& password) {
    ImCoreSDK* sdk = sdk_.load();
    if (sdk == nullptr) return false;
    store_.SetUser(user);
    // The user's file is read now, so that one grown past its bound is cut back at the
    // sign-in, not only when the next message comes.
    store_.Open();
    // Cleared before the attempt; only the connected event in ImReceiveCallback sets it again, so
    // a true result from here does not by itself mean connected.
    connected_ = false;
    const std::u16string wide_user = Utf8ToWide(user);
    const std::u16string wide_password = Utf8ToWide(password);
    const std::u16string server = Utf8ToWide(GetSettingValue("im_server"));
    // The library signs in only over TLS with a checked certificate, so the password never
    // travels in clear.
    return sdk->Login(wide_user.c_str(), wide_password.c_str(), server.c_str(), 1);
}

// Ends the session but keeps the SDK, popup and library loaded, so Login can follow without
// another Load.
void ImModule::Logout() {
    store_.ClearDocument();
    if (IRemindPopup* popup = popup_.load()) popup->Hide();
    connected_ = false;
    if (ImCoreSDK* sdk = sdk_.load()) sdk->Logout();
}

void ImModule::Shutdown() {
    std::lock_guard<std::mutex> hold(setup_lock_);
    ImCoreSDK* sdk = sdk_.load();
    // The SDK's thread stops first: its callback may be showing a message in the popup.
    if (sdk != nullptr) sdk->Shutdown();
    if (IRemindPopup* popup = popup_.exchange(nullptr)) popup->Destroy();
    if (sdk != nullptr) {
        sdk->Release();
        sdk_ = nullptr;
    }
    connected_ = false;
    // Goes last: the SDK object was created by the library's code, which must stay loaded until
    // Release has returned.
    library_.reset();
}

bool ImModule::RemoveMessage(int kind, const std::string& time, const std::string& title) {
    return store_.Remove(kind, time, title);
}

bool ImModule::QueryMessagesOfKind(int kind, std::vector<MessageItem>& list) {
    return store_.QueryKind(kind, list);
}
