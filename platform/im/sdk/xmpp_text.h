// Text helpers of the messaging library: UTF-8/UTF-16 conversion and the few address
// rules it needs (server value, account name, sender match).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace im {

// Longest text taken from a caller's NUL-terminated UTF-16 argument, in code units.
inline constexpr std::size_t kMaxArgumentUnits = 1024;

// UTF-8 of a NUL-terminated UTF-16 text of at most kMaxArgumentUnits units; none for a
// null pointer, a longer text or an unpaired surrogate.
std::optional<std::string> Utf16ToUtf8(const char16_t* text);
// UTF-16 of UTF-8; none for text that is not well-formed UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// The server value "host", "host:port" or "[v6]:port". Host is lower-cased and is also
// the XMPP domain; port defaults to 5222.
struct ServerAddress {
    std::string host;
    unsigned short port = 5222;
};
std::optional<ServerAddress> ParseServer(std::string_view value);

// True when name can be an XMPP local part as it stands: 1 to 1023 bytes, none of
// them a control byte, a blank or one of "&'/:<>@.
bool IsPlainLocalPart(std::string_view name);

// The bare address (no "/resource") of a JID, ASCII lower-cased, for comparing senders.
std::string BareAddress(std::string_view jid);

}  // namespace im
