// Signing a user in to the portal (the passport, then the portal's own "login") and binding
// this device to the account ("check_device", with a new key pair when the portal asks).
#pragma once

#include <string>

#include "core/records.h"

// Results of the device binding besides those of the database.
inline constexpr int kLoginBound = 1;
inline constexpr int kLoginNoUuid = 3;
inline constexpr int kLoginNoDeviceAnswer = 9;

inline constexpr const char kNetworkErrorText[] = "网络错误，请稍后重试";
inline constexpr const char kLoginErrorText[] = "登陆出错，请稍后重试";

// The message for a passport status.
std::string PassportErrorText(int status);
// True for a sign-in's message that may pass by itself (no usable answer, an error of the
// portal, the passport's "not now"), so that trying again later may succeed; false for a
// refusal of the account or the password, which only the person can mend.
bool LoginFailureMayPass(const std::string& text);

// Passport login, then the portal's "login". On success text is the portal session id,
// the account becomes the context's user_name, and activated is cleared for an account
// that is not activated yet. On failure text is the message to show. The password is
// never traced or stored here.
bool PassportLogin(const std::string& account, const std::string& password, std::string& text,
                   bool& activated);

// Binds the device for the client's login record: 1 bound, 9 no usable answer to
// "check_device", otherwise the result of RegisterDeviceKey.
int LoginWithDevice(const LoginRecord& record);

// "check_device": empty for no usable answer, "need_key" when the portal asks for a key,
// else the device uuid.
std::string CheckDevice(const std::string& sid, const std::string& serial);
// "check_device" with a public key: the device uuid, or empty.
std::string CheckDeviceWithKey(const std::string& sid, const std::string& serial,
                               const std::string& public_key);
// CheckDeviceWithKey with the context's sid and device serial text.
std::string SendDevicePublicKey(const std::string& public_key);

// A new key pair, its public half registered with the portal, the pair saved in the
// user's settings row: 1, 3 when the portal gave no uuid, else 6 or 8 from the database.
int RegisterDeviceKey();

// Reports the stored version, then reads the session user's settings row into the
// context's settings (the device uuid stays): 1, or 6 when there is no usable row.
int LoadSessionUserSettings();
