// Installation secrets kept below the user files folder, each made on first use
// into a file of mode 0600: the key pair that protects the stored device key
// (column `sk`) and the key that protects the cached password (`user_pwd`).
// Nothing here is ever logged.
#pragma once

#include <string>
#include <string_view>

// Clears a secret held in a string when it goes out of scope.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit();
};

inline constexpr const char kSkProtectingKeyFile[] = "sk_protect.pem";
inline constexpr const char kPasswordKeyFile[] = "credential.key";

// The protecting key pair as PEM texts. With create, a missing or unreadable key
// file is replaced by a new pair; without it, such a file makes the call fail.
bool LoadSkProtectingKeys(const std::string& folder, bool create, std::string& publicPem,
                          std::string& privatePem);

// AES-256-GCM under the installation's password key, bound to the account name;
// the result is printable text. The key file is made when missing.
bool ProtectPassword(const std::string& folder, std::string_view name, std::string_view password,
                     std::string& stored);
// The password back; fails for text protected under another key or another name.
bool UnprotectPassword(const std::string& folder, std::string_view name, std::string_view stored,
                       std::string& password);
